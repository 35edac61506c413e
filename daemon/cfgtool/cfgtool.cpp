/*
 * Implements cv5cfg. runCfgTool passes "nss" on to runNssCommand and otherwise takes exactly one
 * command and one file. show and values share readText, which gets the key from the product values
 * and deciphers the file; each then parses the text as the daemon would, and values also turns it
 * into the daemon's settings. write goes the other way: it reads standard input, turns UTF-8 into
 * UTF-16, refuses text the parser rejects, enciphers it and replaces the file atomically. The file
 * therefore changes only when every step succeeds.
 */
#include "daemon/cfgtool/cfgtool.h"

#include "daemon/cfgtool/nss_command.h"

#include "daemon/config/editions.h"
#include "daemon/config/ini_file.h"
#include "daemon/config/settings.h"
#include "daemon/config/settings_file.h"
#include "platform/codepage.h"

#include <QString>

#include <filesystem>
#include <istream>
#include <iterator>
#include <optional>
#include <ostream>
#include <system_error>

namespace cv5::daemon {

namespace {

// Printed on out for --help or -h (exit 0), and on err after wrong usage (exit 2).
constexpr const char* kUsage =
    "usage: cv5cfg show FILE      print the deciphered settings text\n"
    "       cv5cfg values FILE    print the settings the daemon takes from FILE\n"
    "       cv5cfg write FILE     encipher the text on standard input into FILE\n"
    "       cv5cfg nss register|unregister|status\n"
    "                             the token's module in the user's NSS databases\n";

// More than this on standard input cannot become a settings file in any encoding.
constexpr std::size_t kMaxInputBytes = 4 * kSettingsFileMaxBytes;

std::string utf8(const QString& text) {
    return text.toUtf8().toStdString();
}

// When the product's key setting is not valid, this writes a BadKeySetting message and returns
// nullopt. Every command that needs the key then ends with exit 1 before it touches the file.
std::optional<SettingsKey> settingsKey(std::ostream& err) {
    const ProductValues product = readProductValues(kEditionVoruv);
    if (!product.settingsKeyValid) {
        err << "cv5cfg: " << utf8(describe(SettingsError::BadKeySetting)) << "\n";
        return std::nullopt;
    }
    return product.settingsKey;
}

std::optional<QString> readText(const std::string& file, std::ostream& err) {
    const std::optional<SettingsKey> key = settingsKey(err);
    if (!key)
        return std::nullopt;
    const SettingsText text = readSettingsFile(file, *key);
    std::error_code ec;
    // An oversized file only draws a warning: the deciphered text of its first
    // kSettingsFileMaxBytes bytes is still used. A size that cannot be read gives no warning.
    if (const auto size = std::filesystem::file_size(file, ec); !ec && size > kSettingsFileMaxBytes)
        err << "cv5cfg: " << file << ": " << size << " bytes: only its first " << kSettingsFileMaxBytes
            << " bytes are read\n";
    if (!text.ok()) {
        err << "cv5cfg: " << file << ": " << utf8(describe(text.error)) << "\n";
        return std::nullopt;
    }
    return text.text;
}

const char* onOff(bool value) {
    return value ? "on" : "off";
}

int show(const std::string& file, std::ostream& out, std::ostream& err) {
    const std::optional<QString> text = readText(file, err);
    if (!text)
        return 1;
    // The text is printed before it is parsed, so an administrator still sees a text the daemon
    // would reject; the exit code is then 1.
    out << utf8(*text);
    CIniFile ini;
    if (!ini.parse(*text)) {
        err << "cv5cfg: " << file << ": the daemon does not accept this text (" << utf8(ini.errorText())
            << ") and uses its fallback values\n";
        return 1;
    }
    return 0;
}

int values(const std::string& file, std::ostream& out, std::ostream& err) {
    const std::optional<QString> text = readText(file, err);
    if (!text)
        return 1;
    CIniFile ini;
    if (!ini.parse(*text)) {
        err << "cv5cfg: " << file << ": the daemon does not accept this text (" << utf8(ini.errorText())
            << ") and uses its fallback values\n";
        return 1;
    }
    // The values come out as the daemon on this kind of operating system would take them from the
    // same document.
    const DaemonSettings s = settingsFromDocument(ini, platform::currentOsClass());
    out << "exec_mgr_if_dbclcik = " << onOff(s.execMgrIfDblClick) << "\n"
        << "exec_mgr_name = " << (s.execMgrName.isEmpty() ? std::string("(none)") : utf8(s.execMgrName))
        << "\n"
        << "show_msg = " << onOff(s.showMsg) << "\n"
        << "show_voruv_logo = " << onOff(s.showVoruvLogo) << "\n"
        << "show_always = " << onOff(s.showAlways) << "\n"
        << "cert_update_note = " << s.certUpdateNote << "\n"
        << "close_webpage_if_removed = " << onOff(s.closeWebpageIfRemoved) << "\n"
        << "url_to_visit = " << onOff(s.visitUrl) << "\n"
        << "lang_id = " << s.langId << "\n"
        << "note_if_default = " << onOff(s.noteIfDefault) << "\n"
        << "note_not_cancel = " << onOff(s.noteNotCancel) << "\n";
    return 0;
}

int write(const std::string& file, std::istream& in, std::ostream& err) {
    std::string input;
    char chunk[4096];
    // The last read falls short and fails, but it still leaves gcount bytes, which the second test
    // appends; for 10000 bytes the chunks are 4096, 4096 and 1808. The cap is checked after each
    // chunk, so at most kMaxInputBytes plus one chunk is held.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        input.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (input.size() > kMaxInputBytes) {
            err << "cv5cfg: the text does not fit in a settings file of " << kSettingsFileMaxBytes
                << " bytes; " << file << " is unchanged\n";
            return 1;
        }
    }
    // A UTF-8 byte order mark is dropped so that it does not reach the parser as text.
    if (input.size() >= 3 && input.compare(0, 3, "\xEF\xBB\xBF") == 0)
        input.erase(0, 3);
    const std::optional<std::u16string> wide = platform::utf8ToUtf16(input);
    if (!wide) {
        err << "cv5cfg: standard input is not UTF-8 text; " << file << " is unchanged\n";
        return 1;
    }
    const QString text = QString::fromStdU16String(*wide);
    // Refuse what the daemon would refuse: it would silently fall back to other values.
    CIniFile ini;
    if (!ini.parse(text)) {
        err << "cv5cfg: " << utf8(ini.errorText()) << "; " << file << " is unchanged\n";
        return 1;
    }
    // The key is looked up only after the text is accepted, so a text error is reported even when
    // the key setting is bad.
    const std::optional<SettingsKey> key = settingsKey(err);
    if (!key)
        return 1;
    const SettingsCipherText cipher = encipherSettings(text, *key);
    if (!cipher.ok()) {
        err << "cv5cfg: " << utf8(describe(cipher.error));
        if (!cipher.detail.isEmpty())
            err << ": " << utf8(cipher.detail);
        err << "; " << file << " is unchanged\n";
        return 1;
    }
    // Writing is the last step, so any earlier failure leaves the file as it was.
    if (const std::string why = writeFileAtomically(file, cipher.bytes); !why.empty()) {
        err << "cv5cfg: " << why << "\n";
        return 1;
    }
    return 0;
}

} // namespace

// --help and -h count only as the sole argument. A missing or empty file name gives exit 2.
int runCfgTool(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        out << kUsage;
        return 0;
    }
    if (!args.empty() && args[0] == "nss")
        return runNssCommand({args.begin() + 1, args.end()}, out, err);
    if (args.size() != 2 || args[1].empty()) {
        err << kUsage;
        return 2;
    }
    const std::string& command = args[0];
    const std::string& file = args[1];
    if (command == "show")
        return show(file, out, err);
    if (command == "values")
        return values(file, out, err);
    if (command == "write")
        return write(file, in, err);
    err << "cv5cfg: unknown command \"" << command << "\"\n" << kUsage;
    return 2;
}

} // namespace cv5::daemon
