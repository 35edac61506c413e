#pragma once
// The daemon's built-in English texts by language-file id, and a printf-style formatter that is safe
// with formats taken from a language file.

#include "daemon/config/editions.h"

#include <QString>
#include <QStringView>

#include <initializer_list>
#include <variant>

namespace cv5::daemon {

// The built-in English text of id for this edition; empty for an id the daemon does not use.
QString builtinText(const Edition& edition, int id);
QString toQString(std::u16string_view text);

// One argument of formatText: a text or a number.
using TextArg = std::variant<QString, long long>;

// Replaces the conversions of format one by one with args, in order: %s, %d, %i, %u, %x, %X (with the
// flags "-" and "0", a width and the size letters l/ll/h, which change nothing), and "%%" by "%".
// A format comes from a language file, so nothing in it can read beyond args: a conversion without an
// argument left, or one it does not know, stays as written; a number given to %s is written in
// decimal and a text given to %d is written as it is.
QString formatText(QStringView format, std::initializer_list<TextArg> args);

} // namespace cv5::daemon
