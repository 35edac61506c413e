#pragma once
// The user-interface face is Tahoma; the Wine package provides a compatible one.

#include <QFont>

namespace cv5::ui {

// Registers the Tahoma files when present and makes Tahoma the application font. Safe to call again.
void loadManagerFonts();

// Tahoma at a pixel size (Windows-style cell heights are mapped by the callers).
QFont managerFont(int pixelSize, bool bold = false);

} // namespace cv5::ui
