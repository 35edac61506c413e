#pragma once
// The manager's language table: texts by numeric key, read once from
// <program files>/Quillant/Corvalin_CV5/lang/cv5mgr_1033.lng, with the English default built in.

#include "ui/message_text.h"
#include <QByteArray>
#include <QString>
#include <filesystem>
#include <map>

namespace cv5::manager {

using ui::MessageText;

class CLanguageTable {
public:
    // Real language files are a few dozen kilobytes; anything above this is refused whole and the
    // built-in texts are used, so that no file can hold up the start or fill the memory.
    static constexpr qsizetype kMaxFileSize = 4 * 1024 * 1024;

    // The process-wide table, loaded from the manager's file on first use.
    static CLanguageTable& instance();

    // Parses the bytes of a language file (the first three bytes are taken as the byte-order mark).
    // Bytes above kMaxFileSize, or text that is not valid UTF-8, leave the table not loaded.
    void loadBytes(const QByteArray& bytes);
    // False when the file cannot be opened, is larger than kMaxFileSize or is not valid UTF-8; the table
    // then stays empty.
    bool loadFile(const std::filesystem::path& file);

    bool loaded() const { return m_loaded; }
    QString lookup(int key, const QString& defaultText) const;
    std::size_t size() const { return m_entries.size(); }

    static std::filesystem::path managerFile();

private:
    bool m_loaded = false;
    QString m_text;
    // QString's ordering is by plain UTF-16 code units.
    std::map<QString, QString> m_entries;
};

// The text for key from the language file, else defaultText.
QString lookup(int key, const QString& defaultText);
QString lookup(const MessageText& message);

// Forgets the process-wide table, so the next lookup reads the file again.
void resetLanguageTableForTesting();

} // namespace cv5::manager
