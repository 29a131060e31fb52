// The program's own tool-bar pictures, drawn in code: 32 x 32, each with its normal, hot
// (QIcon::Active) and disabled state.
#pragma once

#include <QIcon>

namespace glyphs {

// Main window pictures, indexed as the tool bar's image lists (0..14).
constexpr int kMainCount = 15;
QIcon MainGlyph(int index);

// Relief viewer pictures (0..10).
constexpr int kViewerCount = 11;
QIcon ViewerGlyph(int index);

// The program's own icon, the relief of the 3D view's button, at size x size pixels: the window's
// icon and the desktop's (drawn for every size of the icon theme).
QImage ProgramIcon(int size);

// The 400 x 300 splash and about picture.
QImage SplashPicture();

} // namespace glyphs
