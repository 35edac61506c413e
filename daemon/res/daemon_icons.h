#pragma once
// The daemon's tray icons, drawn in code (our own artwork), by resource number:
//   128 normal, 129 and 130 the two frames of the busy animation.
// Shapes are kept simple so that they read at 16 and 22 pixels.

#include <QIcon>
#include <QPixmap>

namespace cv5::daemon {

inline constexpr int kIconNormal = 128;
inline constexpr int kIconBusy1 = 129;
inline constexpr int kIconBusy2 = 130;

// Pixmap of one icon at size x size pixels; an unknown id draws the normal icon.
QPixmap daemonIconPixmap(int resourceId, int size);
// The icon with its usual sizes (16, 22, 24, 32, 48).
QIcon daemonIcon(int resourceId);

} // namespace cv5::daemon
