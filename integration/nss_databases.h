#pragma once
// The user's NSS databases: the shared one (~/.pki/nssdb, read by Chromium, Evolution, LibreOffice and
// NSS's tools) and those of the Firefox and Thunderbird profiles listed in their profiles.ini.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cv5::integration {

enum class NssDatabaseKind { Shared, Firefox, Thunderbird };

struct NssDatabase {
    NssDatabaseKind kind = NssDatabaseKind::Shared;
    std::filesystem::path dir;
    std::string profile; // the profile's Name= (empty for the shared database)

    // NSS's name for it: "sql:<dir>".
    std::string nssName() const { return "sql:" + dir.string(); }
    // "shared", "Firefox profile \"default\"", ...
    std::string label() const;
    // True when the folder holds a database in the sql format (cert9.db); the older format is not used.
    bool exists() const;
};

// The profile folders named by a profiles.ini text: its [Profile…] sections' Path=, relative to base
// when IsRelative=1 (the default). Entries without a Path are skipped; duplicates are listed once.
std::vector<std::pair<std::string, std::filesystem::path>>
parseProfilesIni(std::string_view text, const std::filesystem::path& base);

// The shared database first (whether or not it exists yet), then each listed profile whose folder exists.
std::vector<NssDatabase> findNssDatabases(const std::filesystem::path& home);

} // namespace cv5::integration
