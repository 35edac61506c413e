// The programs' start without a usable runtime folder: a clear message and status 2, never the silent
// end of a second instance. (Nothing here needs a display: the daemon refuses before it opens one.)
#include "process_spawn.h"
#include "temp_dir.h"
#include "vtoken_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(DaemonStart, AnUnusableRuntimeFolderIsReportedNotTakenForAnotherInstance) {
    cv5test::TempDir dir("cv5-daemon-start");
    const fs::path planted = dir.path() / "planted";
    fs::create_directories(planted / "corvalin-cv5");
    const bool root = ::geteuid() == 0;
    if (root)
        ASSERT_EQ(::chown((planted / "corvalin-cv5").c_str(), 65534, 65534), 0);
    const fs::path tooLong = dir.path() / std::string(90, 'r');
    fs::create_directories(tooLong);
    ::chmod(tooLong.c_str(), 0700);
    struct Case {
        const char* name;
        fs::path runtime;
        const char* says;
    };
    std::vector<Case> cases = {{"socket path too long", tooLong, "does not fit"}};
    if (root)
        cases.push_back({"folder of another user", planted, "cannot be used"});
    for (const Case& c : cases) {
        for (const char* program : {"CV5_voruv", "certmoor"}) {
            for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-t"}}) {
                SCOPED_TRACE(std::string(c.name) + ": " + program + (args.empty() ? "" : " -t"));
                const auto r = cv5test::runProgram(cv5test::binPath(program), args,
                                                   {{"XDG_RUNTIME_DIR", c.runtime.string()},
                                                    {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                                    {"CV5_ROOT", (dir.path() / "root").string()},
                                                    {"DISPLAY", ""},
                                                    {"QT_QPA_PLATFORM", "offscreen"}});
                if (c.runtime == tooLong && !args.empty()) {
                    // "-t" only sends: the lock has no length limit, nobody listens, nothing to refuse.
                    EXPECT_EQ(r.exitCode, 0) << r.output;
                    continue;
                }
                EXPECT_EQ(r.exitCode, 2) << r.output;
                EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
                EXPECT_NE(r.output.find(program), std::string::npos) << r.output;
            }
        }
    }
}

} // namespace
