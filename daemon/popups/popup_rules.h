#pragma once
// The window watcher's rules as plain functions: which search texts a system has, how the AutoPlay
// window of the token's drive is recognised, and how the drive's version is compared with the installed
// one. The thread that applies them is CWindowWatcher.

#include "daemon/config/editions.h"
#include "platform/osclass.h"
#include "platform/toplevel_windows.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cv5::daemon {

class CIniFile;

// Every search text is held in a buffer of this many characters (terminator included).
inline constexpr std::size_t kSearchTextBuffer = 260;
// The OEM identifier of the token's drive, bytes 00 51 00 00.
inline constexpr unsigned char kOemIdBytes[4] = {0x00, 0x51, 0x00, 0x00};
// The token drive's autorun description is small; anything larger is not read.
inline constexpr std::size_t kMaxAutorunBytes = 64 * 1024;

// Resource ids of the system texts.
inline constexpr int kHotplugDialogId = 330;        // "hotplug.dll": the unsafe-removal warning
inline constexpr int kNewdevStringId = 2121;        // "newdev.dll": the found-new-hardware wizard
inline constexpr int kShell32AutoPlayDialog = 1121; // "shell32.dll.mui": the AutoPlay window
// Control ids inside the windows found.
inline constexpr int kWizardTextControl = -1; // the wizard's unnamed static
inline constexpr int kWizardCommand = 7;      // the command posted to dismiss the wizard
inline constexpr int kAutoPlayDriveControl = 1001;

struct SearchTexts {
    std::u16string unsafeRemoval; // Windows 2000 only
    std::u16string newHardware;   // before Vista
    std::u16string autoPlay;      // Vista and later: the AutoPlay pattern
    bool allEmpty() const { return unsafeRemoval.empty() && newHardware.empty() && autoPlay.empty(); }
};

// The language folder below the system directory for a system default language id; nullopt for an id
// not in the table (the AutoPlay rule then stays off).
std::optional<std::u16string_view> languageFolder(int languageId);

// "00510000": the OEM id bytes, two upper-case hex digits each, in byte order.
std::u16string oemIdText();

// "product|OEM id|version|caption|". Empty (the rule off) when the version or the caption is empty,
// when either holds a "|" (the pattern could not be split back into the same four parts), or when the
// pattern does not fit its buffer.
std::u16string autoPlayPattern(std::u16string_view installedVersion, std::u16string_view caption);

struct AutoPlayParts {
    std::u16string product;
    std::u16string oemId;
    std::u16string version;
    std::u16string caption;
};
// The four parts of a pattern; nullopt unless it has exactly four "|"-terminated parts.
std::optional<AutoPlayParts> splitAutoPlayPattern(std::u16string_view pattern);

// The drive letter of the first "(X:)" in a text (X in A-Z or a-z).
std::optional<char16_t> driveLetterIn(std::u16string_view text);

// "%04ld.%04ld.%04ld.%04ld" of a version text; empty when it has fewer than 7 or more than 32
// characters, more than three dots, or (without dots) other than 8 to 10 characters.
std::u16string normaliseVersion(std::u16string_view version);
// Compares the normalised texts: their length difference when the lengths differ, otherwise the
// difference of the first differing characters, or 0. Above 0: the drive's version is newer.
int compareVersions(std::u16string_view driveVersion, std::u16string_view installedVersion);

// The autorun description names this product and OEM id (exactly) and a version not newer than the
// installed one. False without section "autorun".
bool autorunMatches(const CIniFile& autorun, const AutoPlayParts& parts);
// Reads "autorun.inf" from the root of the drive with that letter (never leaving that root) and
// checks it. False when there is no such drive or the file cannot be read or parsed.
bool driveAutorunMatches(char16_t driveLetter, const AutoPlayParts& parts);

// The three search texts for this system and edition. installedVersion is the registry's "Version"
// (empty when missing). A library that cannot be loaded leaves its text empty.
SearchTexts computeSearchTexts(platform::OsClass os, const Edition& edition,
                               std::u16string_view installedVersion, platform::SystemResources& resources);

// Is window the AutoPlay window of the token's drive (its caption already read)?
bool isTokenAutoPlayWindow(platform::TopLevelWindows& windows, platform::WindowId window,
                           std::u16string_view caption, const AutoPlayParts& parts);

} // namespace cv5::daemon
