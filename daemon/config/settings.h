#pragma once
// The daemon's settings: the product's registry values and the settings file beside "Path", read
// once at start by the main window. Every failure is silent for the daemon (it falls back); the
// reason is kept for cv5cfg and for tests.

#include "daemon/config/editions.h"
#include "daemon/config/ini_file.h"
#include "daemon/config/settings_file.h"
#include "platform/osclass.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>

namespace cv5::daemon {

class CLangPack;

// Each registry value is read into a buffer of this many bytes; a longer one is not read.
inline constexpr std::uint32_t kRegistryValueBufferBytes = 260;
// The registry value (REG_BINARY, 16 bytes: K1 then K2) that replaces the built-in settings key.
inline constexpr std::string_view kSettingsKeyValueName = "SettingsFileKey";

struct DaemonSettings {
    // [Others]
    bool execMgrIfDblClick = false; // exec_mgr_if_dbclcik
    QString execMgrName;            // exec_mgr_name, trimmed; empty: none
    bool showMsg = true;            // show_msg
    bool showVoruvLogo = true;      // show_voruv_logo; off means a silent start
    bool showAlways = false;        // show_always
    int certUpdateNote = -1;        // cert_update_note, days; negative: no expiry warning
    // [Applications]
    bool closeWebpageIfRemoved = false; // close_webpage_if_removed (never read from Vista on)
    bool visitUrl = false;              // url_to_visit: the web page switch; the address is "http"
    // [PIN]
    int langId = 0;             // lang_id; above 0 it selects the language file
    bool noteIfDefault = false; // note_if_default
    bool noteNotCancel = false; // note_not_cancel

    // The values a section keeps when it is missing from the file.
    static DaemonSettings startValues();
    // The values when the settings cannot be read at all.
    static DaemonSettings fallbackValues();
    // show_voruv_logo off starts the daemon as with "-s".
    bool silentStart() const { return !showVoruvLogo; }

    bool operator==(const DaemonSettings&) const = default;
};

// Reads the three sections of a parsed settings document over the start values: in a present
// section a missing key reads as off / 0 / none.
DaemonSettings settingsFromDocument(const CIniFile& document, platform::OsClass os);

// A string value of the product key, read as into a 260-byte buffer.
struct RegistryText {
    QString text;           // up to the first NUL
    std::uint32_t size = 0; // the stored size in bytes
};
std::optional<RegistryText> readProductString(const Edition& edition, std::string_view name);

struct ProductValues {
    bool keyOpened = false;
    std::optional<QString> path;    // "Path", the install folder
    std::optional<QString> version; // "Version"
    std::optional<QString> http;    // "http", the web page opened on insertion
    std::optional<int> languageId;  // "LanguageId" (earlier edition only)
    SettingsKey settingsKey = builtinSettingsKey();
    bool settingsKeyValid = true; // false when "SettingsFileKey" is there but malformed
};
ProductValues readProductValues(const Edition& edition);

// The folder with a trailing "/".
QString withSeparator(const QString& folder);
// "Path" joined with a file name inside it.
QString installFile(const QString& installPath, const QString& name);

// The settings member of the main window.
class CSettingsReader {
public:
    explicit CSettingsReader(const Edition& edition) : edition_(edition) {}

    // Reads "Path", "Version", "http", then the settings file. On success the settings hold the file's
    // values and a lang_id above 0 has been passed to langPack (when given). On failure nothing is
    // changed; the caller applies the fallback.
    bool read(CLangPack* langPack, platform::OsClass os = platform::currentOsClass());
    void applyFallback() { settings_ = DaemonSettings::fallbackValues(); }

    const DaemonSettings& settings() const { return settings_; }
    const ProductValues& product() const { return product_; }
    const CIniFile& document() const { return document_; }
    void clearDocument() { document_.clear(); }

    SettingsError error() const { return error_; }
    // The reason of the last failure, with the parse line when there is one.
    QString errorText() const;

private:
    const Edition& edition_;
    DaemonSettings settings_ = DaemonSettings::startValues();
    ProductValues product_;
    CIniFile document_;
    SettingsError error_ = SettingsError::None;
    QString errorDetail_;
};

} // namespace cv5::daemon
