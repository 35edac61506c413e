/*
 * Builds a modal dialog that shows one certificate on two tabs. The constructor builds the General
 * page, with an icon, a validity sentence, the issued to and issued by names, the validity dates
 * and a self-signed note, and then the Details page. The Details page is a two-column field list
 * filled from detailRows. Each row shows a one-line summary and keeps the full value in the value
 * column's UserRole data. When the current row changes, that full text is copied into the
 * read-only box below. detailRows and validityText are static and depend only on the certificate
 * and the time, so they work without a dialog.
 */
#include "manager/certs/cert_viewer_dlg.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "manager/certs/cert_icons.h"

namespace cv5::manager {
using cv5::platform::CertContext;

namespace {

QString utf8(const std::string& text) {
    return QString::fromStdString(text);
}

QString timeText(std::time_t t) {
    // The "t" in the format appends the local time zone's abbreviation after the seconds.
    return QDateTime::fromSecsSinceEpoch(t).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t"));
}

QString hexBlock(const std::vector<uint8_t>& bytes) {
    return utf8(CertContext::toHex(bytes, ' '));
}

// "1234AB" as "12 34 AB".
QString spacedPairs(const QString& hex) {
    QString out;
    for (int i = 0; i < hex.size(); ++i) {
        // A space goes before every even index after the first, so an odd length leaves the last
        // digit alone: "12345" becomes "12 34 5". A text starting with '-' is returned without any
        // spaces.
        if (i && i % 2 == 0 && hex[0] != u'-')
            out += u' ';
        out += hex[i];
    }
    return out;
}

// "CN=a,O=b\\, c" as one "CN = a" line per attribute, most specific first.
QString nameLines(const std::string& rfc2253) {
    QStringList parts;
    QString current;
    bool escaped = false;
    // A backslash is dropped and the next character is kept as plain text, so "O=b\, c" stays the
    // single part "O=b, c". The parts keep the order of the input text.
    for (QChar ch : utf8(rfc2253)) {
        if (escaped) {
            current += ch;
            escaped = false;
        } else if (ch == u'\\') {
            escaped = true;
        } else if (ch == u',') {
            parts.append(current);
            current.clear();
        } else {
            current += ch;
        }
    }
    // A trailing comma adds no empty last part, but an empty part between two commas ("a,,b") is
    // kept as an empty line.
    if (!current.isEmpty())
        parts.append(current);
    for (QString& part : parts) {
        const qsizetype eq = part.indexOf(u'=');
        // Only the first '=' is spaced, so "CN=a=b" becomes "CN = a=b". A part with no '=', or one
        // that starts with '=', stays as it is.
        if (eq > 0)
            part = part.left(eq) + QStringLiteral(" = ") + part.mid(eq + 1);
    }
    return parts.join(u'\n');
}

// The one-line form of a value for the field list: its lines joined, a line ending in ':' runs on.
QString summary(const QString& value) {
    QString out;
    // Lines are trimmed and blank ones dropped: "Digital Signature\n Key Encipherment" becomes
    // "Digital Signature, Key Encipherment", and "Full Name:\nURL=x" becomes "Full Name: URL=x".
    for (const QString& raw : value.split(u'\n', Qt::SkipEmptyParts)) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        if (!out.isEmpty())
            out += out.endsWith(u':') ? QStringLiteral(" ") : QStringLiteral(", ");
        out += line;
    }
    return out;
}

// Plain text format shows any markup characters in certificate text literally. Mouse selection
// lets the user copy the values.
QLabel* wrappedLabel(const QString& text, QWidget* parent, bool bold = false) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setTextFormat(Qt::PlainText);
    if (bold) {
        QFont f = label->font();
        f.setBold(true);
        label->setFont(f);
    }
    return label;
}

} // namespace

