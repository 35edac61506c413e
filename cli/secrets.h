// PINs and passwords: from the environment, else one line each from standard input, in the order the
// command asks for them. Never echoed, never kept longer than the command needs them.
#pragma once

#include <QString>

#include <cstdio>
#include <optional>

namespace cv5::cli {

enum class Secret { UserPin, SoPin, NewPin, P12Password };

// "CV5_USER_PIN", "CV5_SO_PIN", "CV5_NEW_PIN", "CV5_P12_PASSWORD".
const char* secretVariable(Secret s);

class SecretReader {
public:
    explicit SecretReader(std::FILE* in = stdin) : in_(in) {}
    // The environment's value when the variable is set (even empty), else the next line of the input
    // (without its line end); none at the end of the input. Every call reads afresh.
    std::optional<QString> read(Secret s);

private:
    std::FILE* in_;
};

} // namespace cv5::cli
