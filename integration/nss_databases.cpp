/*
 * Finds the user's NSS databases: the shared folder under home, plus one per Firefox or
 * Thunderbird profile read from each application's profiles.ini. parseProfilesIni turns the INI
 * text into pairs of name and folder, and findNssDatabases keeps only the folders that exist.
 * NssDatabase labels each result and tests its folder for cert9.db. Case-insensitive helpers let
 * section and key names match in any case.
 */
#include "integration/nss_databases.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace cv5::integration {

namespace {

// Strips spaces, tabs and carriage returns at both ends; for example " a b\r" gives "a b", and an
// all-blank line gives an empty view.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// The size test keeps the comparison inside s; each byte goes through tolower as unsigned char, so
// "[PROFILE1]" matches "[Profile".
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && startsWithNoCase(a, b);
}

} // namespace

std::string NssDatabase::label() const {
    switch (kind) {
    case NssDatabaseKind::Shared:
        return "shared database";
    case NssDatabaseKind::Firefox:
        return "Firefox profile \"" + profile + "\"";
    case NssDatabaseKind::Thunderbird:
        return "Thunderbird profile \"" + profile + "\"";
    }
    return {};
}

bool NssDatabase::exists() const {
    std::error_code ec;
    // The error_code overload returns false instead of throwing when the path cannot be examined.
    return std::filesystem::is_regular_file(dir / "cert9.db", ec);
}

std::vector<std::pair<std::string, std::filesystem::path>>
parseProfilesIni(std::string_view text, const std::filesystem::path& base) {
    struct Section {
        std::string name, path;
        bool relative = true;
    };
    std::vector<Section> sections;
    bool inProfile = false;
    while (!text.empty()) {
        // A last line without a newline makes end npos; substr then takes the rest of the text and
        // text becomes empty, which ends the loop.
        const auto end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line.front() == '[') {
            // Only [Profile0], [Profile1]...: [General] and [Install…] name no profiles of their own.
            inProfile = startsWithNoCase(line, "[Profile");
            // Each [Profile…] header opens a new section, and later keys fill sections.back();
            // keys before any such header are dropped.
            if (inProfile)
                sections.emplace_back();
            continue;
        }
        if (!inProfile)
            continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (equalNoCase(key, "Name"))
            sections.back().name = value;
        else if (equalNoCase(key, "Path"))
            sections.back().path = value;
        else if (equalNoCase(key, "IsRelative"))
            sections.back().relative = value != "0";
    }
    std::vector<std::pair<std::string, std::filesystem::path>> profiles;
    for (const auto& s : sections) {
        if (s.path.empty())
            continue;
        std::filesystem::path dir = s.relative ? base / s.path : std::filesystem::path(s.path);
        // The path is normalised before the duplicate test, so "a/./b" and "a/b" count as one
        // folder, and the first section that names it wins.
        dir = dir.lexically_normal();
        if (std::none_of(profiles.begin(), profiles.end(), [&](const auto& p) { return p.second == dir; }))
            profiles.emplace_back(s.name.empty() ? s.path : s.name, dir);
    }
    return profiles;
}

std::vector<NssDatabase> findNssDatabases(const std::filesystem::path& home) {
    std::vector<NssDatabase> databases;
    // The shared entry is always first and is listed even when its folder is missing.
    databases.push_back({NssDatabaseKind::Shared, home / ".pki" / "nssdb", {}});
    const std::pair<NssDatabaseKind, std::filesystem::path> apps[] = {
        {NssDatabaseKind::Firefox, home / ".mozilla" / "firefox"},
        {NssDatabaseKind::Thunderbird, home / ".thunderbird"},
    };
    for (const auto& [kind, base] : apps) {
        std::ifstream in(base / "profiles.ini", std::ios::binary);
        if (!in)
            continue;
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (auto& [name, dir] : parseProfilesIni(text, base)) {
            std::error_code ec;
            // A profile whose folder is missing or unreadable is skipped without a report.
            if (std::filesystem::is_directory(dir, ec))
                databases.push_back({kind, dir, name});
        }
    }
    return databases;
}

} // namespace cv5::integration
