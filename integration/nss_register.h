#pragma once
// The token's module in the user's NSS databases, through NSS's own tool modutil (so the databases are
// changed by NSS itself, also while a browser has them open). Only a module with our name and our
// library is ever added or removed; every other module is left as it is.

#include "integration/nss_databases.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cv5::integration {

// The name the module carries in the databases.
inline constexpr std::string_view kNssModuleName = "Corvalin CV5";
// DWORD below the product key: 0 turns the registration at the Certificate Register's start off.
inline constexpr std::string_view kNssRegisterValue = "NssRegister";

struct NssOptions {
    std::filesystem::path home;       // the user's home folder
    std::filesystem::path modulePath; // the library registered; empty: it was not found
    std::string modutil = "modutil";
    std::chrono::milliseconds timeout{20000}; // for each run of modutil
    // When it becomes true, the running modutil is ended and no further database is visited.
    const std::atomic<bool>* stop = nullptr;
};

// $HOME (else the account's home folder) and the module found from the running program.
NssOptions defaultNssOptions();

enum class NssState {
    Registered, // our name with our library
    OtherName,  // our library under another name: someone else's entry, left alone
    Conflict,   // our name with another library: left alone
    NotRegistered,
    NoDatabase, // a profile folder without a database: never created there
    Failed,
};

struct NssResult {
    NssDatabase database;
    NssState state = NssState::Failed;
    bool changed = false; // this call added or removed our module
    std::string detail;   // the other library or name, or why it failed
};

// One line: "<label> (sql:<dir>): <state>[: detail]".
std::string describe(const NssResult& result);

std::vector<NssResult> nssStatus(const NssOptions& options);
// Adds the module where it is missing. The shared database is created when it does not exist yet; the
// profiles' databases are used only when they exist.
std::vector<NssResult> nssRegister(const NssOptions& options);
// Removes the module where it has our name and our library.
std::vector<NssResult> nssUnregister(const NssOptions& options);

// The registry setting (default on).
bool nssRegisterAtStartEnabled();

// What the Certificate Register does at start: registers when the setting allows, and writes a line to
// log for each change and each failure. Never throws. stop as in NssOptions.
void registerAtStart(std::ostream& log, const NssOptions& options = defaultNssOptions());

// registerAtStart on a thread of its own, logging to standard error, so a slow or stuck modutil never
// holds up a program's start. The destructor ends a modutil still running and waits for the thread, so
// the program's end is not held up either.
class NssRegistrationAtStart {
public:
    explicit NssRegistrationAtStart(std::optional<NssOptions> options = std::nullopt);
    ~NssRegistrationAtStart();
    NssRegistrationAtStart(const NssRegistrationAtStart&) = delete;
    NssRegistrationAtStart& operator=(const NssRegistrationAtStart&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One entry of "modutil -rawlist" output.
struct NssModuleEntry {
    std::string name;
    std::string library;
};
std::vector<NssModuleEntry> parseRawList(std::string_view text);

} // namespace cv5::integration
