#include "manager/shell/language.h"

#include "platform/paths.h"

#include <QStringDecoder>

#include <fstream>
#include <memory>

#include "ui/message_text.h"

namespace cv5::manager {

namespace {
std::unique_ptr<CLanguageTable>& tableSlot() {
    static std::unique_ptr<CLanguageTable> table;
    return table;
}
} // namespace

CLanguageTable& CLanguageTable::instance() {
    auto& slot = tableSlot();
    if (!slot) {
        slot = std::make_unique<CLanguageTable>();
        slot->loadFile(managerFile());
    }
    return *slot;
}

std::filesystem::path CLanguageTable::managerFile() {
    return cv5::platform::programFilesDir() / "Quillant" / "Corvalin_CV5" / "lang" / "cv5mgr_1033.lng";
}

bool CLanguageTable::loadFile(const std::filesystem::path& file) {
    m_loaded = false;
    m_text.clear();
    m_entries.clear();
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    // One byte more than allowed tells a file that is too large, whatever its size claims.
    QByteArray bytes(kMaxFileSize + 1, Qt::Uninitialized);
    in.read(bytes.data(), bytes.size());
    if (in.bad())
        return false;
    bytes.truncate(static_cast<qsizetype>(in.gcount()));
    if (bytes.size() > kMaxFileSize)
        return false;
    loadBytes(bytes);
    return m_loaded;
}

void CLanguageTable::loadBytes(const QByteArray& bytes) {
    m_loaded = false;
    m_text.clear();
    m_entries.clear();
    if (bytes.size() > kMaxFileSize)
        return;
    m_loaded = true;
    // The first three bytes are the byte-order mark, whatever they hold.
    QByteArray body = bytes.size() > 3 ? bytes.mid(3) : QByteArray();
    // The text ends at the first NUL, as a terminated buffer would.
    const qsizetype nul = body.indexOf('\0');
    if (nul >= 0)
        body.truncate(nul);
    // A file in another encoding (a Windows-1252 one, say) would show replacement characters everywhere:
    // such content gives no table, and the built-in texts are used.
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString decoded = utf8.decode(body);
    if (utf8.hasError()) {
        m_loaded = false;
        return;
    }
    m_text = std::move(decoded);

    // Lines end at CR or LF; empty lines fall away. One pass, no copy of the line list.
    const QStringView text(m_text);
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != u'\r' && text[i] != u'\n')
            continue;
        const QStringView line = text.mid(start, i - start);
        start = i + 1;
        if (line.size() <= 2)
            continue;
        const QChar first = line.front();
        if (first == u';' || first == u'#' || first == u'[')
            continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            continue;
        // Not trimmed: blanks around "=" belong to the key or the value. The first entry wins.
        QString key = line.left(eq).toString();
        if (m_entries.find(key) == m_entries.end())
            m_entries.emplace(std::move(key), line.mid(eq + 1).toString());
    }
}

QString CLanguageTable::lookup(int key, const QString& defaultText) const {
    if (!m_loaded)
        return defaultText;
    const auto it = m_entries.find(QString::number(key));
    return it == m_entries.end() ? defaultText : it->second;
}

QString lookup(int key, const QString& defaultText) {
    return CLanguageTable::instance().lookup(key, defaultText);
}

QString lookup(const MessageText& message) {
    return lookup(message.key, QString::fromUtf16(message.text));
}

void resetLanguageTableForTesting() {
    tableSlot().reset();
}

} // namespace cv5::manager
