// Command line of cv5token: one command word followed by --options.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cv5::vtoken::tool {

// Bad input: reported on stderr, exit code 2.
struct UsageError {
    std::string message;
};
// The operation could not be done: reported on stderr, exit code 1.
struct Failure {
    std::string message;
};

class Args {
public:
    // valued: options that take a value (repeatable ones collect every value);
    // flags: options without a value. Anything else is a usage error.
    Args(const std::vector<std::string>& words, const std::set<std::string>& valued,
         const std::set<std::string>& flags);

    bool has(const std::string& name) const { return values_.count(name) > 0; }
    std::optional<std::string> get(const std::string& name) const;
    std::string required(const std::string& name) const;
    const std::vector<std::string>& all(const std::string& name) const;
    // Unsigned numbers, decimal or 0x hexadecimal, within [min, max].
    std::optional<unsigned long> number(const std::string& name, unsigned long min, unsigned long max) const;

private:
    std::map<std::string, std::vector<std::string>> values_;
};

unsigned long parseNumber(const std::string& text, const std::string& what, unsigned long min,
                          unsigned long max);

} // namespace cv5::vtoken::tool
