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

} // namespace cv5::daemon::fuzz
