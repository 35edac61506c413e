#include "daemon/config/fuzz_entry.h"

#include "daemon/config/ini_file.h"
#include "daemon/config/settings.h"
#include "daemon/config/settings_file.h"
#include "daemon/config/texts.h"

#include <string_view>

namespace cv5::daemon::fuzz {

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
    if (!text.ok())
        return;
    CIniFile ini;
    if (ini.parse(text.text))
        (void)settingsFromDocument(ini, platform::OsClass::WinXP);
}

void formatLanguageText(const std::uint8_t* data, std::size_t size) {
    const QString format =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    (void)formatText(format, {QStringLiteral("Certificate"), 3LL});
}

} // namespace cv5::daemon::fuzz
