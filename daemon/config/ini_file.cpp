#include "daemon/config/ini_file.h"

#include "platform/codepage.h"

#include <climits>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

namespace cv5::daemon {

namespace {

bool isBlank(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\r';
}

std::optional<QString> decodeText(std::string_view bytes, QString& why) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
        // UTF-16LE is taken as it stands, as a wide-character buffer would be; an odd last byte is
        // not part of any character.
        const std::size_t units = (bytes.size() - 2) / 2;
        QString text(static_cast<qsizetype>(units), Qt::Uninitialized);
        for (std::size_t i = 0; i < units; ++i)
            text[static_cast<qsizetype>(i)] =
                QChar(static_cast<char16_t>(byte(2 + 2 * i) | byte(3 + 2 * i) << 8));
        return text;
    }
    if (bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
        why = QStringLiteral("big-endian UTF-16 is not supported");
        return std::nullopt;
    }
    std::optional<std::u16string> wide;
    if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
        wide = platform::utf8ToUtf16(bytes.substr(3));
        if (!wide)
            why = QStringLiteral("the text is not valid UTF-8");
    } else {
        wide = platform::ansiToUtf16(bytes);
        if (!wide)
            why = QStringLiteral("the text holds bytes that are not characters of the ANSI code page");
    }
    if (!wide)
        return std::nullopt;
    return QString::fromStdU16String(*wide);
}

} // namespace

const QString* CIniFile::Section::find(const QString& key) const {
    const auto it = index_.constFind(key);
    return it == index_.constEnd() ? nullptr : &entries_[*it].second;
}

bool CIniFile::load(const std::filesystem::path& file) {
    clear();
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec))
        return fail(0, QStringLiteral("the file cannot be opened"));
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return fail(0, QStringLiteral("the file cannot be opened"));
    // One byte more than allowed tells a file that is too large.
    std::string bytes(kMaxFileBytes + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad())
        return fail(0, QStringLiteral("the file cannot be read"));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxFileBytes)
        return fail(0, QStringLiteral("the file is larger than %1 bytes").arg(kMaxFileBytes));
    return loadBytes(bytes);
}

bool CIniFile::loadBytes(std::string_view bytes) {
    clear();
    QString why;
    std::optional<QString> text = decodeText(bytes, why);
    if (!text)
        return fail(0, why);
    // The text ends at its first NUL, as a terminated buffer does.
    const qsizetype nul = text->indexOf(QChar(u'\0'));
    if (nul >= 0)
        text->truncate(nul);
    if (text->isEmpty())
        return fail(0, QStringLiteral("the text is empty"));
    return parse(*text);
}

void CIniFile::clear() {
    sections_.clear();
    sectionIndex_.clear();
    error_.clear();
    errorLine_ = 0;
}

bool CIniFile::fail(int line, QString text) {
    errorLine_ = line;
    error_ = line > 0 ? QStringLiteral("line %1: %2").arg(line).arg(text) : std::move(text);
    return false;
}

CIniFile::Section& CIniFile::sectionNamed(const QString& name) {
    const auto it = sectionIndex_.constFind(name);
    if (it != sectionIndex_.constEnd())
        return sections_[*it];
    sectionIndex_.insert(name, sections_.size());
    sections_.emplace_back(name);
    return sections_.back();
}

