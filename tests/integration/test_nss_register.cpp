// The token's module in the user's NSS databases: which databases, adding and removing only our own entry,
// and the two ways in (the Certificate Register's start and cv5cfg), against NSS's real modutil.
#include "integration/module_path.h"
#include "integration/nss_register.h"

#include "client_environment.h"
#include "process_spawn.h"
#include "scoped_locations.h"
#include "vtoken_fixture.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace cv5test {
namespace {

namespace fs = std::filesystem;
using namespace cv5::integration;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, which the
// polling loops below rely on while a file does not exist yet.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The shell's "command -v" exits non-zero when modutil is not on PATH, so the exit code alone
// answers.
bool haveModutil() {
    return runProgram("/bin/sh", {"-c", "command -v modutil"}).exitCode == 0;
}

// Another PKCS#11 module, as a user's database may hold one.
constexpr const char* kOtherModule = "/usr/lib/softhsm/libsofthsm2.so";

// Each case feeds one profiles.ini text to parseProfilesIni with the same base folder and expects
// the name and folder pairs in file order; relative paths are joined to base, absolute ones are
// kept.
TEST(NssProfiles, ProfilesIniNamesTheProfileFolders) {
    const fs::path base = "/home/u/.mozilla/firefox";
    struct Case {
        const char* what;
        const char* ini;
        std::vector<std::pair<std::string, fs::path>> expected;
    };
    // In the fourth case "x" and "./x" name one folder, so only the first section is kept, named
    // by its path "x" because it has no Name; the malformed text of the last case must give an
    // empty list rather than an error.
    const Case cases[] = {
        {"relative by default and by IsRelative=1",
         "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nPath=abcd.default\n\n"
         "[Profile1]\nName=work\nIsRelative=1\nPath=Profiles/efgh.work\n",
         {{"default", base / "abcd.default"}, {"work", base / "Profiles/efgh.work"}}},
        {"absolute with IsRelative=0, CRLF lines, keys in any case",
         "[Profile0]\r\nname=elsewhere\r\nISRELATIVE=0\r\npath=/data/ff\r\n",
         {{"elsewhere", "/data/ff"}}},
        {"[Install…] names a default, not a profile; a section without Path is skipped",
         "[Install4F96D1932A9F858E]\nDefault=abcd.default\nLocked=1\n\n[Profile0]\nName=nopath\n\n"
         "[Profile1]\nName=p\nPath=abcd.default\n",
         {{"p", base / "abcd.default"}}},
        {"a folder listed twice is used once; a profile without a name goes by its path",
         "[Profile0]\nPath=x\n[Profile1]\nName=again\nPath=./x\n",
         {{"x", base / "x"}}},
        {"nothing usable", "garbage\n[Profile0\nPath\n", {}},
    };
    // The case's description labels any mismatch, so a failing case can be told apart from the
    // others.
    for (const auto& c : cases)
        EXPECT_EQ(parseProfilesIni(c.ini, base), c.expected) << c.what;
}

// Three module lines with a blank line between them: quoted values may hold spaces, "#" and
// backslash-escaped quotes, and an unquoted value ends at the next space.
TEST(NssProfiles, RawListEntriesKeepQuotedNamesAndPaths) {
    const std::string text =
        "library= name=\"NSS Internal PKCS #11 Module\" parameters=\"configdir=sql:db flags=readOnly \" "
        "NSS=\"Flags=internal,critical slotParams=(1={slotFlags=[RSA] askpw=any})\"\n\n"
        "library=\"/opt/my lib/libx.so\" name=\"Say \\\"hi\\\"\"\n"
        "library=/usr/lib/liby.so name=Plain\n";
    // The blank line must not produce an entry, so exactly three are expected.
    const auto entries = parseRawList(text);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "NSS Internal PKCS #11 Module");
    // NSS's internal module is listed with an empty library value, and that empty value is kept as
    // it is.
    EXPECT_EQ(entries[0].library, "");
    EXPECT_EQ(entries[1].name, "Say \"hi\"");
    EXPECT_EQ(entries[1].library, "/opt/my lib/libx.so");
    EXPECT_EQ(entries[2].name, "Plain");
    EXPECT_EQ(entries[2].library, "/usr/lib/liby.so");
}

