/*
 * Converts between a command-line string and its tokens and turns tokens into switches;
 * joinCommandLine quotes non-empty arguments that contain blanks so the tokeniser splits them back
 * at the same places.
 */
#include "daemon/app/command_line.h"

namespace cv5::daemon {

namespace {
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}
} // namespace

std::vector<std::string> tokenizeCommandLine(std::string_view line) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        if (i >= line.size())
            break;
        // E.g. a "b c" "  " d gives a, b c and d; a quote with no closing quote takes the rest of
        // the line.
        if (line[i] == '"') {
            const std::size_t start = i + 1;
            std::size_t end = line.find('"', start);
            if (end == std::string_view::npos)
                end = line.size();
            const std::string_view token = line.substr(start, end - start);
            bool onlyBlanks = true;
            for (char c : token)
                onlyBlanks = onlyBlanks && isBlank(c);
            // An empty pair of quotes is a token of no blanks: dropped the same way.
            if (!onlyBlanks)
                tokens.emplace_back(token);
            // Steps past the closing quote, or stays at the end when there was none.
            i = end < line.size() ? end + 1 : end;
        } else {
            const std::size_t start = i;
            while (i < line.size() && !isBlank(line[i]))
                ++i;
            tokens.emplace_back(line.substr(start, i - start));
        }
    }
    return tokens;
}

std::string joinCommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty())
            line += ' ';
        if (arg.empty() || arg.find_first_of(" \t") != std::string::npos)
            line += '"' + arg + '"';
        else
            line += arg;
    }
    return line;
}

CommandLine parseCommandLine(const std::vector<std::string>& tokens) {
    CommandLine cl;
    if (tokens.empty())
        return cl;
    // Index 0 is the program and is skipped; any unknown token rejects the whole line, and a
    // repeated switch just sets its flag again.
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (t == "-i")
            cl.install = true;
        else if (t == "-u")
            cl.uninstall = true;
        else if (t == "-t")
            cl.terminate = true;
        else if (t == "-s")
            cl.silent = true;
        else if (t == "-r")
            cl.refresh = true;
        else
            return CommandLine{};
    }
    // -i together with -u, or -r together with -t, is rejected the same way as an unknown token.
    if ((cl.install && cl.uninstall) || (cl.refresh && cl.terminate))
        return CommandLine{};
    cl.accepted = true;
    return cl;
}

} // namespace cv5::daemon
