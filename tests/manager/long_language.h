// The long-text language file (German) with which every screenshot case of the manager runs a second
// time: translated texts are longer than the English ones, and nothing may be cut off by them.
#pragma once

#include <QFile>
#include <QString>

#include "manager/shell/language.h"

namespace cv5test {

// Puts the file's texts into the manager's language table; false when it cannot be read.
inline bool useLongLanguage() {
    QFile file(QStringLiteral(CV5_LONG_LANGUAGE_FILE));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    cv5::manager::CLanguageTable::instance().loadBytes(file.readAll());
    return cv5::manager::CLanguageTable::instance().loaded();
}

// The screenshot's file name for the language: "<name>_de" with the long texts.
inline QString languageShot(const QString& name, bool longTexts) {
    if (!longTexts)
        return name;
    QString base = name;
    if (base.endsWith(QStringLiteral(".png")))
        base.chop(4);
    return base + QStringLiteral("_de.png");
}

} // namespace cv5test
