#pragma once
// CIniFile: the small INI-style document behind the daemon's settings file, its language files and the
// token drive's autorun description. Sections and keys keep their order and compare case-sensitively;
// a key occurs once per section. A missing key reads as kAbsent, which every caller treats as "no value".

#include <QHash>
#include <QString>
#include <QStringView>

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace cv5::daemon {

class CIniFile {
public:
    // What a missing section or key reads as.
    static constexpr std::u16string_view kAbsent = u"DEFAULT_F94174A7C1D94A0E9D57739193CF18CC";

    class Section {
    public:
        explicit Section(QString name) : name_(std::move(name)) {}
        const QString& name() const { return name_; }
        // Null when the key is not in the section.
        const QString* find(const QString& key) const;
        const std::vector<std::pair<QString, QString>>& entries() const { return entries_; }

    private:
        friend class CIniFile;
        QString name_;
        std::vector<std::pair<QString, QString>> entries_;
        QHash<QString, std::size_t> index_;
    };

    // Files of the daemon (language files, autorun descriptions) are small; a larger one is refused
    // unread, as the manager refuses its language files.
    static constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

    // Reads the whole file (at most kMaxFileBytes), takes its encoding from the first bytes (FF FE: UTF-16LE,
    // EF BB BF: UTF-8, FE FF: refused, otherwise the ANSI code page) and parses it. False when the file
    // cannot be read, does not convert, or its text is empty or fails to parse.
    bool load(const std::filesystem::path& file);
    // The same on bytes already in memory (also the entry point for fuzzing).
    bool loadBytes(std::string_view bytes);
    // Clears the document and parses text. On a failing line the parse stops and returns false; the
    // sections and keys read before that line stay in the document.
    bool parse(QStringView text);
    void clear();

    const Section* section(const QString& name) const;
    const std::vector<Section>& sections() const { return sections_; }

    // The value as stored, or kAbsent.
    QString string(const QString& section, const QString& key) const;
    // True exactly when the trimmed value is "1".
    bool boolean(const QString& section, const QString& key) const;
    // The leading decimal number of the trimmed value; 0 when there is none (so also for a missing key).
    int integer(const QString& section, const QString& key) const;

    static bool isAbsent(QStringView value) { return value == QStringView(kAbsent); }
    static QString absent() { return QString::fromStdU16String(std::u16string(kAbsent)); }
    // Blanks, tabs and CRs removed at both ends.
    static QString trimmed(QStringView value);
    static bool toBoolean(QStringView value);
    static int toInteger(QStringView value);
    // The ten replacements of a stored value, in their order.
    static QString decodeEscapes(QString value);

    // Why the last load or parse failed ("line 4: duplicate key \"x\" in section [PIN]"); empty after
    // a success.
    const QString& errorText() const { return error_; }
    // Line of the failing parse (1-based), 0 when the failure was not in a line.
    int errorLine() const { return errorLine_; }

private:
    bool fail(int line, QString text);
    Section& sectionNamed(const QString& name);

    std::vector<Section> sections_;
    QHash<QString, std::size_t> sectionIndex_;
    QString error_;
    int errorLine_ = 0;
};

} // namespace cv5::daemon
