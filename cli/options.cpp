/*
 * Turns cv5's arguments into Options in one pass. A table gives each command its exact operand
 * count and the options it accepts. parseCommandLine takes --json and --slot for every command at
 * once, and holds the other options until the command is known, so an option may come before or
 * after its command. After the walk it checks those options, the operand count and the values that
 * init and request need. The first problem stops parsing with a message in ParseResult::error and
 * no Options; --help, -h or --version returns at once unless an earlier argument already failed.
 */
#include "cli/options.h"

#include <array>

namespace cv5::cli {

namespace {

struct CommandRule {
    const char* name;
    int operands;        // exactly this many
    const char* options; // the options it takes besides --slot and --json, space-separated
};

// Each options string is split on spaces by takes; --slot and --json are absent because every
// command accepts them, and "help" is an entry so that "cv5 help" is recognised as a command.
constexpr std::array<CommandRule, 12> kCommands{{
    {"list", 0, "--login"},
    {"login-check", 0, ""},
    {"change-pin", 0, "--so"},
    {"unblock", 0, ""},
    {"init", 0, "--label"},
    {"rename", 1, ""},
    {"import", 1, ""},
    {"export", 2, ""},
    {"delete", 1, ""},
    {"request", 0, "--subject --key-usage --bits --out"},
    {"diag", 0, ""},
    {"help", 0, ""},
}};

// Exact, case-sensitive match on the name, so "List" gives nullptr and the caller reports an
// unknown command.
const CommandRule* findCommand(const QString& name) {
    for (const CommandRule& c : kCommands)
        if (name == QLatin1String(c.name))
            return &c;
    return nullptr;
}

bool takes(const CommandRule& c, const QString& option) {
    // Whole-word match after splitting: request's "--subject --key-usage --bits --out" yields four
    // names, and an empty string, as for rename, accepts none.
    return QString::fromLatin1(c.options).split(u' ', Qt::SkipEmptyParts).contains(option);
}

// Anything that looks like a way to pass a secret gets a pointed answer, not just "unknown option".
bool looksLikeSecret(const QString& option) {
    // Case-insensitive substring test, so --PIN, --user-pin, --Password and --client-secret all
    // match; it runs before the known-option checks, so any option containing these words is
    // refused with this answer.
    const QString o = option.toLower();
    return o.contains(QLatin1String("pin")) || o.contains(QLatin1String("pass")) ||
           o.contains(QLatin1String("secret"));
}

} // namespace

QString usageText() {
    return QStringLiteral(
        "Usage: cv5 COMMAND [OPTIONS]\n"
        "\n"
        "Commands:\n"
        "  list [--login]             slots, tokens, flags, PIN tries and the objects by container\n"
        "  login-check                checks the user PIN\n"
        "  change-pin [--so]          changes the user PIN (with --so: the SO PIN)\n"
        "  unblock                    sets a new user PIN with the SO PIN\n"
        "  init --label NAME          initialises the token: SO PIN, new user PIN, token name\n"
        "  rename NAME                changes the token name\n"
        "  import FILE                imports a certificate (.cer .der .crt) or a PKCS#12 file (.pfx .p12)\n"
        "  export ID FILE             writes a certificate to FILE (DER)\n"
        "  delete ID                  deletes an object, or a whole container\n"
        "  request --subject /CN=.../O=... --out FILE [--key-usage LIST] [--bits N]\n"
        "                             generates a key pair on the token and writes a PKCS#10 request\n"
        "  diag                       a report for the administrator\n"
        "\n"
        "Options: --slot N (the slot to work on), --json (one JSON object on standard output).\n"
        "\n"
        "PINs and passwords come from the environment (CV5_USER_PIN, CV5_SO_PIN, CV5_NEW_PIN,\n"
        "CV5_P12_PASSWORD) or, for each one not set there, from the next line of standard input, in\n"
        "this order: user PIN or SO PIN, new PIN, PKCS#12 password. Never from the command line.\n"
        "\n"
        "Exit codes: 0 done, 1 failed, 2 usage, 3 module cannot be bound, 4 no token, 5 wrong PIN,\n"
        "6 PIN blocked, 7 not imported, 8 not exported or request not written, 9 no such ID,\n"
        "10 already on the token.\n");
}

ParseResult parseCommandLine(const QStringList& args) {
    ParseResult result;
    Options o;
    const CommandRule* cmd = nullptr;
    QStringList pendingOptions; // options seen before the command, checked once it is known
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // Takes the next argument verbatim as the value and moves i past it, so "--label --json"
        // sets the label to "--json"; at the end of the list it sets the error and the caller
        // returns.
        auto value = [&](QString& into) -> bool {
            if (i + 1 >= args.size()) {
                result.error = QStringLiteral("%1 needs a value").arg(a);
                return false;
            }
            into = args[++i];
            return true;
        };
        // Returns before the held options are checked, so "cv5 list --so --help" prints help,
        // while "cv5 bogus --help" fails first on the unknown command.
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            result.help = true;
            return result;
        }
        if (a == QLatin1String("--version")) {
            result.version = true;
            return result;
        }
        // Everything after "--" is an operand, even text starting with dashes; a command word
        // after it is not recognised, which leads to "no command given".
        if (a == QLatin1String("--")) {
            for (++i; i < args.size(); ++i)
                o.operands << args[i];
            break;
        }
        // Only double-dash words are options; a single-dash word other than -h falls through to
        // the command or operands.
        if (a.startsWith(QLatin1String("--"))) {
            if (looksLikeSecret(a)) {
                result.error =
                    QStringLiteral("%1: PINs and passwords are read from the environment or standard "
                                   "input, never from the command line")
                        .arg(a);
                return result;
            }
            QString v;
            if (a == QLatin1String("--json")) {
                o.json = true;
            } else if (a == QLatin1String("--slot")) {
                if (!value(v))
                    return result;
                bool ok = false;
                // Only a number that toULong accepts becomes the slot; whether such a slot exists
                // is not checked here.
                const unsigned long n = v.toULong(&ok);
                if (!ok) {
                    result.error = QStringLiteral("--slot needs a slot number, not \"%1\"").arg(v);
                    return result;
                }
                o.slot = n;
            } else if (a == QLatin1String("--login")) {
                o.login = true;
                // The flag is set now, but whether the command takes it is checked after the loop,
                // once the command is known.
                pendingOptions << a;
            } else if (a == QLatin1String("--so")) {
                o.so = true;
                pendingOptions << a;
            } else if (a == QLatin1String("--label")) {
                if (!value(o.label))
                    return result;
                pendingOptions << a;
            } else if (a == QLatin1String("--subject")) {
                if (!value(o.subject))
                    return result;
                pendingOptions << a;
            } else if (a == QLatin1String("--key-usage")) {
                if (!value(o.keyUsage))
                    return result;
                pendingOptions << a;
            } else if (a == QLatin1String("--out")) {
                if (!value(o.out))
                    return result;
                pendingOptions << a;
            } else if (a == QLatin1String("--bits")) {
                if (!value(v))
                    return result;
                bool ok = false;
                // Zero, negative and non-numeric values are refused; no upper bound is checked
                // here.
                o.bits = v.toInt(&ok);
                if (!ok || o.bits <= 0) {
                    result.error = QStringLiteral("--bits needs a positive number, not \"%1\"").arg(v);
                    return result;
                }
                pendingOptions << a;
            } else {
                result.error = QStringLiteral("unknown option %1").arg(a);
                return result;
            }
            continue;
        }
        // The first non-option word is the command and each later one is an operand, so "cv5
        // import list" imports a file named list.
        if (!cmd) {
            cmd = findCommand(a);
            if (!cmd) {
                result.error = QStringLiteral("unknown command \"%1\"").arg(a);
                return result;
            }
            o.command = a;
            continue;
        }
        o.operands << a;
    }
    if (!cmd) {
        result.error = QStringLiteral("no command given");
        return result;
    }
    // help returns before its options and operands are checked, so "cv5 help --login extra" still
    // prints help.
    if (o.command == QLatin1String("help")) {
        result.help = true;
        return result;
    }
    // Checked in the order given, so the first unsupported one is named: "cv5 diag --bits 1024"
    // gives "diag does not take --bits".
    for (const QString& opt : pendingOptions) {
        if (!takes(*cmd, opt)) {
            result.error = QStringLiteral("%1 does not take %2").arg(o.command, opt);
            return result;
        }
    }
    // The count must match exactly: "cv5 export 01 " with one operand gives "export takes 2
    // operand(s), 1 given".
    if (o.operands.size() != cmd->operands) {
        result.error = QStringLiteral("%1 takes %2 operand(s), %3 given")
                           .arg(o.command)
                           .arg(cmd->operands)
                           .arg(o.operands.size());
        return result;
    }
    // An empty label, given as --label "", is refused the same as a missing one.
    if (o.command == QLatin1String("init") && o.label.isEmpty()) {
        result.error = QStringLiteral("init needs --label NAME");
        return result;
    }
    if (o.command == QLatin1String("request") && (o.subject.isEmpty() || o.out.isEmpty())) {
        result.error = QStringLiteral("request needs --subject and --out");
        return result;
    }
    result.options = o;
    return result;
}

} // namespace cv5::cli
