/*
 * Registers, unregisters and reports the token's module in each NSS database by running modutil on
 * it and parsing its -rawlist output. forEachDatabase walks the databases from findNssDatabases
 * and applies statusOf, registerIn or unregisterIn to each one. Every change goes through change,
 * which reads the status again afterwards, so the database's contents decide the result. A shared
 * stop flag ends the walk early, and NssRegistrationAtStart runs the start-up registration on a
 * thread of its own.
 */
#include "integration/nss_register.h"

#include "integration/module_path.h"
#include "integration/tool_process.h"
#include "platform/paths.h"
#include "platform/registry.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <pwd.h>
#include <unistd.h>

namespace cv5::integration {

namespace {

// modutil's output as one line of a log: lines joined, shortened.
std::string oneLine(std::string_view text) {
    // Any run of CR and LF becomes one "; ", and only between pieces of text, so "a\r\n\nb\n"
    // gives "a; b"; beyond 300 characters the text is cut and "..." is added.
    std::string out;
    bool pendingSeparator = false;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            pendingSeparator = !out.empty();
            continue;
        }
        if (pendingSeparator) {
            out += "; ";
            pendingSeparator = false;
        }
        out += c;
    }
    constexpr std::size_t kMax = 300;
    if (out.size() > kMax)
        out = out.substr(0, kMax) + "...";
    return out;
}

bool sameLibrary(const std::string& entry, const std::filesystem::path& ours) {
    // An exact string match avoids touching the file system; otherwise equivalent compares the
    // files themselves, so a symlink to our library still matches, and an error counts as no
    // match.
    if (entry == ours.string())
        return true;
    std::error_code ec;
    return std::filesystem::equivalent(entry, ours, ec);
}

ToolResult modutil(const NssOptions& options, const NssDatabase& db, std::vector<std::string> args) {
    // The database options go in front of the caller's arguments, so every run targets db's sql:
    // name.
    args.insert(args.begin(), {"-dbdir", db.nssName()});
    return runTool(options.modutil, args, options.timeout, options.stop);
}

std::string failure(const ToolResult& r) {
    std::string text = oneLine(r.output);
    // A tool that never started gets an install hint appended; one that ran but printed nothing is
    // described by its exit code.
    if (!r.started)
        text += " (modutil comes with the Debian package libnss3-tools)";
    else if (text.empty())
        text = "modutil ended with code " + std::to_string(r.exitCode);
    return text;
}

NssResult statusOf(const NssOptions& options, const NssDatabase& db) {
    NssResult result{db, NssState::NotRegistered, false, {}};
    if (!db.exists()) {
        result.state = NssState::NoDatabase;
        return result;
    }
    // -rawlist reads the module list without loading any module.
    const ToolResult r = modutil(options, db, {"-rawlist"});
    if (!r.ok()) {
        result.state = NssState::Failed;
        result.detail = failure(r);
        return result;
    }
    // An entry with our name settles the state at once: Registered with our library, otherwise
    // Conflict with that library as detail. An entry that has only our library marks OtherName,
    // and a later entry with our name still overrides it.
    for (const auto& entry : parseRawList(r.output)) {
        const bool ourName = entry.name == kNssModuleName;
        const bool ourLibrary = !options.modulePath.empty() && sameLibrary(entry.library, options.modulePath);
        if (ourName) {
            result.state = ourLibrary ? NssState::Registered : NssState::Conflict;
            result.detail = ourLibrary ? std::string() : entry.library;
            return result;
        }
        if (ourLibrary) {
            result.state = NssState::OtherName;
            result.detail = entry.name;
        }
    }
    return result;
}

bool createSharedDatabase(const NssOptions& options, const NssDatabase& db, NssResult& result) {
    // The parent folder is created first so that the database folder can be made beneath it; both
    // get mode 0700.
    if (!platform::ensureDir(db.dir.parent_path(), 0700) || !platform::ensureDir(db.dir, 0700)) {
        result.state = NssState::Failed;
        result.detail = "cannot create the folder " + db.dir.string() + ": " + std::strerror(errno);
        return false;
    }
    // No password, as the desktop's programs create it.
    const ToolResult r = modutil(options, db, {"-create", "-force"});
    // A successful run is not enough: the folder must now hold cert9.db.
    if (!r.ok() || !db.exists()) {
        result.state = NssState::Failed;
        result.detail = "cannot create the database: " + failure(r);
        return false;
    }
    return true;
}

