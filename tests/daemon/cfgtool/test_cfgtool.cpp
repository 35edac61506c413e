/*
 * Tests the cv5cfg tool in two ways: in process, by calling runCfgTool with string streams, and as
 * a separate program. cfg() and runProgram() both gather the exit code and output into a ToolRun.
 * Each test builds its own ConfigEnv, so the settings file lives in a private install folder. The
 * tests check that write, show and values round-trip. They also check that show reports each kind
 * of broken file, that write refuses bad text and replaces the file whole, and which exit codes
 * usage errors give.
 */
#include "daemon/cfgtool/cfgtool.h"
#include "daemon/config/settings_file.h"

#include "config_env.h"
#include "openssl_cli.h"
#include "process_spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using cv5::daemon::runCfgTool;
using cv5test::ConfigEnv;

namespace {

// rc starts at -1, so a run that never sets it reads as a failure. runProgram relies on this when
// spawning fails.
struct ToolRun {
    int rc = -1;
    std::string out;
    std::string err;
};

// Runs the tool in this process with input as its standard input. The empty default means a
// command that reads input sees end-of-file at once.
ToolRun cfg(std::vector<std::string> args, const std::string& input = {}) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    ToolRun r;
    r.rc = runCfgTool(args, in, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// The text uses CR LF line ends and non-ASCII bytes, so the round trip covers both the line
// endings and the character conversion.
const std::string kText = "[Others]\r\nshow_voruv_logo=0\r\nexec_mgr_name=Gr\xC3\xBC\xC3\x9F\x65.exe\r\n"
                          "[PIN]\r\nlang_id=1031\r\n";

TEST(CfgTool, WriteShowAndValuesRoundTrip) {
    ConfigEnv env;
    const std::string file = (env.install() / "cv5cfg.ini").string();
    const ToolRun w = cfg({"write", file}, kText);
    ASSERT_EQ(w.rc, 0) << w.err;
    // The enciphered file must come in whole 8-byte blocks, the block size of the DES cipher that
    // the openssl helper uses.
    EXPECT_EQ(std::filesystem::file_size(file) % 8, 0u);
    // The file holds the text in Windows-1252.
    const auto plain = cv5::daemon::readSettingsFile(file, cv5::daemon::builtinSettingsKey());
    // The file is deciphered here through the settings library rather than through the tool's own
    // show command.
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.text.toUtf8().toStdString(), kText);

    const ToolRun s = cfg({"show", file});
    EXPECT_EQ(s.rc, 0) << s.err;
    EXPECT_EQ(s.out, kText);

    // values prints one "key = value" line per setting, and 0 is shown as "off".
    const ToolRun v = cfg({"values", file});
    EXPECT_EQ(v.rc, 0) << v.err;
    EXPECT_NE(v.out.find("show_voruv_logo = off\n"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("exec_mgr_name = Gr\xC3\xBC\xC3\x9F\x65.exe\n"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("show_msg = off\n"), std::string::npos) << v.out; // missing in a present section
}

// name labels the trace, bytes become the file's content, and message must appear in the error
// output.
struct BadShow {
    const char* name;
    std::string bytes;
    const char* message;
};

TEST(CfgTool, ShowExplainsWhatIsWrong) {
    ConfigEnv env;
    const std::string file = (env.install() / "cv5cfg.ini").string();
    // A block whose last deciphered byte is 0, enciphered by the openssl program.
    const auto plainFile = env.path() / "plain.bin";
    // The explicit length 8 keeps the trailing NUL: "[PIN]" (5) + CR LF (2) + NUL (1) makes
    // exactly one block. Without the count the string would stop at the NUL and be 7 bytes long.
    ConfigEnv::writeFile(plainFile, std::string("[PIN]\r\n\0", 8));
    // With -nopad, openssl adds no padding block, so the tool deciphers only this one block. If
    // openssl is missing, the helper records a failure and returns -1.
    ASSERT_EQ(cv5test::opensslDesEde(true, plainFile, file, cv5::daemon::builtinSettingsKey()), 0);
    const std::string badPadding = ConfigEnv::readFile(file);
    // 13 bytes is not a whole number of blocks. 20488 is 20480 plus one block, which is just over
    // the limit that the message names.
    const BadShow cases[] = {
        {"wrong length", std::string(13, 'x'), "not a multiple of 8"},
        {"empty", "", "empty"},
        {"too large", std::string(20488, 'x'), "only its first 20480 bytes"},
        {"bad padding", badPadding, "padding"},
    };
    for (const BadShow& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigEnv::writeFile(file, c.bytes);
        const ToolRun r = cfg({"show", file});
        // Every broken file gives exit code 1 and nothing on standard output.
        EXPECT_EQ(r.rc, 1);
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // A missing file and a directory are both reported as unreadable.
    for (const auto& unreadable : {env.path() / "none.ini", env.install()}) {
        const ToolRun r = cfg({"show", unreadable.string()});
        EXPECT_EQ(r.rc, 1);
        EXPECT_NE(r.err.find("cannot be read"), std::string::npos) << r.err;
    }
}

TEST(CfgTool, WriteRefusesBadTextAndKeepsTheOldFile) {
    ConfigEnv env;
    const std::string file = (env.install() / "cv5cfg.ini").string();
    ASSERT_EQ(cfg({"write", file}, kText).rc, 0);
    ::chmod(file.c_str(), 0600);
    const std::string before = ConfigEnv::readFile(file);
    struct Case {
        const char* name;
        std::string input;
        const char* message;
    };
    // Line numbers count from 1. The "too long" text is 7 + 20480 bytes, more than the 20480 that
    // fit. The Windows-1252 case expects the message to name the character that has no form in
    // that code page.
    const Case cases[] = {
        {"duplicate key", "[PIN]\r\nlang_id=1\r\nlang_id=2\r\n", "line 3: duplicate key"},
        {"header without ]", "[PIN\r\n", "line 1: section header"},
        {"not Windows-1252", "[PIN]\r\nx=\xE4\xB8\xAD\r\n", "U+4e2d"},
        {"not UTF-8", "[PIN]\r\nx=\xFF\r\n", "not UTF-8"},
        {"too long", "[s]\r\nk=" + std::string(20480, 'x'), "does not fit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = cfg({"write", file}, c.input);
        EXPECT_EQ(r.rc, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Every refused write must leave the file byte for byte as it was.
        EXPECT_EQ(ConfigEnv::readFile(file), before);
    }
    // A good write replaces the file whole, keeps its mode and leaves no temporary file behind.
    ASSERT_EQ(cfg({"write", file}, "[PIN]\r\n").rc, 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Exactly one entry in the install folder means no temporary file was left beside cv5cfg.ini.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(env.install()))
        ++entries;
    EXPECT_EQ(entries, 1u);

    // A writer killed before its rename left its temporary: the next write removes it, and only it.
    const auto stale = env.install() / ".cv5cfg.ini.Ab12Cd";
    const auto other = env.install() / ".other.ini.Ab12Cd";
    ConfigEnv::writeFile(stale, "half a file");
    ConfigEnv::writeFile(other, "not ours");
    ASSERT_EQ(cfg({"write", file}, "[PIN]\r\n").rc, 0);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(other));

    // The parent folder does not exist, so the write fails at creating its temporary file.
    const ToolRun noFolder = cfg({"write", (env.path() / "missing" / "cv5cfg.ini").string()}, "[PIN]\r\n");
    EXPECT_EQ(noFolder.rc, 1);
    EXPECT_NE(noFolder.err.find("temporary file"), std::string::npos) << noFolder.err;
}

TEST(CfgTool, Usage) {
    // A usage error gives 2: no arguments, a command with no file, or an unknown command. --help
    // gives 0 and prints to standard output.
    EXPECT_EQ(cfg({}).rc, 2);
    EXPECT_EQ(cfg({"show"}).rc, 2);
    EXPECT_EQ(cfg({"encrypt", "file"}).rc, 2);
    const ToolRun help = cfg({"--help"});
    EXPECT_EQ(help.rc, 0);
    EXPECT_NE(help.out.find("cv5cfg write FILE"), std::string::npos);
}

// Runs a program built beside the tests with input on its standard input; its exit code and output.
ToolRun runProgram(const std::string& name, const std::vector<std::string>& args, const std::string& input,
                   const std::map<std::string, std::string>& env) {
    // Input and output go through files in a temporary folder rather than pipes, so a full pipe
    // cannot block the child while the parent waits. The output is read after the child exits.
    cv5test::TempDir io("cv5-cfgtool-io");
    const auto inFile = io.path() / "in";
    const auto outFile = io.path() / "out";
    ConfigEnv::writeFile(inFile, input);
    // The parent closes its copies right after the spawn. O_CLOEXEC keeps these descriptors out of
    // any other program started later.
    const int inFd = ::open(inFile.c_str(), O_RDONLY | O_CLOEXEC);
    const int outFd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ToolRun r;
    const pid_t pid =
        cv5test::spawnProcess(cv5test::binPath(name), args, cv5test::environmentWith(env), inFd, outFd);
    ::close(inFd);
    ::close(outFd);
    // If the spawn fails, rc stays -1 and out stays empty. Standard error is never captured, so
    // err is always empty.
    if (pid < 0)
        return r;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal counts as -1.
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ConfigEnv::readFile(outFile);
    return r;
}

TEST(CfgTool, ProgramsShareTheFile) {
    ConfigEnv env;
    env.createProductKey();
    // ConfigEnv's constructor has just set CV5_ROOT, so getenv is non-null here. The child gets
    // the same private root.
    const std::map<std::string, std::string> vars = {{"CV5_ROOT", std::getenv("CV5_ROOT")}, {"LANG", "C"}};
    const std::string file = (env.install() / "cv5cfg.ini").string();
    ASSERT_EQ(runProgram("cv5cfg", {"write", file}, kText, vars).rc, 0);
    const ToolRun shown = runProgram("cv5cfg", {"show", file}, {}, vars);
    EXPECT_EQ(shown.rc, 0);
    EXPECT_EQ(shown.out, kText);

    // The daemon programs read the same file: the end-to-end tests write it with cv5cfg and see the
    // icon that only its show_always=1 puts into the tray (tests/e2e).
}

} // namespace
