// Centring of a control in a scroll box, shared by the image view and the live video.
#pragma once

class QScrollArea;
class QWidget;

// Centres `control` (the scroll box's widget) in `scrollBox`: a control smaller than the box's
// client area is centred in it, a larger one is scrolled so that its centre is in view, each
// direction on its own, halvings truncated. The box places the control itself at every layout,
// so centring a smaller control is the box's Qt::AlignCenter (set here when missing); only the
// scroll positions are ours. Call it after the control has its new size.
void CentreInScrollBox(QScrollArea *scrollBox, QWidget *control);
