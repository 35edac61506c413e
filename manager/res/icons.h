#pragma once
// The manager's icons and bitmaps, drawn in code (our own simple artwork), by resource number:
//   icons   128 application, 163 about, 164 certificates, 165 configuration, 166 key, 167 options,
//           168 token, 169 PIN, 181 error, 183 information
//   bitmaps 160 banner (550x55), 143 separator (550x5), 188 start-page picture

#include <QPixmap>

namespace cv5::manager {
QPixmap managerIcon(int resourceId, int size = 16);
QPixmap managerBitmap(int resourceId);

} // namespace cv5::manager
