#pragma once
// The daemon's settings file "cv5cfg.ini": INI text in the ANSI code page, padded to whole 8-byte
// blocks (the last byte n, 1 to 8, counts the padding bytes) and enciphered with two-key Triple DES
// in ECB mode (K1, K2, K1). Reading and writing share this code, so cv5cfg writes exactly what the
// daemon reads.

#include <QString>
#include <QStringView>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace cv5::daemon {

inline constexpr std::size_t kSettingsFileMaxBytes = 20480;
inline constexpr qsizetype kSettingsTextMaxChars = 20480;
inline constexpr std::size_t kSettingsBlockBytes = 8;
inline constexpr std::u16string_view kSettingsFileName = u"cv5cfg.ini";

// K1 (bytes 0-7) and K2 (bytes 8-15).
using SettingsKey = std::array<std::uint8_t, 16>;
// The key every existing settings file was written with, used while the product key holds no
// "SettingsFileKey" value.
SettingsKey builtinSettingsKey();

enum class SettingsError {
    None,
    NoProductKey,      // the product's registry key is missing
    NoInstallPath,     // "Path" is missing, empty or too long
    BadKeySetting,     // "SettingsFileKey" is there but not 16 bytes of REG_BINARY
    Unreadable,        // the file is missing or cannot be read
    TooLarge,          // more than 20480 bytes given to decipherSettings
    Empty,             // 0 bytes
    BadLength,         // not a multiple of 8 bytes
    BadPadding,        // the last deciphered byte is not 1 to 8
    BadText,           // not text of the ANSI code page (or, when writing, a character it lacks)
    TextTooLong,       // more text than fits in 20480 bytes
    CipherUnavailable, // OpenSSL offers no DES-EDE-ECB
    ParseFailed,       // the text is not a valid settings document
};

// A short English explanation for administrators (cv5cfg); the daemon itself reports nothing.
QString describe(SettingsError error);

struct SettingsText {
    SettingsError error = SettingsError::None;
    QString text;
    bool ok() const { return error == SettingsError::None; }
};

struct SettingsCipherText {
    SettingsError error = SettingsError::None;
    QString detail; // what exactly is wrong, for cv5cfg
    std::string bytes;
    bool ok() const { return error == SettingsError::None; }
};

// Deciphers the bytes of a settings file into its text (which ends at its first NUL). Also the entry
// point for fuzzing the decipher path.
SettingsText decipherSettings(std::string_view bytes, const SettingsKey& key);
// Reads at most the first 20480 bytes of the file and deciphers what it read.
SettingsText readSettingsFile(const std::filesystem::path& file, const SettingsKey& key);
// The inverse: text to ANSI, padded, enciphered. The padding bytes all hold the padding length.
SettingsCipherText encipherSettings(QStringView text, const SettingsKey& key);

} // namespace cv5::daemon
