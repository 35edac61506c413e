// What a command tells its caller: lines of text for people, or one JSON object for scripts. Messages
// of the manager are printed in the manager's words (language file, else the English default).
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdio>

#include "ui/message_text.h"

namespace cv5::cli {

using ui::MessageText;

class Output {
public:
    explicit Output(bool json, std::FILE* out = stdout, std::FILE* err = stderr)
        : json_(json), out_(out), err_(err) {}

    bool json() const { return json_; }

    // A line of plain text (text mode only).
    void line(const QString& text);
    // A message of the manager: an information goes to standard output, an error to standard error. In
    // JSON the last message is the object's "message" with its "message_key"; all are kept in "messages".
    void info(const MessageText& text);
    void error(const MessageText& text);
    // A message of the command line itself (no language key).
    void info(const QString& text);
    void error(const QString& text);

    // A value of the JSON object (ignored in text mode).
    void set(const QString& name, const QJsonValue& value) { root_.insert(name, value); }
    QJsonObject& root() { return root_; }

    // Writes the JSON object with the exit code (JSON mode) and returns the code.
    int finish(int code);

private:
    void message(bool isError, int key, const QString& text);

    bool json_;
    std::FILE* out_;
    std::FILE* err_;
    QJsonObject root_;
    QJsonArray messages_;
};

// The text as the manager shows it: the language file's entry for the key, else the default.
QString managerText(const MessageText& text);

} // namespace cv5::cli