// Both pages are built here, so tabs_, fields_ and value_ are set once the constructor returns.
CCertViewerDlg::CCertViewerDlg(const CertContext& cert, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Certificate"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    tabs_->addTab(buildGeneral(cert), QStringLiteral("General"));
    tabs_->addTab(buildDetails(cert), QStringLiteral("Details"));
    layout->addWidget(tabs_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
    resize(580, 580);
}

QString CCertViewerDlg::validityText(const CertContext& cert, std::chrono::system_clock::time_point now) {
    // A state of -1 means not yet valid and 1 means expired; any other value falls through to the
    // valid sentence.
    switch (cert.timeValidity(now)) {
    case -1:
        return QStringLiteral("This certificate is not valid yet.");
    case 1:
        return QStringLiteral("This certificate has expired.");
    default:
        return QStringLiteral("This certificate is valid now.");
    }
}

QWidget* CCertViewerDlg::buildGeneral(const CertContext& cert) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);

    auto* header = new QHBoxLayout;
    auto* icon = new QLabel(page);
    // Any nonzero state selects the invalid icon and, below, the red validity text.
    const bool valid = cert.timeValidity() == 0;
    icon->setPixmap(certTreeIcon(valid ? kImageCertificate : kImageCertificateInvalid).pixmap(32, 32));
    icon->setAlignment(Qt::AlignTop);
    header->addWidget(icon);
    auto* headline = new QVBoxLayout;
    headline->addWidget(wrappedLabel(QStringLiteral("Certificate Information"), page, true));
    auto* state = wrappedLabel(validityText(cert), page);
    if (!valid)
        state->setStyleSheet(QStringLiteral("color: #b00000;"));
    headline->addWidget(state);
    header->addLayout(headline, 1);
    layout->addLayout(header);

    auto* line = new QFrame(page);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);

    auto* grid = new QGridLayout;
    // Only the value column stretches, so the captions keep their content width and the values
    // take the rest.
    grid->setColumnStretch(1, 1);
    grid->setVerticalSpacing(10);
    int row = 0;
    // row is captured by reference, so each call places its caption and value on the next grid
    // row.
    auto addRow = [&](const QString& name, const QString& value) {
        auto* caption = wrappedLabel(name, page, true);
        caption->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        grid->addWidget(caption, row, 0, Qt::AlignTop);
        grid->addWidget(wrappedLabel(value, page), row, 1, Qt::AlignTop);
        ++row;
    };
    addRow(QStringLiteral("Issued to:"), utf8(cert.simpleDisplayName()));
    addRow(QStringLiteral("Issued by:"), utf8(cert.issuerDisplayName()));
    addRow(QStringLiteral("Valid from:"), timeText(cert.notBefore()));
    addRow(QStringLiteral("Valid to:"), timeText(cert.notAfter()));
    if (cert.isSelfSigned())
        addRow(QStringLiteral("Note:"), QStringLiteral("This certificate is self-signed."));
    layout->addLayout(grid);
    layout->addStretch(1);
    return page;
}

std::vector<std::pair<QString, QString>> CCertViewerDlg::detailRows(const CertContext& cert) {
    std::vector<std::pair<QString, QString>> rows;
    rows.emplace_back(QStringLiteral("Version"), QStringLiteral("V%1").arg(cert.version()));
    rows.emplace_back(QStringLiteral("Serial number"), spacedPairs(utf8(cert.serialHex())));
    rows.emplace_back(QStringLiteral("Signature algorithm"), utf8(cert.signatureAlgorithm()));
    rows.emplace_back(QStringLiteral("Issuer"), nameLines(cert.issuerText()));
    rows.emplace_back(QStringLiteral("Valid from"), timeText(cert.notBefore()));
    rows.emplace_back(QStringLiteral("Valid to"), timeText(cert.notAfter()));
    rows.emplace_back(QStringLiteral("Subject"), nameLines(cert.subjectText()));
    // Two chained arg calls fill the placeholders in order, for example "RSA (2048 Bits)".
    rows.emplace_back(
        QStringLiteral("Public key"),
        QStringLiteral("%1 (%2 Bits)").arg(utf8(cert.publicKeyType())).arg(cert.publicKeyBits()));
    // Extension rows come between the public key and the thumbprints, in the order extensions()
    // returns them.
    for (const auto& ext : cert.extensions()) {
        QString name = utf8(ext.name);
        if (ext.critical)
            name += QStringLiteral(" (critical)");
        rows.emplace_back(name, utf8(ext.value));
    }
    rows.emplace_back(QStringLiteral("Thumbprint (SHA-1)"), hexBlock(cert.sha1Thumbprint()));
    rows.emplace_back(QStringLiteral("Thumbprint (SHA-256)"), hexBlock(cert.sha256Thumbprint()));
    return rows;
}

QWidget* CCertViewerDlg::buildDetails(const CertContext& cert) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    fields_ = new QTreeWidget(page);
    fields_->setColumnCount(2);
    fields_->setHeaderLabels({QStringLiteral("Field"), QStringLiteral("Value")});
    fields_->setRootIsDecorated(false);
    fields_->setUniformRowHeights(true);
    fields_->setTextElideMode(Qt::ElideRight);
    fields_->header()->setStretchLastSection(true);
    for (const auto& [name, value] : detailRows(cert)) {
        // The list shows the first line; the box below shows the whole value.
        auto* item = new QTreeWidgetItem(fields_, {name, summary(value)});
        // The full value is stored here and read back by the currentItemChanged handler below.
        item->setData(1, Qt::UserRole, value);
        item->setToolTip(0, name);
    }
    fields_->resizeColumnToContents(0);
    // The first column gets its content width plus a 12-pixel margin, capped at 260: a measured
    // 300 becomes 260, so long field names cannot crowd out the value column.
    fields_->setColumnWidth(0, std::min(fields_->columnWidth(0) + 12, 260));
    layout->addWidget(fields_, 3);

    value_ = new QPlainTextEdit(page);
    value_->setReadOnly(true);
    value_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    layout->addWidget(value_, 2);

    // The handler is connected before the first row is made current, so that selection already
    // fills the box. An empty list leaves the box empty.
    connect(fields_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current) {
        value_->setPlainText(current ? current->data(1, Qt::UserRole).toString() : QString());
    });
    if (fields_->topLevelItemCount())
        fields_->setCurrentItem(fields_->topLevelItem(0));
    return page;
}

} // namespace cv5::manager
