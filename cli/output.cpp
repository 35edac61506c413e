/*
 * Implements the two modes of Output: in text mode each line or message is written and flushed at
 * once, to standard output or, for errors, standard error. In JSON mode nothing is written until
 * finish, which adds the exit code and its name to the gathered object and prints it as one
 * document. Manager messages take their text from the language lookup with their key; command-line
 * messages carry key 0, which is left out of the JSON.
 */
#include "cli/output.h"

#include <QJsonDocument>

#include "cli/exit_codes.h"
#include "manager/shell/language.h"

namespace cv5::cli {

// These names become the JSON "result"; a code not listed here gives "unknown".
const char* exitCodeName(int code) {
    switch (code) {
    case kExitOk:
        return "ok";
    case kExitFailed:
        return "failed";
    case kExitUsage:
        return "usage";
    case kExitNoModule:
        return "no-module";
    case kExitNoToken:
        return "no-token";
    case kExitWrongPin:
        return "wrong-pin";
    case kExitPinLocked:
        return "pin-locked";
    case kExitImportFailed:
        return "import-failed";
    case kExitExportFailed:
        return "export-failed";
    case kExitNotFound:
        return "not-found";
    case kExitAlreadyThere:
        return "already-there";
    default:
        return "unknown";
    }
}

QString managerText(const MessageText& text) {
    return manager::lookup(text);
}

namespace {
// Flushing after each line keeps standard output and standard error in call order when both go to
// one terminal.
void writeLine(std::FILE* f, QString text) {
    // The manager's texts carry Windows line ends.
    text.remove(u'\r');
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), f);
    std::fputc('\n', f);
    std::fflush(f);
}
} // namespace

void Output::line(const QString& text) {
    if (!json_)
        writeLine(out_, text);
}

void Output::message(bool isError, int key, const QString& text) {
    if (!json_) {
        writeLine(isError ? err_ : out_, text);
        return;
    }
    QJsonObject m{{"kind", isError ? "error" : "information"}, {"text", text}};
    if (key != 0)
        m.insert("key", key);
    messages_.append(m);
    // Each message overwrites "message"; a keyless one also removes the earlier message_key so the
    // pair never mixes two messages.
    root_.insert("message", text);
    if (key != 0)
        root_.insert("message_key", key);
    else
        root_.remove("message_key");
}

void Output::info(const MessageText& text) {
    message(false, text.key, managerText(text));
}
void Output::error(const MessageText& text) {
    message(true, text.key, managerText(text));
}
void Output::info(const QString& text) {
    message(false, 0, text);
}
void Output::error(const QString& text) {
    message(true, 0, text);
}

int Output::finish(int code) {
    if (json_) {
        root_.insert("exit_code", code);
        root_.insert("result", exitCodeName(code));
        if (!messages_.isEmpty())
            root_.insert("messages", messages_);
        // toJson ends with a newline, which is trimmed because writeLine adds its own.
        writeLine(out_, QString::fromUtf8(QJsonDocument(root_).toJson(QJsonDocument::Indented)).trimmed());
    }
    return code;
}

} // namespace cv5::cli