// One change by modutil; whatever modutil said, the database decides: it is done when the database is in
// the wanted state (and this run changed it only when modutil succeeded: another process may have just
// made the same change).
NssResult change(const NssOptions& options, const NssDatabase& db, std::vector<std::string> args,
                 NssState wanted) {
    const ToolResult run = modutil(options, db, std::move(args));
    NssResult result = statusOf(options, db);
    if (result.state == wanted) {
        // changed follows this run's own success, so a state reached by another process while this
        // run failed is reported as unchanged.
        result.changed = run.ok();
    } else if (result.state != NssState::Failed) {
        result.state = NssState::Failed;
        result.detail = failure(run);
    }
    return result;
}

NssResult registerIn(const NssOptions& options, const NssDatabase& db) {
    NssResult result{db, NssState::Failed, false, {}};
    if (options.modulePath.empty()) {
        result.detail = "the module " + moduleFileName() + " was not found";
        return result;
    }
    if (!db.exists()) {
        // Only the shared database is ever created; a profile without one is reported as
        // NoDatabase.
        if (db.kind != NssDatabaseKind::Shared) {
            result.state = NssState::NoDatabase;
            return result;
        }
        if (!createSharedDatabase(options, db, result))
            return result;
    }
    result = statusOf(options, db);
    // Registered, OtherName, Conflict and Failed are returned unchanged, so only NotRegistered
    // leads to an add.
    if (result.state != NssState::NotRegistered)
        return result;
    // -force: no questions (modutil otherwise asks to close the browsers first).
    return change(options, db,
                  {"-add", std::string(kNssModuleName), "-libfile", options.modulePath.string(), "-force"},
                  NssState::Registered);
}

NssResult unregisterIn(const NssOptions& options, const NssDatabase& db) {
    NssResult result = statusOf(options, db);
    // Nothing is removed unless our name is paired with our library, so Conflict and OtherName
    // entries stay.
    if (result.state != NssState::Registered)
        return result;
    return change(options, db, {"-delete", std::string(kNssModuleName), "-force"}, NssState::NotRegistered);
}

template <class Action> std::vector<NssResult> forEachDatabase(const NssOptions& options, Action action) {
    std::vector<NssResult> results;
    // Without a home folder every path below would be relative to wherever the program runs.
    if (!options.home.is_absolute()) {
        results.push_back({{NssDatabaseKind::Shared, {}, {}}, NssState::Failed, false, "no home folder"});
        return results;
    }
    for (const auto& db : findNssDatabases(options.home)) {
        // The flag is checked between databases, so a stop ends the walk once the current database
        // is done.
        if (options.stop && options.stop->load())
            break;
        results.push_back(action(options, db));
    }
    return results;
}

} // namespace

NssOptions defaultNssOptions() {
    NssOptions options;
    // $HOME counts only when it is absolute, and the account's home folder is the fallback; if
    // both fail, home stays empty and forEachDatabase reports that there is no home folder.
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        options.home = home;
    else if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir)
        options.home = pw->pw_dir;
    options.modulePath = findModule();
    return options;
}

std::string describe(const NssResult& result) {
    std::string text = result.database.label() + " (" + result.database.nssName() + "): ";
    switch (result.state) {
    case NssState::Registered:
        text += result.changed ? "registered now" : "registered";
        break;
    case NssState::OtherName:
        text += "the module is there under another name, \"" + result.detail + "\"; left as it is";
        return text;
    case NssState::Conflict:
        text += "another module is named \"" + std::string(kNssModuleName) + "\" (" + result.detail +
                "); left as it is";
        return text;
    case NssState::NotRegistered:
        text += result.changed ? "removed now" : "not registered";
        break;
    case NssState::NoDatabase:
        text += "no database";
        break;
    case NssState::Failed:
        text += "failed: " + result.detail;
        break;
    }
    return text;
}

