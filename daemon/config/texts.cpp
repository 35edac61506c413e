/*
 * Holds the built-in English texts and a small printf-style formatter for them. builtinText looks
 * an id up first among the edition's own texts, then in the table both editions share, and returns
 * an empty string when neither has it. Callers can give that result to CLangPack::text as the
 * default. formatText fills %s, %d, %i, %u, %x and %X from a list of string-or-integer arguments.
 */
#include "daemon/config/texts.h"

#include <algorithm>

namespace cv5::daemon {

namespace {

// Texts both editions share.
constexpr LocalText kCommonTexts[] = {
    {1, u"OK"},
    {2, u"Cancel"},
    {10000, u"USBKey is inserted!"},
    {10001, u"USBkey is removed!"},
    {10002, u"Public Key"},
    {10003, u"Private Key"},
    {10004, u"Certificate"},
    {10005, u"Saving %s, please wait..."},
    {10006, u"%s is saved successfully!"},
    {10007, u"Failed to save %s!"},
    {10008, u"Generating key pair, please wait..."},
    {10009, u"Generated key pair successfully!"},
    {10010, u"Failed to generated key pair!"},
    {10011, u"Low level initializing the USBKey, please wait..."},
    {10012, u"USBKey is Low level initialized successfully!"},
    {10013, u"Failed to low loevel initialize USBKey!"},
    {10014, u"initializing the USBKey, please wait..."},
    {10015, u"USBKey is initialized successfully!"},
    {10016, u"Failed to initialize USBKey!"},
    {10019, u"One certificate or more in the token is to be expired(or already expired). Please remember to "
            u"update."},
    {10020, u"The user pin has not been changed after initialized.Would you like to change now?"},
    {11000, u"Certificate Register is ready"},
    {11001, u"Failed to load PKCS#11 library, please check your installation"},
    {11002, u"Can not start USBKey monitor, the certificate register works unperfectly"},
};

} // namespace

// char16_t and QChar are both 16-bit UTF-16 units. The explicit length means embedded NULs are
// kept and no terminator is needed.
QString toQString(std::u16string_view text) {
    return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

QString builtinText(const Edition& e, int id) {
    // Id 0 returns empty before any search, so an entry whose id is 0 can never be matched.
    if (id == 0)
        return {};
    const PinDialogTexts& p = e.pinTexts;
    const PinDialogLayout& d = e.pinDialog;
    // The edition's own texts first: they override the shared ones.
    const LocalText own[] = {
        e.captionFormat,
        e.pinNotChanged,
        p.caption,
        p.messageCaption,
        p.mismatch,
        p.removed,
        p.blocked,
        p.failed,
        p.success,
        p.triesLeft,
        p.lastTry,
        d.limits,
        {d.oldLabelId, d.oldLabel},
        {d.confirmLabelId, d.confirmLabel},
    };
    // The first match wins, so within the edition's list an earlier entry beats a later one with
    // the same id.
    for (const LocalText& t : own)
        if (t.id == id)
            return toQString(t.text);
    for (const LocalText& t : kCommonTexts)
        if (t.id == id)
            return toQString(t.text);
    return {};
}

namespace {

// For %s an integer argument is written in decimal.
QString argText(const TextArg& arg) {
    if (const QString* s = std::get_if<QString>(&arg))
        return *s;
    return QString::number(std::get<long long>(arg));
}

// A string argument is passed through unchanged for a numeric conversion. %u, %x and %X truncate
// to 32 bits: -1 gives 4294967295, ffffffff and FFFFFFFF.
QString argNumber(const TextArg& arg, QChar conversion) {
    const long long* n = std::get_if<long long>(&arg);
    if (!n)
        return std::get<QString>(arg);
    switch (conversion.unicode()) {
    case u'u':
        return QString::number(static_cast<unsigned long long>(static_cast<unsigned int>(*n)));
    case u'x':
        return QString::number(static_cast<unsigned int>(*n), 16);
    case u'X':
        return QString::number(static_cast<unsigned int>(*n), 16).toUpper();
    default:
        return QString::number(*n);
    }
}

} // namespace

// Scans left to right and uses one argument for each recognised conversion. Text outside
// conversions, and every %% (as one %), is copied as it stands.
QString formatText(QStringView format, std::initializer_list<TextArg> args) {
    QString out;
    out.reserve(format.size() + 16);
    auto next = args.begin();
    qsizetype i = 0;
    const qsizetype n = format.size();
    while (i < n) {
        const QChar c = format[i];
        if (c != u'%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < n && format[i + 1] == u'%') {
            out += u'%';
            i += 2;
            continue;
        }
        // %[flags][width][size]conversion
        qsizetype j = i + 1;
        bool left = false;
        bool zero = false;
        for (; j < n && (format[j] == u'-' || format[j] == u'0'); ++j)
            (format[j] == u'-' ? left : zero) = true;
        int width = 0;
        for (; j < n && format[j].isDigit() && format[j].unicode() < 128; ++j)
            width = std::min(width * 10 + (format[j].unicode() - u'0'), 256);
        // The size letters l and h are skipped with no effect, since every integer argument is a
        // long long.
        while (j < n && (format[j] == u'l' || format[j] == u'h'))
            ++j;
        // When the format ends inside a spec or the arguments run out, the spec read so far is
        // copied as it stands and scanning resumes at j. So "%5d" with no arguments copies "%5",
        // then "d" as a plain character, giving "%5d".
        if (j >= n || next == args.end()) {
            out += format.mid(i, j - i);
            i = j;
            continue;
        }
        const QChar conv = format[j];
        QString value;
        if (conv == u's') {
            value = argText(*next);
        } else if (conv == u'd' || conv == u'i' || conv == u'u' || conv == u'x' || conv == u'X') {
            value = argNumber(*next, conv);
        } else {
            // An unknown conversion such as %c is copied as it stands, and no argument is used.
            out += format.mid(i, j + 1 - i);
            i = j + 1;
            continue;
        }
        ++next;
        // Zero padding goes after a leading minus and never applies to %s. For example, "%05d"
        // with -42 gives "-42", pad 2, then "-0042".
        if (value.size() < width) {
            const qsizetype pad = width - value.size();
            if (left)
                value += QString(pad, u' ');
            else if (zero && conv != u's') {
                const bool sign = value.startsWith(u'-');
                value.insert(sign ? 1 : 0, QString(pad, u'0'));
            } else
                value.prepend(QString(pad, u' '));
        }
        out += value;
        i = j + 1;
    }
    return out;
}

} // namespace cv5::daemon
