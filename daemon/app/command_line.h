#pragma once
// The daemon's command line: tokens and switches.

#include <string>
#include <string_view>
#include <vector>

namespace cv5::daemon {

// Splits a command line as the daemon reads it: blanks and tabs separate tokens; a double quote starts
// a token that runs to the next double quote (or to the end); a quoted token of only blanks and tabs is
// dropped.
std::vector<std::string> tokenizeCommandLine(std::string_view line);

// Joins argv back into one command line the tokeniser gives back unchanged (arguments with blanks or
// tabs are quoted).
std::string joinCommandLine(const std::vector<std::string>& argv);

struct CommandLine {
    bool accepted = false;  // false: end at once, silently
    bool install = false;   // "-i"
    bool uninstall = false; // "-u"
    bool terminate = false; // "-t"
    bool silent = false;    // "-s"
    bool refresh = false;   // "-r"
};

// Checks every token after the first (the program).
CommandLine parseCommandLine(const std::vector<std::string>& tokens);

} // namespace cv5::daemon
