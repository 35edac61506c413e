/*
 * A lazily loaded language file that maps numeric text ids to strings and also supplies the file's
 * code page, language name and font. Each setter stores one input (directory, prefix, language id,
 * id format or executable path) and clears the load flags. The next getter then loads the file
 * under the mutex, and it does so only once until another setter changes an input. The file name
 * is directory + prefix + "_" + id + ".lng". Missing inputs fall back to the executable's folder
 * and base name and to the id from the user's locale. configureLangPack sets these inputs from an
 * edition and its product values.
 */
#include "daemon/config/lang_pack.h"

#include "daemon/config/settings.h"
#include "daemon/config/texts.h"

#include <QFile>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace cv5::daemon {

namespace {
const QString kSettingsSection = QStringLiteral("settings");
const QString kStringsSection = QStringLiteral("strings");
} // namespace

// A function-local static: it is built on the first call, and every caller shares it.
CLangPack& CLangPack::instance() {
    static CLangPack pack;
    return pack;
}

// Clearing attempted_ makes the next getter try the load again. It is called only from setters,
// which already hold the mutex.
void CLangPack::changed() {
    attempted_ = false;
    loaded_ = false;
}

void CLangPack::setDirectory(const QString& directory) {
    std::lock_guard lock(mutex_);
    // Setting an equal value keeps the loaded file; only a real change forces a reload.
    // setExecutablePath, by contrast, resets every time.
    if (directory_ != directory) {
        directory_ = directory;
        changed();
    }
}

void CLangPack::setPrefix(const QString& prefix) {
    std::lock_guard lock(mutex_);
    if (prefix_ != prefix) {
        prefix_ = prefix;
        changed();
    }
}

void CLangPack::setLanguageId(int id) {
    std::lock_guard lock(mutex_);
    if (languageId_ != id) {
        languageId_ = id;
        changed();
    }
}

void CLangPack::setIdFormat(LangIdFormat format) {
    std::lock_guard lock(mutex_);
    if (format_ != format) {
        format_ = format;
        changed();
    }
}

void CLangPack::setExecutablePath(const QString& path) {
    std::lock_guard lock(mutex_);
    executablePath_ = path;
    changed();
}

// Falls back to defaultText when no file is loaded or the id is missing from [strings]. The key is
// the decimal id, so 5000 looks up "5000".
QString CLangPack::text(int id, const QString& defaultText) {
    std::lock_guard lock(mutex_);
    ensureLoadedLocked();
    if (!loaded_ || !strings_)
        return defaultText;
    const QString* value = strings_->find(QString::number(id));
    return value ? *value : defaultText;
}

// The file's CodePage value, or kDefaultId while no file is loaded.
int CLangPack::currentId() {
    std::lock_guard lock(mutex_);
    ensureLoadedLocked();
    return currentId_;
}

QString CLangPack::languageName() {
    std::lock_guard lock(mutex_);
    ensureLoadedLocked();
    return languageName_;
}

QString CLangPack::fontFace() {
    std::lock_guard lock(mutex_);
    ensureLoadedLocked();
    return fontFace_;
}

int CLangPack::fontHeight() {
    std::lock_guard lock(mutex_);
    ensureLoadedLocked();
    return fontHeight_;
}

bool CLangPack::isLoaded() {
    std::lock_guard lock(mutex_);
    ensureLoadedLocked();
    return loaded_;
}

QString CLangPack::fileName() {
    std::lock_guard lock(mutex_);
    ensureLoadedLocked();
    return fileName_;
}

void CLangPack::ensureLoadedLocked() {
    if (attempted_)
        return;
    // The flag is set before the load, so a load that fails is not retried on every getter until
    // an input changes.
    attempted_ = true;
    loadLocked();
}

