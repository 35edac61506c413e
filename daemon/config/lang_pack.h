#pragma once
// CLangPack: the daemon's texts by numeric id from its language file, with the caller's built-in
// English text as the default. The file is "<directory><prefix>_<id>.lng" (the id with four digits, or
// as a plain number in the earlier edition), an INI document with the sections "settings" (CodePage,
// Language required; FontFace, FontHeight) and "strings" (id = text). Loading happens once on first
// use and again after the directory, prefix or id changed. Safe to use from several threads.

#include "daemon/config/editions.h"
#include "daemon/config/ini_file.h"

#include <QString>

#include <mutex>
#include <optional>
#include <string_view>

namespace cv5::daemon {

struct ProductValues;

class CLangPack {
public:
    // Directory and prefix together may not exceed this many characters.
    static constexpr qsizetype kMaxDirectoryAndPrefix = 254;
    // The current id after a rejected or missing file.
    static constexpr int kDefaultId = 1033;

    // The process-wide pack.
    static CLangPack& instance();

    // The directory ends with a separator ("/").
    void setDirectory(const QString& directory);
    void setPrefix(const QString& prefix);
    void setLanguageId(int id);
    void setIdFormat(LangIdFormat format);
    // The program whose folder and name complete an unset directory and prefix (default: this
    // process's executable). For tests.
    void setExecutablePath(const QString& path);

    // The text of id from the language file; defaultText when no file is loaded or it lacks the id.
    QString text(int id, const QString& defaultText);
    // The loaded file's "CodePage"; 1033 when no file is loaded.
    int currentId();
    QString languageName(); // "Language", default "English"
    QString fontFace();     // "FontFace", default "Tahoma"
    int fontHeight();       // "FontHeight", default 8
    bool isLoaded();
    // The file the last load attempt looked for (empty when no name could be built).
    QString fileName();

private:
    void changed();
    void ensureLoadedLocked();
    void loadLocked();

    std::mutex mutex_;
    std::optional<QString> directory_;
    std::optional<QString> prefix_;
    std::optional<int> languageId_;
    LangIdFormat format_ = LangIdFormat::FourDigits;
    std::optional<QString> executablePath_;

    bool attempted_ = false;
    bool loaded_ = false;
    CIniFile document_;
    const CIniFile::Section* strings_ = nullptr;
    int currentId_ = kDefaultId;
    QString languageName_ = QStringLiteral("English");
    QString fontFace_ = QStringLiteral("Tahoma");
    int fontHeight_ = 8;
    QString fileName_;
};

// Windows language id of a POSIX locale name ("de_DE.UTF-8" -> 1031); 1033 for an unknown one.
int languageIdForLocale(std::string_view locale);
// The user's default language id, from LC_ALL, LC_MESSAGES or LANG (the first one set).
int userDefaultLanguageId();
// This process's executable ("/proc/self/exe"); empty when it cannot be found.
QString executablePath();

// Points the pack at the install folder ("Path", else the executable's folder), the edition's prefix
// and id format, and for the earlier edition its "LanguageId" value.
void configureLangPack(CLangPack& pack, const Edition& edition, const ProductValues& product);

} // namespace cv5::daemon