bool CIniFile::parse(QStringView text) {
    clear();
    const qsizetype size = text.size();
    qsizetype pos = 0;
    // A line ends at CR LF; a lone LF ends a line only once no CR LF is left in the rest of the text.
    // The next CR LF is remembered, so a text without any costs one search, not one per line.
    qsizetype nextCrLf = text.indexOf(u"\r\n");
    std::optional<std::size_t> current;
    int lineNo = 0;
    while (pos < size) {
        QStringView line;
        if (nextCrLf >= 0 && nextCrLf < pos)
            nextCrLf = text.indexOf(u"\r\n", pos);
        if (nextCrLf >= 0) {
            line = text.mid(pos, nextCrLf - pos);
            pos = nextCrLf + 2;
        } else {
            const qsizetype lf = text.indexOf(u'\n', pos);
            const qsizetype end = lf >= 0 ? lf : size;
            line = text.mid(pos, end - pos);
            pos = lf >= 0 ? lf + 1 : size;
        }
        ++lineNo;

        qsizetype start = 0;
        while (start < line.size() && isBlank(line[start]))
            ++start;
        if (start == line.size())
            continue; // empty, or blanks only
        line = line.mid(start);

        const QChar first = line.front();
        if (first == u'#' || first == u';')
            continue;
        if (first == u'[') {
            // A header without "]" fails the parse: taking it as a name or skipping it would put the
            // keys that follow into a section their author did not write.
            const qsizetype close = line.lastIndexOf(u']');
            if (close < 0)
                return fail(lineNo, QStringLiteral("section header without \"]\""));
            const QString name = line.mid(1, close - 1).toString();
            if (name.isEmpty())
                return fail(lineNo, QStringLiteral("empty section name"));
            sectionNamed(name);
            current = sectionIndex_.value(name);
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            continue;
        // A key line before the first header belongs to no section that anyone can ask for; it is
        // ignored, as the Windows profile functions ignore it.
        if (!current)
            continue;
        Section& section = sections_[*current];
        const QString key = trimmed(line.left(eq));
        if (section.index_.contains(key))
            return fail(lineNo,
                        QStringLiteral("duplicate key \"%1\" in section [%2]").arg(key, section.name_));
        section.index_.insert(key, section.entries_.size());
        section.entries_.emplace_back(key, decodeEscapes(line.mid(eq + 1).toString()));
    }
    return true;
}

const CIniFile::Section* CIniFile::section(const QString& name) const {
    const auto it = sectionIndex_.constFind(name);
    return it == sectionIndex_.constEnd() ? nullptr : &sections_[*it];
}

QString CIniFile::string(const QString& sectionName, const QString& key) const {
    if (const Section* s = section(sectionName))
        if (const QString* value = s->find(key))
            return *value;
    return absent();
}

bool CIniFile::boolean(const QString& sectionName, const QString& key) const {
    return toBoolean(string(sectionName, key));
}

int CIniFile::integer(const QString& sectionName, const QString& key) const {
    return toInteger(string(sectionName, key));
}

QString CIniFile::trimmed(QStringView value) {
    qsizetype begin = 0;
    qsizetype end = value.size();
    while (begin < end && isBlank(value[begin]))
        ++begin;
    while (end > begin && isBlank(value[end - 1]))
        --end;
    return value.mid(begin, end - begin).toString();
}

bool CIniFile::toBoolean(QStringView value) {
    return trimmed(value) == u"1";
}

int CIniFile::toInteger(QStringView value) {
    const QString t = trimmed(value);
    qsizetype i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
        negative = t[i] == u'-';
        ++i;
    }
    // Out-of-range numbers saturate, as the C runtime's conversion does.
    long long n = 0;
    for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i) {
        n = n * 10 + (t[i].unicode() - u'0');
        if (n > static_cast<long long>(INT_MAX) + 1)
            n = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        return static_cast<int>(-n);
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

QString CIniFile::decodeEscapes(QString value) {
    // U+0001 holds a doubled backslash's escape while the single one is replaced.
    static const QString kHold(QChar(0x0001));
    struct Step {
        QString pattern;
        QString replacement;
    };
    static const Step kSteps[] = {
        {QStringLiteral("\\\\r"), kHold},
        {QStringLiteral("\\r"), QStringLiteral("\r")},
        {kHold, QStringLiteral("\\\\r")},
        {QStringLiteral("\\\\n"), kHold},
        {QStringLiteral("\\n"), QStringLiteral("\n")},
        {kHold, QStringLiteral("\\\\n")},
        {QStringLiteral("\\\\t"), kHold},
        {QStringLiteral("\\t"), QStringLiteral("\t")},
        {kHold, QStringLiteral("\\\\t")},
    };
    if (!value.contains(u'\\') && !value.contains(kHold))
        return value;
    for (const Step& step : kSteps)
        while (value.contains(step.pattern))
            value.replace(step.pattern, step.replacement);
    // Last, a doubled backslash becomes one until no pair is left: every run of backslashes ends as one.
    // Done in one pass, so that a long run costs linear time.
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i)
        if (!(value[i] == u'\\' && i > 0 && value[i - 1] == u'\\'))
            out += value[i];
    return out;
}

} // namespace cv5::daemon