std::vector<NssResult> nssStatus(const NssOptions& options) {
    return forEachDatabase(options, statusOf);
}

std::vector<NssResult> nssRegister(const NssOptions& options) {
    return forEachDatabase(options, registerIn);
}

std::vector<NssResult> nssUnregister(const NssOptions& options) {
    return forEachDatabase(options, unregisterIn);
}

bool nssRegisterAtStartEnabled() {
    platform::RegistryKey key;
    if (key.open(platform::kProductKey, platform::RegistryKey::Access::Read) != platform::kErrorSuccess)
        return true;
    std::uint32_t type = 0;
    const auto data = key.queryValue(kNssRegisterValue, &type);
    // A missing key or value, a type other than DWORD, or a size other than 4 leaves registration
    // on.
    if (!data || type != platform::kRegDword || data->size() != 4)
        return true;
    // Any non-zero byte means on, so the test does not depend on byte order.
    return (*data)[0] != 0 || (*data)[1] != 0 || (*data)[2] != 0 || (*data)[3] != 0;
}

void registerAtStart(std::ostream& log, const NssOptions& options) {
    try {
        if (!nssRegisterAtStartEnabled())
            return;
        for (const auto& result : nssRegister(options)) {
            if (result.state == NssState::Failed && options.stop && options.stop->load())
                continue; // cut short as the program ends: no failure to report
            // Results that are unchanged and neither Failed nor Conflict are not logged.
            if (result.changed || result.state == NssState::Failed || result.state == NssState::Conflict)
                log << "NSS: " << describe(result) << "\n";
        }
        log.flush();
    } catch (const std::exception& e) {
        log << "NSS: registration stopped: " << e.what() << "\n";
    } catch (...) {
        log << "NSS: registration stopped\n";
    }
}

// stop_ is declared before thread_, so the flag exists before the thread starts in this
// initialiser; the options are moved into the lambda.
NssRegistrationAtStart::NssRegistrationAtStart(std::optional<NssOptions> options)
    : thread_([this, options = std::move(options)]() mutable {
          // Finding the module looks at the file system: on this thread too, not the caller's.
          NssOptions o = options ? std::move(*options) : defaultNssOptions();
          // Any stop pointer in the given options is replaced by this object's own flag.
          o.stop = &stop_;
          registerAtStart(std::cerr, o);
      }) {}

NssRegistrationAtStart::~NssRegistrationAtStart() {
    // Setting the flag before the join ends the running modutil and the walk, so the join does not
    // wait for every database.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

std::vector<NssModuleEntry> parseRawList(std::string_view text) {
    std::vector<NssModuleEntry> entries;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        NssModuleEntry entry;
        bool any = false;
        std::size_t i = 0;
        while (i < line.size()) {
            // Blanks between pairs are skipped, and when no further '=' follows, the rest of the
            // line is ignored.
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
                ++i;
            const auto eq = line.find('=', i);
            if (eq == std::string_view::npos)
                break;
            const std::string_view key = line.substr(i, eq - i);
            i = eq + 1;
            std::string value;
            // A value is quoted ("…", '…', (…), […], {…}, <…>) with '\' escaping, or runs to a blank.
            const std::string_view openers = "\"'([{<", closers = "\"')]}>";
            const auto quote = i < line.size() ? openers.find(line[i]) : std::string_view::npos;
            if (quote != std::string_view::npos) {
                const char closer = closers[quote];
                // A backslash takes the next character as it is, so "a\"b" gives a"b. Without a
                // closer the value runs to the end of the line, and the ++i that follows steps
                // past the closer.
                for (++i; i < line.size() && line[i] != closer; ++i) {
                    if (line[i] == '\\' && i + 1 < line.size())
                        ++i;
                    value += line[i];
                }
                ++i;
            } else {
                while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                    value += line[i++];
            }
            // Keys other than name and library are read and dropped; a line is kept when it had
            // either one, so 'library=x name="A B"' fills both fields.
            if (key == "name") {
                entry.name = value;
                any = true;
            } else if (key == "library") {
                entry.library = value;
                any = true;
            }
        }
        if (any)
            entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace cv5::integration
