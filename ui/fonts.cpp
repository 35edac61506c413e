/*
 * Registers the Tahoma files from the Wine font folder once per process, skipping any file that is
 * absent. On every call it also makes 11-pixel Tahoma the application font. managerFont builds the
 * faces the pages use by family name, so Qt's usual font matching picks a substitute when no
 * Tahoma is registered.
 */
#include "ui/fonts.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>

namespace cv5::ui {

namespace {
const char* const kFontFiles[] = {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"};
}

void loadManagerFonts() {
    // The static flag keeps the files from being added twice, while setFont below still runs on
    // every call.
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        for (const char* file : kFontFiles) {
            if (QFile::exists(QString::fromLatin1(file)))
                QFontDatabase::addApplicationFont(QString::fromLatin1(file));
        }
    }
    QApplication::setFont(managerFont(11));
}

QFont managerFont(int pixelSize, bool bold) {
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

} // namespace cv5::ui
