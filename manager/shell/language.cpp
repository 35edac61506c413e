#include "manager/shell/language.h"

#include "platform/paths.h"

#include <QRegularExpression>
#include <QStringList>
#include <fstream>
#include <iterator>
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
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    loadBytes(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return true;
}

void CLanguageTable::loadBytes(const QByteArray& bytes) {
    m_loaded = true;
    m_entries.clear();
    // The first three bytes are the byte-order mark, whatever they hold.
    QByteArray body = bytes.size() > 3 ? bytes.mid(3) : QByteArray();
    // The text ends at the first NUL, as a terminated buffer would.
    const qsizetype nul = body.indexOf('\0');
    if (nul >= 0)
        body.truncate(nul);
    m_text = QString::fromUtf8(body);

    const QStringList lines = m_text.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        if (line.size() <= 2)
            continue;
        const QChar first = line.front();
        if (first == u';' || first == u'#' || first == u'[')
            continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            continue;
        // Not trimmed: blanks around "=" belong to the key or the value. The first entry wins.
        m_entries.emplace(line.left(eq), line.mid(eq + 1));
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
