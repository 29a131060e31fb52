// Placement of a picture and its caption on a printed page, in printer device pixels. One pure
// rule for every print of the program (the image view and the relief projection).
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

struct PrintOptions
{
    bool fitPage = false; // AllW: enlarge by the largest whole factor that fits the page
    bool centre = true;   // Cent: centre vertically (horizontal centring is always on)
    bool caption = true;  // CheckName: write the caption under the picture
};

struct PrintPlacement
{
    QRect picture; // where the picture is stretched; empty when there is nothing to draw
    bool hasCaption = false;
    QPoint captionTop; // top-left corner of the caption's line (add the ascent for a baseline)
};

// Scale 3, or with fitPage the smaller whole-number quotient of page and picture; a picture that
// would then not fit the page (or gives the factor 0) is scaled by the real factor
// min(PW / w, PH / h) instead. Sizes and halvings truncate toward zero. The caption, `caption`
// pixels large, is centred on the page 20 pixels under the picture; the picture leaves room for
// it, so both fit the page: the heights above count the page less the caption's line, and a
// centred picture moves up where the caption would run off the page.
PrintPlacement PrintLayout(QSize page, QSize picture, const PrintOptions &options, QSize caption);
