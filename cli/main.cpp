// cv5: the Token Manager's work from a terminal, for scripts and administrators.
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/options.h"

#ifndef CV5_VERSION
#define CV5_VERSION "0"
#endif

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    // Drops the program name so the parser sees only the command, its operands and options.
    args.removeFirst();
    using namespace cv5::cli;

    const ParseResult parsed = parseCommandLine(args);
    if (parsed.help) {
        std::fputs(usageText().toUtf8().constData(), stdout);
        return kExitOk;
    }
    if (parsed.version) {
        std::printf("cv5 %s\n", CV5_VERSION);
        return kExitOk;
    }
    if (!parsed.options) {
        // A failed parse yields no Options, so JSON mode is chosen by looking for --json among the
        // raw arguments; the error then still ends as one JSON object with exit code 2.
        Output out(args.contains(QStringLiteral("--json")));
        out.error(QStringLiteral("cv5: %1").arg(parsed.error));
        if (!out.json())
            std::fputs("cv5 --help lists the commands.\n", stderr);
        return out.finish(kExitUsage);
    }
    Output out(parsed.options->json);
    out.set("command", parsed.options->command);
    SecretReader secrets;
    // The command's code goes through finish, which writes the JSON object in JSON mode, and
    // becomes the process exit code.
    return out.finish(runCommand(Command{*parsed.options, out, secrets}));
}
