/*
 * Reads the daemon's configuration as a chain. First come the product key's registry values, then
 * the enciphered settings file in the "Path" folder, then that file's three INI sections, which
 * become a DaemonSettings. CSettingsReader::read drives the chain and stops at the first failure,
 * keeping a SettingsError and, for parse errors, the parser's text. queryString is the shared
 * helper that turns a REG_SZ or REG_EXPAND_SZ value into a QString.
 */
#include "daemon/config/settings.h"

#include "daemon/config/lang_pack.h"
#include "daemon/config/texts.h"
#include "platform/registry.h"

#include <QFile>

#include <filesystem>

namespace cv5::daemon {

namespace {

// The data is decoded as little-endian UTF-16 up to the first NUL unit or the reported size, and
// an odd last byte is dropped (size 7 gives three units). The returned size is the reported byte
// count, terminator included.
std::optional<RegistryText> queryString(platform::RegistryKey& key, std::string_view name) {
    std::uint8_t buffer[kRegistryValueBufferBytes] = {};
    std::uint32_t size = sizeof buffer;
    std::uint32_t type = 0;
    if (key.queryValue(name, &type, buffer, &size) != platform::kErrorSuccess)
        return std::nullopt; // also a value longer than the buffer
    if (type != platform::kRegSz && type != platform::kRegExpandSz)
        return std::nullopt;
    RegistryText out;
    out.size = size;
    for (std::uint32_t i = 0; i + 1 < size; i += 2) {
        const char16_t unit = static_cast<char16_t>(buffer[i] | buffer[i + 1] << 8);
        if (unit == 0)
            break;
        out.text += QChar(unit);
    }
    return out;
}

} // namespace

DaemonSettings DaemonSettings::startValues() {
    return DaemonSettings{};
}

DaemonSettings DaemonSettings::fallbackValues() {
    DaemonSettings s;
    s.showVoruvLogo = true;
    s.showMsg = true;
    s.showAlways = false;
    s.execMgrIfDblClick = false;
    s.visitUrl = true;
    s.closeWebpageIfRemoved = true;
    s.noteIfDefault = true;
    s.noteNotCancel = false;
    s.certUpdateNote = -1;
    return s;
}

// A present section overwrites every one of its fields with what the document's getters return, so
// a key missing there does not keep its start value. Only an absent section keeps the start
// values.
DaemonSettings settingsFromDocument(const CIniFile& doc, platform::OsClass os) {
    DaemonSettings s = DaemonSettings::startValues();
    const QString others = QStringLiteral("Others");
    if (doc.section(others)) {
        s.execMgrIfDblClick = doc.boolean(others, QStringLiteral("exec_mgr_if_dbclcik"));
        const QString name = CIniFile::trimmed(doc.string(others, QStringLiteral("exec_mgr_name")));
        s.execMgrName = CIniFile::isAbsent(name) ? QString() : name;
        s.showMsg = doc.boolean(others, QStringLiteral("show_msg"));
        s.showVoruvLogo = doc.boolean(others, QStringLiteral("show_voruv_logo"));
        s.showAlways = doc.boolean(others, QStringLiteral("show_always"));
        s.certUpdateNote = doc.integer(others, QStringLiteral("cert_update_note"));
    }
    const QString applications = QStringLiteral("Applications");
    if (doc.section(applications)) {
        // From Vista on the browser's windows are not closed; the key is not even read.
        s.closeWebpageIfRemoved = !platform::isVistaOrLater(os) &&
                                  doc.boolean(applications, QStringLiteral("close_webpage_if_removed"));
        const QString url = CIniFile::trimmed(doc.string(applications, QStringLiteral("url_to_visit")));
        // Only the switch is kept: it is on when the trimmed url_to_visit is non-empty, not absent
        // by CIniFile::isAbsent and not "-". The text itself is dropped, because the address comes
        // from the registry value "http".
        s.visitUrl = !url.isEmpty() && !CIniFile::isAbsent(url) && url != u"-";
    }
    const QString pin = QStringLiteral("PIN");
    if (doc.section(pin)) {
        s.langId = doc.integer(pin, QStringLiteral("lang_id"));
        s.noteIfDefault = doc.boolean(pin, QStringLiteral("note_if_default"));
        s.noteNotCancel = doc.boolean(pin, QStringLiteral("note_not_cancel"));
    }
    return s;
}

std::optional<RegistryText> readProductString(const Edition& edition, std::string_view name) {
    platform::RegistryKey key;
    if (key.open(edition.registryKey, platform::RegistryKey::Access::Read) != platform::kErrorSuccess)
        return std::nullopt;
    return queryString(key, name);
}

// When the key cannot be opened, the defaults come back with keyOpened false, which read() reports
// as NoProductKey. Each missing or non-string value leaves its optional empty. The built-in key
// stays in settingsKey unless "SettingsFileKey" exists as exactly 16 bytes of REG_BINARY. Any
// other form of that value sets settingsKeyValid to false.
ProductValues readProductValues(const Edition& edition) {
    ProductValues v;
    platform::RegistryKey key;
    if (key.open(edition.registryKey, platform::RegistryKey::Access::Read) != platform::kErrorSuccess)
        return v;
    v.keyOpened = true;
    if (auto s = queryString(key, "Path"))
        v.path = s->text;
    if (auto s = queryString(key, "Version"))
        v.version = s->text;
    if (auto s = queryString(key, "http"))
        v.http = s->text;
    if (edition.readsLanguageIdValue)
        if (auto s = queryString(key, "LanguageId"))
            v.languageId = CIniFile::toInteger(s->text);
    std::uint32_t type = 0;
    if (auto bytes = key.queryValue(kSettingsKeyValueName, &type)) {
        v.settingsKeyValid = type == platform::kRegBinary && bytes->size() == v.settingsKey.size();
        if (v.settingsKeyValid)
            std::copy(bytes->begin(), bytes->end(), v.settingsKey.begin());
    }
    return v;
}

// For example, "/opt/cv5" becomes "/opt/cv5/", and "/opt/cv5/" is returned unchanged.
QString withSeparator(const QString& folder) {
    return folder.endsWith(u'/') ? folder : folder + u'/';
}

QString installFile(const QString& installPath, const QString& name) {
    return withSeparator(installPath) + name;
}

// document_ is cleared and product_ replaced before any check, so after a failure document() is
// empty and product() shows what the registry held. settings_ keeps its earlier value until
// applyFallback.
bool CSettingsReader::read(CLangPack* langPack, platform::OsClass os) {
    document_.clear();
    errorDetail_.clear();
    product_ = readProductValues(edition_);
    if (!product_.keyOpened) {
        error_ = SettingsError::NoProductKey;
        return false;
    }
    if (!product_.path || product_.path->isEmpty()) {
        error_ = SettingsError::NoInstallPath;
        return false;
    }
    // A malformed key setting is not replaced by the built-in key: the administrator meant another.
    if (!product_.settingsKeyValid) {
        error_ = SettingsError::BadKeySetting;
        return false;
    }
    // The file name goes through QFile::encodeName so that a non-ASCII install folder reaches the
    // filesystem in the local 8-bit encoding.
    const QString file = installFile(*product_.path, toQString(kSettingsFileName));
    const SettingsText text =
        readSettingsFile(std::filesystem::path(QFile::encodeName(file).toStdString()), product_.settingsKey);
    if (!text.ok()) {
        error_ = text.error;
        return false;
    }
    CIniFile doc;
    if (!doc.parse(text.text)) {
        error_ = SettingsError::ParseFailed;
        errorDetail_ = doc.errorText();
        return false;
    }
    document_ = std::move(doc);
    settings_ = settingsFromDocument(document_, os);
    error_ = SettingsError::None;
    // The language id is handed over only after the whole file has parsed, and a lang_id of 0 or
    // below leaves the pack's id as it was.
    if (langPack && settings_.langId > 0)
        langPack->setLanguageId(settings_.langId);
    return true;
}

QString CSettingsReader::errorText() const {
    // For example, ParseFailed with a detail gives describe's sentence followed by the detail in
    // parentheses.
    if (!errorDetail_.isEmpty())
        return describe(error_) + QStringLiteral(" (") + errorDetail_ + u')';
    return describe(error_);
}

} // namespace cv5::daemon
