#include "daemon/app/command_line.h"

#include <gtest/gtest.h>

using cv5::daemon::CommandLine;
using cv5::daemon::joinCommandLine;
using cv5::daemon::parseCommandLine;
using cv5::daemon::tokenizeCommandLine;

namespace {

using Tokens = std::vector<std::string>;

TEST(DaemonCommandLine, Tokenizer) {
    struct Case {
        const char* line;
        Tokens tokens;
    };
    const Case cases[] = {
        {"", {}},
        {" \t ", {}},
        {"prog", {"prog"}},
        {"  prog\t-s  -r ", {"prog", "-s", "-r"}},
        {"\"/opt/Corvalin CV5/CV5_voruv\" -s", {"/opt/Corvalin CV5/CV5_voruv", "-s"}},
        // Without its closing quote the token runs to the end.
        {"prog \"-s -r", {"prog", "-s -r"}},
        // A quoted token of blanks and tabs (or of nothing) is dropped.
        {"prog \" \t \" -s", {"prog", "-s"}},
        {"prog \"\" -s", {"prog", "-s"}},
        // A quote closes the token; the next starts after it, even without a blank.
        {"\"prog\"-s", {"prog", "-s"}},
        // A quote inside an unquoted token is an ordinary character.
        {"prog a\"b", {"prog", "a\"b"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tokenizeCommandLine(c.line), c.tokens) << "line: [" << c.line << "]";
}

TEST(DaemonCommandLine, JoinedArgvTokenisesBack) {
    const Tokens argv = {"/opt/Corvalin CV5/CV5_voruv", "-s", "a\tb"};
    EXPECT_EQ(tokenizeCommandLine(joinCommandLine(argv)), argv);
    // An argument of blanks disappears, as a quoted blank token does on the real command line.
    EXPECT_EQ(tokenizeCommandLine(joinCommandLine({"prog", "  ", "-t"})), (Tokens{"prog", "-t"}));
}

TEST(DaemonCommandLine, Switches) {
    struct Case {
        Tokens tokens;
        bool accepted;
        bool i, u, t, s, r;
    };
    const Case cases[] = {
        {{"prog"}, true, false, false, false, false, false},
        {{"prog", "-i"}, true, true, false, false, false, false},
        {{"prog", "-u"}, true, false, true, false, false, false},
        {{"prog", "-t"}, true, false, false, true, false, false},
        {{"prog", "-s"}, true, false, false, false, true, false},
        {{"prog", "-r"}, true, false, false, false, false, true},
        {{"prog", "-s", "-t", "-s"}, true, false, false, true, true, false},
        {{"prog", "-i", "-s"}, true, true, false, false, true, false},
        // Rejected: nothing starts and nothing is shown.
        {{"prog", "-i", "-u"}, false, false, false, false, false, false},
        {{"prog", "-r", "-t"}, false, false, false, false, false, false},
        {{"prog", "-x"}, false, false, false, false, false, false},
        {{"prog", "-S"}, false, false, false, false, false, false}, // case-sensitive
        {{"prog", "-s", "--s"}, false, false, false, false, false, false},
        {{"prog", "/s"}, false, false, false, false, false, false},
        {{}, false, false, false, false, false, false}, // empty command line
    };
    for (const Case& c : cases) {
        const CommandLine cl = parseCommandLine(c.tokens);
        std::string line;
        for (const auto& t : c.tokens)
            line += t + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(cl.accepted, c.accepted);
        EXPECT_EQ(cl.install, c.i);
        EXPECT_EQ(cl.uninstall, c.u);
        EXPECT_EQ(cl.terminate, c.t);
        EXPECT_EQ(cl.silent, c.s);
        EXPECT_EQ(cl.refresh, c.r);
    }
}

TEST(DaemonCommandLine, QuotedProgramPathKeepsSwitches) {
    const CommandLine cl =
        parseCommandLine(tokenizeCommandLine("\"C:\\Program Files\\CV5\\CV5_voruv.exe\" -s"));
    EXPECT_TRUE(cl.accepted);
    EXPECT_TRUE(cl.silent);
}

} // namespace