// findModule must give an absolute path to the same file as the module built beside the test
// binaries.
TEST(NssProfiles, TheModuleIsFoundWhereTheProgramsLoadItFrom) {
    // The tests sit beside the module, as the programs do.
    const fs::path found = findModule();
    ASSERT_FALSE(found.empty());
    EXPECT_TRUE(fs::equivalent(found, binPath("libcv5csp11.so"))) << found;
    EXPECT_TRUE(found.is_absolute());
}

// A home folder of its own; modutil (a program from outside) runs with what our module needs.
class NssRegisterTest : public VTokenFixture {
protected:
    // Skips unless both modutil and the SoftHSM library exist, because several tests add that
    // library as a foreign module.
    void SetUp() override {
        VTokenFixture::SetUp();
        if (!haveModutil() || !fs::exists(kOtherModule))
            GTEST_SKIP() << "modutil or SoftHSM (Debian packages libnss3-tools, softhsm2) is not installed";
        home = tempDir().path() / "home";
        fs::create_directories(home);
        // nssRegister and its siblings run modutil from inside this process, so the client
        // environment is put into the process's own environment; each earlier value, or its
        // absence, is kept in saved for TearDown.
        for (const auto& [name, value] : clientEnvironment()) {
            const char* old = std::getenv(name.c_str());
            saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        options.home = home;
        // The canonical path is what the tests compare against the library stored in the
        // databases.
        options.modulePath = fs::canonical(modulePath());
    }
    // Restores each variable SetUp changed, unsetting those that did not exist before, so later
    // tests see the original environment.
    void TearDown() override {
        for (const auto& [name, old] : saved) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        VTokenFixture::TearDown();
    }

    // Prepends "-dbdir sql:<db>" and runs modutil through sh, with "modutil" as $0 and "$@"
    // keeping every argument one word, even with spaces.
    RunResult modutil(const fs::path& db, std::vector<std::string> args) {
        args.insert(args.begin(), {"-dbdir", "sql:" + db.string()});
        return runProgram("/bin/sh", [&] {
            std::vector<std::string> a{"-c", "exec modutil \"$@\"", "modutil"};
            a.insert(a.end(), args.begin(), args.end());
            return a;
        }());
    }
    // "-force" keeps modutil from asking for confirmation, since it runs with no terminal.
    void createDatabase(const fs::path& db) {
        fs::create_directories(db);
        auto r = modutil(db, {"-create", "-force"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    void addModule(const fs::path& db, const std::string& name, const std::string& library) {
        auto r = modutil(db, {"-add", name, "-libfile", library, "-force"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    // The first raw-list entry is NSS's internal module, so dropping it leaves only the modules
    // added to the database; a database holding nothing else gives an empty vector.
    std::vector<NssModuleEntry> modules(const fs::path& db) {
        auto r = modutil(db, {"-rawlist"});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        auto entries = parseRawList(r.output);
        entries.erase(entries.begin()); // NSS's own
        return entries;
    }
    // A Firefox profile "default" and a Thunderbird profile "mail"; with databases when asked.
    fs::path firefoxProfile() const { return home / ".mozilla/firefox/ab12.default"; }
    // The Firefox profile is written with a relative Path and the Thunderbird one with
    // IsRelative=0 and an absolute Path, so both lookups are exercised.
    fs::path thunderbirdProfile() const { return home / ".thunderbird/cd34.mail"; }
    // Profiles always get their folders and profiles.ini; a database is created only for the flags
    // that are true, so a profile can exist without one.
    void makeProfiles(bool firefoxDb, bool thunderbirdDb) {
        fs::create_directories(firefoxProfile());
        fs::create_directories(thunderbirdProfile());
        std::ofstream(home / ".mozilla/firefox/profiles.ini")
            << "[Profile0]\nName=default\nPath=ab12.default\n";
        std::ofstream(home / ".thunderbird/profiles.ini")
            << "[Profile0]\nName=mail\nIsRelative=0\nPath=" << thunderbirdProfile().string() << "\n";
        if (firefoxDb)
            createDatabase(firefoxProfile());
        if (thunderbirdDb)
            createDatabase(thunderbirdProfile());
    }
    // Gives the first result for that kind of database, or nullptr; some callers dereference it
    // directly, so a missing kind crashes the test.
    static const NssResult* find(const std::vector<NssResult>& results, NssDatabaseKind kind) {
        for (const auto& r : results)
            if (r.database.kind == kind)
                return &r;
        return nullptr;
    }
    fs::path shared() const { return home / ".pki/nssdb"; }

    fs::path home;
    NssOptions options;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// With a Firefox database, a Thunderbird profile without one and no shared database yet,
// registration must report three results: shared, Firefox and Thunderbird.
TEST_F(NssRegisterTest, RegistersOnceInEveryDatabaseAndRemovesOnlyItsOwnEntry) {
    // Only the Firefox profile gets a database here.
    makeProfiles(true, false);
    // Someone else's module in the Firefox profile.
    const std::string other = kOtherModule;
    addModule(firefoxProfile(), "Other Token", other);

    auto results = nssRegister(options);
    ASSERT_EQ(results.size(), 3u);
    for (const auto kind : {NssDatabaseKind::Shared, NssDatabaseKind::Firefox}) {
        const NssResult* r = find(results, kind);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->state, NssState::Registered) << describe(*r);
        EXPECT_TRUE(r->changed) << describe(*r);
    }
    // The shared database was made; a profile without one gets none.
    EXPECT_TRUE(fs::exists(shared() / "cert9.db"));
    // The shared database folder that registration creates must be owner-only, 0700.
    EXPECT_EQ(fs::status(shared()).permissions() & fs::perms::all, fs::perms::owner_all);
    // A profile without a database is reported as NoDatabase and none is created for it.
    EXPECT_EQ(find(results, NssDatabaseKind::Thunderbird)->state, NssState::NoDatabase);
    EXPECT_FALSE(fs::exists(thunderbirdProfile() / "cert9.db"));
    EXPECT_FALSE(fs::exists(thunderbirdProfile() / "pkcs11.txt"));

    // The foreign module stays first and ours is appended after it, under our name and with the
    // canonical library path.
    auto firefox = modules(firefoxProfile());
    ASSERT_EQ(firefox.size(), 2u);
    EXPECT_EQ(firefox[0].name, "Other Token");
    EXPECT_EQ(firefox[1].name, kNssModuleName);
    EXPECT_EQ(firefox[1].library, options.modulePath.string());

    // Again: nothing changes, not a byte.
    const std::string before = slurp(firefoxProfile() / "pkcs11.txt");
    results = nssRegister(options);
    for (const auto& r : results)
        EXPECT_FALSE(r.changed) << describe(r);
    EXPECT_EQ(slurp(firefoxProfile() / "pkcs11.txt"), before);
    // Thunderbird is left out because it still has no database; every other database must read
    // "label (nssName): registered".
    for (const auto& r : nssStatus(options)) {
        if (r.database.kind != NssDatabaseKind::Thunderbird) {
            EXPECT_EQ(describe(r), r.database.label() + " (" + r.database.nssName() + "): registered");
        }
    }

    // Unregistering touches only our entry: the foreign module keeps its name and library, and the
    // shared database is left empty but still exists.
    results = nssUnregister(options);
    EXPECT_TRUE(find(results, NssDatabaseKind::Shared)->changed);
    EXPECT_TRUE(find(results, NssDatabaseKind::Firefox)->changed);
    firefox = modules(firefoxProfile());
    ASSERT_EQ(firefox.size(), 1u);
    EXPECT_EQ(firefox[0].name, "Other Token");
    EXPECT_EQ(firefox[0].library, other);
    EXPECT_TRUE(modules(shared()).empty());
    EXPECT_TRUE(fs::exists(shared() / "cert9.db")); // the database itself stays

    // Unregistering when nothing is registered changes nothing and is not a failure.
    for (const auto& r : nssUnregister(options)) {
        EXPECT_FALSE(r.changed) << describe(r);
        EXPECT_NE(r.state, NssState::Failed) << describe(r);
    }
}

// Registration must succeed while another NSS process has the same profile database open.
TEST_F(NssRegisterTest, RegistersWhileAnotherNssProgramHasTheDatabaseOpen) {
    if (runProgram("/bin/sh", {"-c", "command -v tstclnt"}).exitCode != 0)
        GTEST_SKIP() << "tstclnt (Debian package libnss3-tools) is not installed";
    makeProfiles(true, false);
    // A peer that accepts the connection and never answers keeps tstclnt in its handshake, with the
    // profile's database open, as a running browser keeps it.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // With a listen backlog the kernel completes tstclnt's connection without accept, and since
    // nothing ever answers, tstclnt waits in the handshake.
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // tstclnt's standard input, output and error all go to /dev/null.
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t holder = spawnProcess("/bin/sh",
                                      {"-c", "exec tstclnt -h 127.0.0.1 -p \"$0\" -d \"$1\" -o",
                                       std::to_string(ntohs(a.sin_port)), "sql:" + firefoxProfile().string()},
                                      environmentWith({}), devNull, devNull, devNull);
    ::close(devNull);
    ASSERT_GT(holder, 0);
    // Scans the holder's /proc fd links for the profile's cert9.db; the error_code gives false
    // rather than an exception once the process is gone.
    auto holds = [&] {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(holder) + "/fd", ec))
            if (fs::read_symlink(fd.path(), ec) == firefoxProfile() / "cert9.db")
                return true;
        return false;
    };
    // Polls every 50 ms, up to 200 times (about 10 seconds), for tstclnt to open the database.
    for (int i = 0; i < 200 && !holds(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(holds());

    const auto results = nssRegister(options);
    const NssResult* firefox = find(results, NssDatabaseKind::Firefox);
    ASSERT_NE(firefox, nullptr);
    EXPECT_EQ(firefox->state, NssState::Registered) << describe(*firefox);
    EXPECT_TRUE(firefox->changed);
    // The holder must still have the database open afterwards, so registration did not end or
    // disturb it.
    EXPECT_TRUE(holds()); // the other program was left alone
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(listener);
}

// Entries that share only our name or only our library belong to others: register, unregister and
// status must each report the matching state, with the foreign library or name as detail, and
// change nothing.
TEST_F(NssRegisterTest, EntriesOfOthersAreLeftAsTheyAre) {
    const std::string fake = kOtherModule;
    struct Case {
        const char* what;
        std::string name, library;
        NssState state;
        std::string detail;
    };
    const Case cases[] = {
        {"our name on another library", std::string(kNssModuleName), fake, NssState::Conflict, fake},
        {"our library under another name", "My Token", options.modulePath.string(), NssState::OtherName,
         "My Token"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh shared database holding just that one entry.
        fs::remove_all(shared());
        createDatabase(shared());
        addModule(shared(), c.name, c.library);
        const std::string before = slurp(shared() / "pkcs11.txt");
        // All three operations run against the same entry, and after them pkcs11.txt must match
        // byte for byte.
        for (const auto& results : {nssRegister(options), nssUnregister(options), nssStatus(options)}) {
            ASSERT_EQ(results.size(), 1u) << c.what;
            EXPECT_EQ(results[0].state, c.state) << c.what << ": " << describe(results[0]);
            EXPECT_EQ(results[0].detail, c.detail) << c.what;
            EXPECT_FALSE(results[0].changed) << c.what;
        }
        EXPECT_EQ(slurp(shared() / "pkcs11.txt"), before) << c.what;
        EXPECT_NE(describe(nssStatus(options)[0]).find("left as it is"), std::string::npos) << c.what;
    }
}

// Each options copy lacks one thing, a modutil program, the module path or the home folder, and
// must give a single Failed result whose text names the reason.
TEST_F(NssRegisterTest, FailuresAreReportedWithTheirReason) {
    NssOptions noTool = options;
    noTool.modutil = (tempDir().path() / "no-such-modutil").string();
    NssOptions noModule = options;
    noModule.modulePath.clear();
    NssOptions noHome = options;
    noHome.home.clear();
    struct Case {
        const char* what;
        const NssOptions* options;
        const char* reason;
    };
    const Case cases[] = {
        {"modutil missing", &noTool, "libnss3-tools"},
        {"module missing", &noModule, "libcv5csp11.so was not found"},
        {"no home folder", &noHome, "failed: no home folder"},
    };
    // A shared database exists, so the failures come from the missing piece and not from a missing
    // database.
    createDatabase(shared());
    for (const auto& c : cases) {
        const auto results = nssRegister(*c.options);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].state, NssState::Failed) << c.what;
        EXPECT_NE(describe(results[0]).find(c.reason), std::string::npos) << describe(results[0]);
    }
    // A module modutil cannot load is refused by NSS and nothing is left behind.
    NssOptions broken = options;
    // A file that is not a library passes the existence check, so NSS's own refusal is what gets
    // reported, and the database must be left without an entry.
    const fs::path notAModule = tempDir().path() / "libbroken.so";
    std::ofstream(notAModule) << "not a library";
    broken.modulePath = notAModule;
    const auto results = nssRegister(broken);
    EXPECT_EQ(results[0].state, NssState::Failed);
    EXPECT_NE(results[0].detail.find("Failed to add module"), std::string::npos) << results[0].detail;
    EXPECT_TRUE(modules(shared()).empty());
}

// The program's end does not wait out a stuck modutil: the run is ended and no other database is visited.
TEST_F(NssRegisterTest, TheProgramsEndStopsAStuckRegistration) {
    // The stuck script appends its shell's PID to a file and then execs sleep, so the recorded PID
    // is that of the sleeping process.
    const fs::path starts = tempDir().path() / "modutil-starts";
    const fs::path stuck = tempDir().path() / "stuck-modutil";
    std::ofstream(stuck) << "#!/bin/sh\necho $$ >> '" << starts.string() << "'\nexec sleep 60\n";
    fs::permissions(stuck, fs::perms::owner_all);
    createDatabase(shared());
    fs::create_directories(home / ".mozilla/firefox/p.default");
    std::ofstream(home / ".mozilla/firefox/profiles.ini") << "[Profile0]\nName=p\nPath=p.default\n";
    createDatabase(home / ".mozilla/firefox/p.default");
    NssOptions slow = options;
    slow.modutil = stuck.string();
    pid_t pid = 0;
    {
        // Destroying the registration object at the end of this block must end and reap the stuck
        // modutil.
        NssRegistrationAtStart registration(slow);
        // Polls every 10 ms, up to 1000 times; until the script has written, the file reads empty,
        // extraction fails and pid stays 0.
        for (int i = 0; i < 1000 && pid == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::istringstream(slurp(starts)) >> pid;
        }
        ASSERT_GT(pid, 0) << "the stuck modutil never started";
    }
    // Signal 0 only tests whether the process exists; ESRCH means it was killed and reaped.
    EXPECT_EQ(::kill(pid, 0), -1); // ended and reaped before the destructor returned
    EXPECT_EQ(errno, ESRCH);
    // Counting the PIDs recorded in the file counts modutil starts; exactly one means the second
    // database was never visited.
    std::istringstream lines(slurp(starts));
    EXPECT_EQ(std::distance(std::istream_iterator<std::string>(lines), std::istream_iterator<std::string>()),
              1);
}

TEST_F(NssRegisterTest, TheRegistrySettingTurnsTheStartsRegistrationOff) {
    ScopedLocations locations(tempDir().path() / "machine");
    const fs::path reg = tempDir().path() / "machine/root/etc/corvalin-cv5/HKLM.reg";
    // registerAtStart takes no options, so HOME is pointed at the test's home for it and restored
    // at the end.
    const char* savedHome = std::getenv("HOME");
    const std::string oldHome = savedHome ? savedHome : "";
    ::setenv("HOME", home.c_str(), 1);
    struct Case {
        const char* value; // nullptr: no value at all
        bool registers;
    };
    // A dword of 0 turns registration at start off, 1 turns it on, and a missing value also means
    // on.
    const Case cases[] = {{"dword:00000000", false}, {"dword:00000001", true}, {nullptr, true}};
    for (const auto& c : cases) {
        // Removing .pki makes each case start without a shared database, so the outcome depends
        // only on that case's setting.
        fs::remove_all(home / ".pki");
        std::ofstream(reg) << "Windows Registry Editor Version 5.00\n\n"
                           << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillant\\Corvalin CV5]\n"
                           << (c.value ? std::string("\"NssRegister\"=") + c.value + "\n" : "");
        EXPECT_EQ(nssRegisterAtStartEnabled(), c.registers) << (c.value ? c.value : "none");
        std::ostringstream log;
        registerAtStart(log);
        if (c.registers) {
            EXPECT_NE(log.str().find("NSS: shared database"), std::string::npos) << log.str();
            EXPECT_NE(log.str().find("registered now"), std::string::npos) << log.str();
            ASSERT_EQ(modules(shared()).size(), 1u);
        } else {
            // When switched off, the start logs nothing and creates no shared database.
            EXPECT_EQ(log.str(), "");
            EXPECT_FALSE(fs::exists(home / ".pki"));
        }
    }
    if (savedHome)
        ::setenv("HOME", oldHome.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST_F(NssRegisterTest, Cv5cfgRegistersShowsAndUnregisters) {
    makeProfiles(true, true);
    // Every run gets HOME set to the test's home, so cv5cfg looks only at the test's own
    // databases.
    auto cfg = [&](std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        env["HOME"] = home.string();
        return runProgram(binPath("cv5cfg"), args, env);
    };
    struct Step {
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> expected;
    };
    const std::string module = options.modulePath.string();
    // The steps run in order and depend on each other: status before registering, register, status
    // again, unregister, then bad argument lists that must exit with 2 and print usage.
    const Step steps[] = {
        {{"nss", "status"},
         0,
         {"module: " + module, "start: on", "shared database (sql:" + shared().string() + "): no database",
          "Firefox profile \"default\" (sql:" + firefoxProfile().string() + "): not registered",
          "Thunderbird profile \"mail\""}},
        {{"nss", "register"}, 0, {"shared database", "registered now", "Thunderbird profile \"mail\""}},
        {{"nss", "status"},
         0,
         {"Firefox profile \"default\" (sql:" + firefoxProfile().string() + "): registered"}},
        {{"nss", "unregister"}, 0, {"removed now"}},
        {{"nss"}, 2, {"usage: cv5cfg nss register|unregister|status"}},
        {{"nss", "bogus"}, 2, {"usage: cv5cfg nss"}},
        {{"nss", "status", "extra"}, 2, {"usage: cv5cfg nss"}},
    };
    for (const auto& s : steps) {
        const auto r = cfg(s.args);
        // The last argument labels which step failed.
        EXPECT_EQ(r.exitCode, s.exitCode) << s.args.back() << "\n" << r.output;
        for (const auto& e : s.expected)
            EXPECT_NE(r.output.find(e), std::string::npos) << s.args.back() << ": " << e << "\n" << r.output;
    }
    // After the unregister step the Firefox profile must hold no module of ours.
    EXPECT_TRUE(modules(firefoxProfile()).empty());
    // Without modutil: each database says why, and the exit code tells.
    const auto r = cfg({"nss", "register"}, {{"PATH", "/nonexistent"}});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("failed: cannot start modutil"), std::string::npos) << r.output;
}

} // namespace
} // namespace cv5test