void CLangPack::loadLocked() {
    // Whatever happens below, a failed load leaves the built-in texts and their defaults.
    loaded_ = false;
    strings_ = nullptr;
    document_.clear();
    currentId_ = kDefaultId;
    languageName_ = QStringLiteral("English");
    fontFace_ = QStringLiteral("Tahoma");
    fontHeight_ = 8;
    fileName_.clear();

    const QString exe = executablePath_ ? *executablePath_ : executablePath();
    QString directory;
    if (directory_) {
        directory = *directory_;
    } else {
        const qsizetype slash = exe.lastIndexOf(u'/');
        // An executable path with no slash, including an empty one when it cannot be read, gives
        // no directory, and the load stops there.
        if (slash < 0)
            return;
        directory = exe.left(slash + 1);
    }
    QString prefix;
    if (prefix_) {
        prefix = *prefix_;
    } else {
        // The prefix is the executable's base name without its last extension; "/opt/a/prog.bin"
        // gives "prog". Because dot must be greater than 0, a name like ".x" stays whole.
        QString base = exe.mid(exe.lastIndexOf(u'/') + 1);
        const qsizetype dot = base.lastIndexOf(u'.');
        prefix = dot > 0 ? base.left(dot) : base;
        if (prefix.isEmpty())
            return;
    }
    // The load is skipped when the directory and prefix together exceed kMaxDirectoryAndPrefix
    // characters.
    if (directory.size() + prefix.size() > kMaxDirectoryAndPrefix)
        return;
    const int id = languageId_ ? *languageId_ : userDefaultLanguageId();
    // FourDigits pads with zeros: id 9 gives "0009", while Plain gives "9". Ids with four or more
    // digits come out the same either way.
    const QString number = format_ == LangIdFormat::FourDigits
                               ? QStringLiteral("%1").arg(id, 4, 10, QLatin1Char('0'))
                               : QString::number(id);
    fileName_ = directory + prefix + u'_' + number + QStringLiteral(".lng");

    CIniFile doc;
    // The name is converted to the local 8-bit file name encoding before it is opened.
    if (!doc.load(std::filesystem::path(QFile::encodeName(fileName_).toStdString())))
        return;
    const CIniFile::Section* settings = doc.section(kSettingsSection);
    // The file is accepted only when [settings] holds both CodePage and Language and a [strings]
    // section exists; otherwise the defaults stay.
    if (!settings || !settings->find(QStringLiteral("CodePage")) ||
        !settings->find(QStringLiteral("Language")) || !doc.section(kStringsSection))
        return;
    // strings_ must be taken from document_ after the move. A pointer into doc would refer to the
    // moved-from object.
    document_ = std::move(doc);
    strings_ = document_.section(kStringsSection);
    currentId_ = document_.integer(kSettingsSection, QStringLiteral("CodePage"));
    languageName_ = document_.string(kSettingsSection, QStringLiteral("Language"));
    if (const QString* face = settings->find(QStringLiteral("FontFace")))
        fontFace_ = *face;
    // A missing FontHeight keeps 8, but a present value with no leading digits reads as 0.
    if (settings->find(QStringLiteral("FontHeight")))
        fontHeight_ = document_.integer(kSettingsSection, QStringLiteral("FontHeight"));
    loaded_ = true;
}

int languageIdForLocale(std::string_view locale) {
    // "ll_CC.codeset@modifier": only language and country matter.
    const std::size_t end = locale.find_first_of(".@");
    // Only language and country matter: "de_AT.UTF-8" and "de_AT@euro" both become "de_AT", which
    // maps to 3079.
    const std::string_view name = locale.substr(0, end);
    struct Entry {
        std::string_view name;
        int id;
    };
    // Full names first; a language alone falls back to its main country.
    static constexpr Entry kTable[] = {
        {"en_US", 1033}, {"en_GB", 2057}, {"en_AU", 3081}, {"en_CA", 4105}, {"de_DE", 1031}, {"de_AT", 3079},
        {"de_CH", 2055}, {"fr_FR", 1036}, {"fr_BE", 2060}, {"fr_CA", 3084}, {"fr_CH", 4108}, {"zh_CN", 2052},
        {"zh_SG", 4100}, {"zh_TW", 1028}, {"zh_HK", 3076}, {"ja_JP", 1041}, {"ko_KR", 1042}, {"ru_RU", 1049},
        {"ar_SA", 1025}, {"id_ID", 1057}, {"kk_KZ", 1087}, {"es_ES", 3082}, {"es_MX", 2058}, {"it_IT", 1040},
        {"pt_BR", 1046}, {"pt_PT", 2070}, {"nl_NL", 1043}, {"pl_PL", 1045}, {"tr_TR", 1055}, {"cs_CZ", 1029},
        {"sv_SE", 1053}, {"uk_UA", 1058}, {"en", 1033},    {"de", 1031},    {"fr", 1036},    {"zh", 2052},
        {"ja", 1041},    {"ko", 1042},    {"ru", 1049},    {"ar", 1025},    {"id", 1057},    {"kk", 1087},
        {"es", 3082},    {"it", 1040},    {"pt", 2070},    {"nl", 1043},    {"pl", 1045},    {"tr", 1055},
        {"cs", 1029},    {"sv", 1053},    {"uk", 1058},
    };
    for (const Entry& e : kTable)
        if (e.name == name)
            return e.id;
    // With no full-name match, the text before "_" is tried, so "de_LU" falls back to "de" and
    // gives 1031. A name without "_" is compared whole, and "C" gives kDefaultId.
    const std::string_view language = name.substr(0, name.find('_'));
    for (const Entry& e : kTable)
        if (e.name == language)
            return e.id;
    return CLangPack::kDefaultId;
}

int userDefaultLanguageId() {
    // The first variable that is set and non-empty decides; an unknown locale there gives
    // kDefaultId without trying the next variable.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value)
            return languageIdForLocale(value);
    }
    return CLangPack::kDefaultId;
}

QString executablePath() {
    std::error_code ec;
    // The executable path comes from the /proc/self/exe link. A failed read gives an empty string,
    // which leaves the pack without a directory unless one was set.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? QString() : QFile::decodeName(QByteArray::fromStdString(exe.string()));
}

void configureLangPack(CLangPack& pack, const Edition& edition, const ProductValues& product) {
    pack.setIdFormat(edition.langIdFormat);
    // Without "Path" the directory stays unset, so the load takes the executable's folder.
    if (product.path && !product.path->isEmpty())
        pack.setDirectory(withSeparator(*product.path));
    pack.setPrefix(toQString(edition.langPrefix));
    // The registry's language id is used only for an edition that reads it and only when it is
    // positive; otherwise the load takes the id from the locale.
    if (edition.readsLanguageIdValue && product.languageId && *product.languageId > 0)
        pack.setLanguageId(*product.languageId);
}

} // namespace cv5::daemon
