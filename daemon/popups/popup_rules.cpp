/*
 * Builds the texts the window watcher searches for and recognises the AutoPlay window of the
 * token's drive. computeSearchTexts reads system resource strings chosen by OS class. For AutoPlay
 * it joins product, OEM id, installed version and the localised caption into one "|"-separated
 * pattern, which splitAutoPlayPattern turns back into parts. isTokenAutoPlayWindow uses those
 * parts in a fixed order: a caption match, then a drive letter read from a child control, then the
 * drive's autorun.inf. That file must name the same product and OEM id and a version no newer than
 * the installed one.
 */
#include "daemon/popups/popup_rules.h"

#include "daemon/config/ini_file.h"
#include "platform/drives.h"

#include <QString>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace cv5::daemon {

namespace {

// Maps a system default language id to the folder name that holds the localised shell32 resources;
// lookup is a linear scan in languageFolder.
constexpr std::array<std::pair<int, std::u16string_view>, 11> kLanguageFolders{{
    {0x0401, u"ar-SA"},
    {0x0404, u"zh-TW"},
    {0x0407, u"de-DE"},
    {0x0409, u"en-US"},
    {0x040C, u"fr-FR"},
    {0x0411, u"ja-JP"},
    {0x0412, u"ko-KR"},
    {0x0419, u"ru-RU"},
    {0x0421, u"id-ID"},
    {0x043F, u"kk-KZ"},
    {0x0804, u"zh-CN"},
}};

std::u16string fromAscii(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

// Like strtol on the text: leading white space, an optional sign, decimal digits; 0 without a number;
// saturated at the limits of long.
long leadingNumber(std::u16string_view text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (const char16_t c : text)
        narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    errno = 0;
    return std::strtol(narrow.c_str(), nullptr, 10);
}

// Each field is zero-padded to at least four digits, so (1, 2, 3, 45) gives "0001.0002.0003.0045".
// A field wider than four digits makes the text longer, which compareVersions sees as a length
// difference. 96 characters hold four signed longs plus the dots.
std::u16string fourParts(long a, long b, long c, long d) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04ld.%04ld.%04ld.%04ld", a, b, c, d);
    return fromAscii(buffer);
}

std::u16string truncated(std::u16string text) {
    // Keeps at most 259 characters, one less than the buffer, leaving room for a terminator.
    if (text.size() > kSearchTextBuffer - 1)
        text.resize(kSearchTextBuffer - 1);
    return text;
}

QString q(std::u16string_view text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

std::optional<std::u16string_view> languageFolder(int languageId) {
    for (const auto& [id, folder] : kLanguageFolders)
        if (id == languageId)
            return folder;
    return std::nullopt;
}

std::u16string oemIdText() {
    std::string text;
    for (const unsigned char byte : kOemIdBytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", byte);
        text += hex;
    }
    return fromAscii(text);
}

std::u16string autoPlayPattern(std::u16string_view installedVersion, std::u16string_view caption) {
    if (installedVersion.empty() || caption.empty())
        return {};
    if (installedVersion.find(u'|') != std::u16string_view::npos ||
        caption.find(u'|') != std::u16string_view::npos)
        return {};
    std::u16string pattern(kProductName);
    pattern += u'|';
    pattern += oemIdText();
    pattern += u'|';
    pattern += installedVersion;
    pattern += u'|';
    pattern += caption;
    pattern += u'|';
    // The check covers the joined text, so a long caption can switch the rule off even when each
    // part is short.
    if (pattern.size() > kSearchTextBuffer - 1)
        return {};
    return pattern;
}

std::optional<AutoPlayParts> splitAutoPlayPattern(std::u16string_view pattern) {
    std::array<std::u16string, 4> parts;
    std::size_t start = 0;
    for (auto& part : parts) {
        const std::size_t bar = pattern.find(u'|', start);
        if (bar == std::u16string_view::npos)
            return std::nullopt;
        // Empty parts are accepted, so "||||" splits into four empty strings.
        part = std::u16string(pattern.substr(start, bar - start));
        start = bar + 1;
    }
    // Text after the fourth bar, as in "a|b|c|d|e", rejects the pattern.
    if (start != pattern.size())
        return std::nullopt;
    return AutoPlayParts{std::move(parts[0]), std::move(parts[1]), std::move(parts[2]), std::move(parts[3])};
}

std::optional<char16_t> driveLetterIn(std::u16string_view text) {
    // i + 3 < size keeps text[i + 3] in range. "Disk (E:)" returns 'E'; "(1:)" and a bare "E:" are
    // skipped.
    for (std::size_t i = 0; i + 3 < text.size(); ++i) {
        if (text[i] != u'(')
            continue;
        const char16_t c = text[i + 1];
        const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
        if (letter && text[i + 2] == u':' && text[i + 3] == u')')
            return c;
    }
    return std::nullopt;
}

std::u16string normaliseVersion(std::u16string_view version) {
    // The length test runs first, so "1.2.3" (5 characters) is rejected although it has only two
    // dots.
    if (version.size() < 7 || version.size() > 32)
        return {};
    std::size_t dots = 0;
    for (const char16_t c : version)
        dots += c == u'.';
    if (dots > 3)
        return {};
    std::array<long, 4> parts{};
    if (dots > 0) {
        std::size_t start = 0;
        for (std::size_t i = 0; i <= dots; ++i) {
            // The last segment has no dot after it; find returns npos and min clamps it to the end
            // of the text.
            const std::size_t dot = std::min(version.find(u'.', start), version.size());
            parts[i] = leadingNumber(version.substr(start, dot - start));
            start = dot + 1;
        }
    } else {
        // Read from the right: four digits, two digits, one (8 characters) or two digits, the rest.
        const std::size_t n = version.size();
        if (n < 8 || n > 10)
            return {};
        // With n = 8, "12345678" splits as 1|2|34|5678. With n = 9, "123456789" splits as
        // 1|23|45|6789. With n = 10, "1234567890" splits as 12|34|56|7890.
        const std::size_t second = n == 8 ? 1 : 2;
        const std::size_t rest = n - 4 - 2 - second;
        parts[0] = leadingNumber(version.substr(0, rest));
        parts[1] = leadingNumber(version.substr(rest, second));
        parts[2] = leadingNumber(version.substr(rest + second, 2));
        parts[3] = leadingNumber(version.substr(n - 4, 4));
    }
    return fourParts(parts[0], parts[1], parts[2], parts[3]);
}

int compareVersions(std::u16string_view driveVersion, std::u16string_view installedVersion) {
    const std::u16string a = normaliseVersion(driveVersion);
    const std::u16string b = normaliseVersion(installedVersion);
    // An unusable version normalises to empty. Against a valid 19-character text, an empty drive
    // version therefore gives a negative result and counts as not newer.
    if (a.size() != b.size())
        return static_cast<int>(a.size()) - static_cast<int>(b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return static_cast<int>(a[i]) - static_cast<int>(b[i]);
    return 0;
}

bool autorunMatches(const CIniFile& autorun, const AutoPlayParts& parts) {
    const QString section = QStringLiteral("autorun");
    if (!autorun.section(section))
        return false;
    const QString product = autorun.string(section, QStringLiteral("Product"));
    const QString oemId = autorun.string(section, QStringLiteral("OEMID"));
    if (CIniFile::isAbsent(product) || CIniFile::isAbsent(oemId))
        return false;
    if (product != q(parts.product) || oemId != q(parts.oemId))
        return false;
    QString version = autorun.string(section, QStringLiteral("Version"));
    // An absent Version becomes empty, which normaliseVersion turns into an empty text; the
    // comparison then follows that case.
    if (CIniFile::isAbsent(version))
        version.clear();
    return compareVersions(version.toStdU16String(), parts.version) <= 0;
}

bool driveAutorunMatches(char16_t driveLetter, const AutoPlayParts& parts) {
    const auto root = platform::driveRoot(driveLetter);
    if (!root)
        return false;
    // The read is capped at kMaxAutorunBytes, so a large file on the drive is never loaded in
    // full.
    const auto bytes = platform::readFileBeneath(*root, "autorun.inf", kMaxAutorunBytes);
    if (!bytes)
        return false;
    // A description that does not parse is not the token's: its window stays.
    CIniFile autorun;
    if (!autorun.loadBytes(*bytes))
        return false;
    return autorunMatches(autorun, parts);
}

SearchTexts computeSearchTexts(platform::OsClass os, const Edition& edition,
                               std::u16string_view installedVersion, platform::SystemResources& resources) {
    SearchTexts texts;
    // Each library lookup is independent; a failure only prints a note and leaves that one text
    // empty, so the other rules still apply.
    if (platform::isWin2000(os)) {
        const auto caption = resources.dialogCaption("hotplug.dll", kHotplugDialogId);
        if (!caption)
            std::fputs("load dll hotplug.dll fail\n", stdout);
        else
            texts.unsafeRemoval = truncated(*caption);
    }
    if (!platform::isVistaOrLater(os)) {
        const auto text = resources.string("newdev.dll", kNewdevStringId);
        if (!text)
            std::fputs("load dll newdev.dll fail\n", stdout);
        else
            texts.newHardware = truncated(*text);
    }
    if (platform::isVistaOrLater(os) && edition.autoPlayRule && !installedVersion.empty()) {
        const auto folder = languageFolder(resources.systemDefaultLanguageId());
        const std::string systemDir = resources.systemDirectory();
        if (folder && !systemDir.empty()) {
            // The resource path is the system directory, the language folder and
            // "shell32.dll.mui", e.g. "<system>\en-US\shell32.dll.mui". An unlisted language or an
            // empty directory leaves autoPlay empty.
            std::string mui = systemDir + "\\";
            mui.append(folder->begin(), folder->end());
            mui += "\\shell32.dll.mui";
            const auto caption = resources.dialogCaption(mui, kShell32AutoPlayDialog);
            if (caption)
                texts.autoPlay = autoPlayPattern(installedVersion, *caption);
        }
    }
    return texts;
}

bool isTokenAutoPlayWindow(platform::TopLevelWindows& windows, platform::WindowId window,
                           std::u16string_view caption, const AutoPlayParts& parts) {
    // The cheap caption test comes first; the child control and the drive file are only read for
    // windows whose caption contains the AutoPlay caption.
    if (parts.caption.empty() || caption.find(parts.caption) == std::u16string_view::npos)
        return false;
    const platform::WindowId drive = windows.child(window, kAutoPlayDriveControl);
    if (drive == 0)
        return false;
    const std::u16string driveText = windows.text(drive);
    if (driveText.empty())
        return false;
    // Only the first "(X:)" in the control's text is used.
    const auto letter = driveLetterIn(driveText);
    return letter && driveAutorunMatches(*letter, parts);
}

} // namespace cv5::daemon
