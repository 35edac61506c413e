// The command line of cv5: one command, its operands and options. PINs and passwords are never taken
// from here.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace cv5::cli {

struct Options {
    QString command;
    QStringList operands;
    std::optional<unsigned long> slot;
    bool json = false;
    bool login = false; // list: log in to see private objects
    bool so = false;    // change-pin: the SO PIN instead of the user PIN
    QString label;      // init: the new token name
    QString subject;    // request: "/CN=.../O=..."
    QString keyUsage;   // request: key usage names, comma-separated
    int bits = 2048;    // request: RSA modulus length
    QString out;        // request: the PEM file
};

struct ParseResult {
    std::optional<Options> options;
    QString error; // why the command line was refused (empty with help or version)
    bool help = false;
    bool version = false;
};

ParseResult parseCommandLine(const QStringList& args);

// The usage text printed by --help and after a usage error.
QString usageText();

} // namespace cv5::cli
