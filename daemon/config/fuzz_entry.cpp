/*
 * Fuzz targets that push raw bytes through the daemon's configuration readers: INI parsing,
 * settings deciphering, text formatting, language pack loading and product value reading. The
 * first three work on the buffer alone. The last two write the bytes to a file inside a scratch
 * directory and then run the normal loading code on that file. The scratch directory is created
 * once, exported as CV5_ROOT and removed at exit. Every result is discarded; a target only
 * exercises the code paths.
 */
#include "daemon/config/fuzz_entry.h"

#include "daemon/config/editions.h"
#include "daemon/config/ini_file.h"
#include "daemon/config/lang_pack.h"
#include "daemon/config/settings.h"
#include "daemon/config/settings_file.h"
#include "daemon/config/texts.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace cv5::daemon::fuzz {

// Each stored value is read both as a boolean and as an integer, so toBoolean and toInteger see
// every key the parse kept.
void parseIniBytes(const std::uint8_t* data, std::size_t size) {
    CIniFile ini;
    ini.loadBytes(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const CIniFile::Section& section : ini.sections())
        for (const auto& [key, value] : section.entries()) {
            (void)ini.boolean(section.name(), key);
            (void)ini.integer(section.name(), key);
        }
}

void decipherSettingsBuffer(const std::uint8_t* data, std::size_t size) {
    const SettingsText text =
        decipherSettings(std::string_view(reinterpret_cast<const char*>(data), size), builtinSettingsKey());
    // Text that fails to decipher stops the target; only text that deciphers is parsed and mapped
    // through the settings table, using the WinXP OS class.
    if (!text.ok())
        return;
    CIniFile ini;
    if (ini.parse(text.text))
        (void)settingsFromDocument(ini, platform::OsClass::WinXP);
}

// The fuzz bytes act as the format; the arguments are one string and one integer, matching the
// kinds the daemon passes.
void formatLanguageText(const std::uint8_t* data, std::size_t size) {
    const QString format =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    (void)formatText(format, {QStringLiteral("Certificate"), 3LL});
}

namespace {

// A private folder for the files a target writes, removed when the process ends; CV5_ROOT points at it.
const std::filesystem::path& scratch() {
    // Runs once, on the first call; the lambda's result initializes the function-local static.
    static const std::filesystem::path dir = [] {
        std::string name = (std::filesystem::temp_directory_path() / "cv5-fuzz-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, which works because std::string data() is
        // writable. On failure it returns null and the path stays empty.
        const char* made = ::mkdtemp(name.data());
        std::filesystem::path p = made ? std::filesystem::path(made) : std::filesystem::path();
        if (!p.empty()) {
            ::setenv("CV5_ROOT", p.c_str(), 1);
            // The exit handler calls scratch() again; the static is already set by then, so it
            // gets the same directory.
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(scratch(), ec);
            });
        }
        return p;
    }();
    return dir;
}

void writeFile(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Every text id the daemon looks up.
constexpr int kTextIds[] = {137,   1016,  1029,  5000,  5001,  5002,  5003,  5004,  5005,  5006,  5008,
                            5009,  10000, 10001, 10005, 10006, 10007, 10008, 10009, 10010, 10011, 10012,
                            10013, 10014, 10015, 10016, 10019, 10020, 10021, 11000, 11001, 11002, 11003};

} // namespace

void loadLanguagePack(const std::uint8_t* data, std::size_t size) {
    // An empty scratch path means mkdtemp failed; the target then does nothing.
    if (scratch().empty())
        return;
    // Id 1031 has four digits, so it gives "_1031" under either id format, matching the prefix and
    // id set below.
    writeFile(scratch() / "lang" / "cv5voruv_1031.lng", data, size);
    CLangPack pack;
    // A trailing slash is appended because the pack joins the directory and the prefix with no
    // separator.
    pack.setDirectory(QString::fromStdString(scratch().string() + "/"));
    pack.setPrefix(QStringLiteral("lang/cv5voruv"));
    pack.setLanguageId(1031);
    // Every id is looked up with a default that also holds a string and an integer placeholder, so
    // a missing key still exercises formatting.
    for (int id : kTextIds)
        (void)formatText(pack.text(id, QStringLiteral("default %s %d")),
                         {QStringLiteral("Certificate"), 3LL});
    (void)pack.currentId();
    (void)pack.languageName();
    (void)pack.fontFace();
    (void)pack.fontHeight();
}

void readRegistryValues(const std::uint8_t* data, std::size_t size) {
    if (scratch().empty())
        return;
    writeFile(scratch() / "etc" / "corvalin-cv5" / "HKLM.reg", data, size);
    // Both editions read the same registry file, so its values are tried with each edition's key
    // and its LanguageId rule.
    for (const Edition* edition : {&kEditionVoruv, &kEditionCertmoor}) {
        const ProductValues product = readProductValues(*edition);
        (void)readProductString(*edition, "http");
        CLangPack pack;
        configureLangPack(pack, *edition, product);
        // Only a present "Path" value is passed to installFile.
        if (product.path)
            (void)installFile(*product.path, QStringLiteral("cv5cfg.ini"));
    }
}

} // namespace cv5::daemon::fuzz
