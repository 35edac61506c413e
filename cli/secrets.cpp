/*
 * Reads a PIN or password from its environment variable, or failing that from one line of the
 * reader's stream. The line buffer is wiped before the text is returned. The variable names are
 * fixed per secret kind.
 */
#include "cli/secrets.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace cv5::cli {

const char* secretVariable(Secret s) {
    switch (s) {
    case Secret::UserPin:
        return "CV5_USER_PIN";
    case Secret::SoPin:
        return "CV5_SO_PIN";
    case Secret::NewPin:
        return "CV5_NEW_PIN";
    case Secret::P12Password:
        return "CV5_P12_PASSWORD";
    }
    return "";
}

// A set variable wins even when empty. With no variable and no stream, the result is nullopt.
std::optional<QString> SecretReader::read(Secret s) {
    if (const char* env = std::getenv(secretVariable(s)))
        return QString::fromUtf8(env);
    if (!in_)
        return std::nullopt;
    std::string line;
    line.reserve(256); // one buffer for any real PIN, wiped below
    bool any = false;
    // The stream is read one byte at a time up to and excluding the first '\n'. Because of any, a
    // blank line gives an empty string, while end of input with nothing read gives nullopt.
    for (int c = std::fgetc(in_); c != EOF; c = std::fgetc(in_)) {
        any = true;
        if (c == '\n')
            break;
        line.push_back(static_cast<char>(c));
    }
    if (!any)
        return std::nullopt;
    // Drops the '\r' of a CRLF line end, so "1234\r\n" gives "1234".
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
    // The whole reserved capacity is wiped, not only the used bytes.
    OPENSSL_cleanse(line.data(), line.capacity());
    return text;
}

} // namespace cv5::cli
