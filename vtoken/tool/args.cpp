/*
 * Parses the words after the command into a map from each option name to every value it was given,
 * then answers lookups on that map. The constructor walks the words once and rejects anything not
 * in the caller's option sets. get, required and number insist that an option appeared at most
 * once, while all returns every value of a repeatable option. Every problem is thrown as a
 * UsageError.
 */
#include "vtoken/tool/args.h"

#include <cerrno>
#include <cstdlib>

namespace cv5::vtoken::tool {

Args::Args(const std::vector<std::string>& words, const std::set<std::string>& valued,
           const std::set<std::string>& flags) {
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // rfind at position 0 is a starts-with test. The split below happens at the first '=', so
        // "--attr=0x1=ab" gives the name "attr" and the value "0x1=ab".
        if (w.rfind("--", 0) != 0)
            throw UsageError{"unexpected argument '" + w + "'"};
        std::string name = w.substr(2);
        std::optional<std::string> inlineValue;
        if (auto eq = name.find('='); eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (flags.count(name)) {
            if (inlineValue)
                throw UsageError{"option --" + name + " takes no value"};
            // A flag records an empty string, so has() sees it and a repeated flag makes get()
            // throw.
            values_[name].push_back("");
        } else if (valued.count(name)) {
            if (inlineValue) {
                values_[name].push_back(*inlineValue);
            } else {
                if (i + 1 >= words.size())
                    throw UsageError{"option --" + name + " needs a value"};
                // Without '=', the next word is taken as the value even if it starts with "--", so
                // "--label --slot" gives the label "--slot".
                values_[name].push_back(words[++i]);
            }
        } else {
            throw UsageError{"unknown option --" + name};
        }
    }
}

std::optional<std::string> Args::get(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end())
        return std::nullopt;
    if (it->second.size() > 1)
        throw UsageError{"option --" + name + " given more than once"};
    return it->second.front();
}

std::string Args::required(const std::string& name) const {
    auto v = get(name);
    if (!v)
        throw UsageError{"option --" + name + " is required"};
    return *v;
}

const std::vector<std::string>& Args::all(const std::string& name) const {
    // A static empty vector lets all() return a reference even for a name that was never given.
    static const std::vector<std::string> none;
    auto it = values_.find(name);
    return it == values_.end() ? none : it->second;
}

std::optional<unsigned long> Args::number(const std::string& name, unsigned long min,
                                          unsigned long max) const {
    auto v = get(name);
    if (!v)
        return std::nullopt;
    return parseNumber(*v, "--" + name, min, max);
}

unsigned long parseNumber(const std::string& text, const std::string& what, unsigned long min,
                          unsigned long max) {
    // strtoul skips leading blanks and accepts a sign, wrapping "-1" to the largest value, so
    // these are refused first. Base 0 also reads a leading 0 as octal: "010" gives 8, "0x10" gives
    // 16.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        throw UsageError{what + ": '" + text + "' is not a number"};
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // end not at the terminator rejects trailing text such as "12abc", and errno catches values
    // past the range of unsigned long.
    if (errno != 0 || *end != '\0')
        throw UsageError{what + ": '" + text + "' is not a number"};
    if (v < min || v > max)
        throw UsageError{what + ": " + text + " is out of range (" + std::to_string(min) + ".." +
                         std::to_string(max) + ")"};
    return v;
}

} // namespace cv5::vtoken::tool
