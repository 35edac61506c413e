#pragma once
// Pure entry points for fuzz targets: they take untrusted bytes exactly where the daemon does and
// touch nothing outside memory.

#include <cstddef>
#include <cstdint>

namespace cv5::daemon::fuzz {

// A language or autorun file's bytes through encoding detection, parsing and the typed reads.
void parseIniBytes(const std::uint8_t* data, std::size_t size);
// A settings file's bytes through deciphering (built-in key), parsing and the settings table.
void decipherSettingsBuffer(const std::uint8_t* data, std::size_t size);
// A language-file text used as a format.
void formatLanguageText(const std::uint8_t* data, std::size_t size);
// The bytes as the daemon's language file: loaded by the language pack, every text the daemon looks up
// taken and used as its format.
void loadLanguagePack(const std::uint8_t* data, std::size_t size);
// The bytes as the machine's registry file: the product values both editions read from it, and the
// language pack set up from them.
void readRegistryValues(const std::uint8_t* data, std::size_t size);

} // namespace cv5::daemon::fuzz
