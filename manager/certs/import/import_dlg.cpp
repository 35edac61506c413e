/*
 * Builds the import dialog and drives one import per OK. Browse or typed text fills the path, and
 * the extension decides whether the password row and Check button show. accept checks the login
 * session, clears g_importDuplicate and calls importFile, which runs the token work on a worker
 * thread while the windows still paint. It then turns the duplicate flag and the result code into
 * at most one message before closing. Check runs the PKCS#12 pre-check the same way and grows the
 * dialog to show its lines, and any later change of path or password clears them again.
 */
#include "manager/certs/import/import_dlg.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <openssl/crypto.h>
#include <optional>
#include <thread>

#include "manager/certs/import/cert_import.h"
#include "manager/certs/import/import_ids.h"
#include "manager/certs/import/import_result.h"
#include "manager/certs/import/pkcs12_import.h"
#include "manager/certs/import/pkcs12_precheck.h"
#include "manager/shell/fit_texts.h"
#include "manager/shell/language.h"
#include "manager/shell/message_dlg.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "ui/control_id.h"
#include "ui/fonts.h"
#include "ui/modal_recorder.h"
#include "ui/pin_edit.h"
#include "ui/wait_cursor.h"

namespace cv5::manager {

using ui::kFieldColourFocused;
using ui::kFieldColourIdle;
using ui::managerFont;
using ui::setControlId;
using ui::WaitCursor;
using namespace cv5::manager::import;

namespace {

// The pause after an import, in milliseconds. It is a function-local static so setPauseForTesting
// can change it before any dialog exists; zero or less skips the pause in accept.
int& pauseMs() {
    static int ms = 1000;
    return ms;
}

// Wildcards that match either case ("*.PFX" -> "*.[pP][fF][xX]"): file names on Linux are case-sensitive.
QString anyCase(const QString& patterns) {
    // Example: "*.PFX;*.P12" becomes "*.[pP][fF][xX] *.[pP]12". Digits and punctuation are not
    // letters and stay as they are, and the semicolons give way to the spaces that separate
    // patterns in a Qt name filter.
    QStringList out;
    for (const QString& p : patterns.split(';', Qt::SkipEmptyParts)) {
        QString w;
        for (QChar c : p) {
            if (c.isLetter())
                w += QStringLiteral("[%1%2]").arg(c.toLower()).arg(c.toUpper());
            else
                w += c;
        }
        out << w;
    }
    return out.join(' ');
}

// Waits without taking user input, while the windows still paint and timers run.
void waitPainting(int milliseconds) {
    // The single-shot timer quits the loop after the given time. Only user input is held back, so
    // paint and timer events still run meanwhile.
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

// Runs work on a thread of its own while the windows still paint; user input waits until it is done.
int runPainting(const std::function<int()>& work) {
    QEventLoop loop;
    int result = 0;
    // The worker writes result and then posts quit to the loop. A posted quit waits in the queue
    // until exec runs, so it is not lost even when work ends first. The join comes after exec
    // returns, so result and the captured references are only read once the worker has finished.
    std::thread worker([&] {
        result = work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    return result;
}

// The list parameter is unused; the chooser takes its filters from configureFileChooser instead.
// An empty string means the chooser was cancelled or returned no file.
QString defaultChooser(QWidget* parent, const QStringList&) {
    QFileDialog dialog(parent);
    CImportCertDlg::configureFileChooser(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().first();
}

// Returns the lower-cased text after the last dot, so "cert.tar.CER" gives "cer". A name without a
// dot gives an empty suffix, which later counts as neither a single certificate nor PKCS#12.
QString extensionOf(const QString& path) {
    return QFileInfo(path).suffix().toLower();
}

bool isSingleCertificate(const QString& ext) {
    return ext == QLatin1String("cer") || ext == QLatin1String("der") || ext == QLatin1String("crt");
}

int showImportError(const ImportMessage& m) {
    return showError(m.key, QString::fromUtf16(m.text));
}

// Used for both the path and password fields. The background turns to the focused colour while the
// field has focus and back to idle when it loses it. The edit is the context of both connections,
// so they end with it.
CPinEdit* colourEdit(QWidget* parent) {
    auto* edit = new CPinEdit(parent);
    edit->setBackgroundColour(kFieldColourIdle);
    QObject::connect(edit, &CPinEdit::focusGained, edit,
                     [edit] { edit->setBackgroundColour(kFieldColourFocused); });
    QObject::connect(edit, &CPinEdit::focusLost, edit,
                     [edit] { edit->setBackgroundColour(kFieldColourIdle); });
    return edit;
}

// The lines the Check button shows: first the verdict in plain words, then what the file holds.
QString precheckText(const Pkcs12Overview& o) {
    auto q = [](const std::string& s) { return QString::fromStdString(s); };
    QStringList lines;
    // Exactly one verdict line comes first. KeySizeOutside reads tokenRange without a check, so
    // the pre-check has to give that verdict only when it was handed a range.
    switch (o.verdict) {
    case PrecheckVerdict::Importable:
        lines << lookup(2131, QStringLiteral("The file can be imported."));
        break;
    case PrecheckVerdict::FileNotFound:
        lines << lookup(2132, QStringLiteral("The file was not found."));
        break;
    case PrecheckVerdict::NotPkcs12:
        lines << lookup(2133, QStringLiteral("This is not a PKCS#12 file."));
        break;
    case PrecheckVerdict::UnsupportedAlgorithm:
        lines << lookup(2134, QStringLiteral("The file is protected with an algorithm or a cost that this "
                                             "program does not support."));
        break;
    case PrecheckVerdict::WrongPassword:
        lines << lookup(2135, QStringLiteral("The password is wrong."));
        break;
    case PrecheckVerdict::Unreadable:
        lines << lookup(2149, QStringLiteral("The password is right, but the file's contents cannot be read: "
                                             "they are damaged or use an algorithm this program does not "
                                             "support."));
        break;
    case PrecheckVerdict::CertificateMismatch:
        lines << lookup(2150, QStringLiteral("The certificate in the file does not belong to its key."));
        break;
    case PrecheckVerdict::NoKey:
        lines << lookup(2136, QStringLiteral("The file holds no private key."));
        break;
    case PrecheckVerdict::NoCertificate:
        lines << lookup(2137, QStringLiteral("The file holds no certificate for its key."));
        break;
    case PrecheckVerdict::KeyNotRsa:
        lines << lookup(2138, QStringLiteral("The token holds RSA keys only; this key is %1."))
                     .arg(q(o.keyType));
        break;
    case PrecheckVerdict::KeySizeOutside:
        lines << lookup(2139, QStringLiteral("The token takes RSA keys of %1 to %2 bits; this key has %3."))
                     .arg(o.tokenRange->minBits)
                     .arg(o.tokenRange->maxBits)
                     .arg(o.keyBits);
        break;
    }
    // The detail lines follow only for what the overview filled in: the key when keyType is set,
    // subject and validity when subject is set, further certificates when there are any, the MAC
    // when present.
    if (!o.keyType.empty())
        lines << lookup(2140, QStringLiteral("Key: %1, %2 bits")).arg(q(o.keyType)).arg(o.keyBits);
    if (!o.subject.empty()) {
        lines << lookup(2141, QStringLiteral("Subject: %1")).arg(q(o.subject));
        lines << lookup(2142, QStringLiteral("Valid from %1 to %2")).arg(q(o.notBefore), q(o.notAfter));
    }
    if (o.furtherCertificates > 0)
        lines << lookup(2143, QStringLiteral("Further certificates: %1")).arg(o.furtherCertificates);
    if (o.mac)
        lines << lookup(2144, QStringLiteral("MAC: %1, %2 iterations"))
                     .arg(q(o.mac->algorithm))
                     .arg(o.mac->iterations);
    // Each protection entry gives one line, either key protection or an encrypted part as p.key
    // says. It is described by scrypt's N, r and p when p.scrypt is set, and otherwise by its
    // iteration count.
    for (const Protection& p : o.encryption) {
        if (p.scrypt)
            lines << (p.key ? lookup(2148, QStringLiteral("Key protection: %1, scrypt N=%2 r=%3 p=%4"))
                            : lookup(2146, QStringLiteral("Encrypted part: %1, scrypt N=%2 r=%3 p=%4")))
                         .arg(q(p.algorithm))
                         .arg(p.n)
                         .arg(p.r)
                         .arg(p.p);
        else
            lines << (p.key ? lookup(2147, QStringLiteral("Key protection: %1, %2 iterations"))
                            : lookup(2145, QStringLiteral("Encrypted part: %1, %2 iterations")))
                         .arg(q(p.algorithm))
                         .arg(p.iterations);
    }
    return lines.join(QLatin1Char('\n'));
}

// The token's RSA key sizes, when it tells them.
std::optional<RsaSizeRange> tokenRsaRange() {
    // A null function list, a failed query or a zero maximum all give no range, and the pre-check
    // then runs without one. The sizes are those of CKM_RSA_PKCS on g_currentSlot.
    CK_FUNCTION_LIST* functions = CTokenModule::instance().functionList();
    CK_MECHANISM_INFO info{};
    if (!functions || functions->C_GetMechanismInfo(g_currentSlot, CKM_RSA_PKCS, &info) != CKR_OK ||
        info.ulMaxKeySize == 0)
        return std::nullopt;
    return RsaSizeRange{info.ulMinKeySize, info.ulMaxKeySize};
}

} // namespace

CImportCertDlg::CImportCertDlg(const TokenCertificateList& tokenCerts, QWidget* parent)
    : QDialog(parent), m_tokenCerts(tokenCerts) {
    setWindowTitle(QStringLiteral("Import Certificate"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    setFont(managerFont(11));
    // Every widget is placed in fixed pixels. The pre-check label below the buttons starts hidden,
    // so kHeight is the dialog's height without it.
    setFixedSize(300, kHeight);
    move(500, 300);

    m_pathLabel = new QLabel(lookup(2102, QStringLiteral("Certificate Path:")), this);
    m_pathLabel->setGeometry(10, 10, 280, 20);
    m_path = colourEdit(this);
    m_path->setGeometry(10, 30, 250, 20);
    m_browse = new QPushButton(QStringLiteral("..."), this);
    m_browse->setGeometry(262, 30, 30, 20);
    m_passwordLabel = new QLabel(lookup(2103, QStringLiteral("Certificate password:")), this);
    m_passwordLabel->setGeometry(10, 55, 280, 20);
    m_password = colourEdit(this);
    m_password->setGeometry(10, 75, 200, 20);
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setMaxLength(kPasswordMaxLength);
    m_ok = new QPushButton(lookup(1620, QStringLiteral("OK")), this);
    m_ok->setGeometry(100, 105, 70, 25);
    m_ok->setDefault(true);
    m_cancel = new QPushButton(lookup(1621, QStringLiteral("Cancel")), this);
    m_cancel->setGeometry(200, 105, 70, 25);
    m_check = new QPushButton(lookup(2130, QStringLiteral("Check")), this);
    m_check->setGeometry(10, 105, 70, 25);
    // Not auto-default, so OK stays the button Enter presses even after Check has had focus.
    m_check->setAutoDefault(false);
    m_precheck = new QLabel(this);
    m_precheck->setGeometry(10, 140, 280, 20);
    m_precheck->setWordWrap(true);
    // Plain text, so names and subjects read from the file are shown as they are and never taken
    // as rich text.
    m_precheck->setTextFormat(Qt::PlainText);
    m_precheck->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_precheck->hide();

    setControlId(m_pathLabel, kPathLabelId);
    setControlId(m_path, kPathId);
    setControlId(m_browse, kBrowseId);
    setControlId(m_passwordLabel, kPasswordLabelId);
    setControlId(m_password, kPasswordId);
    setControlId(m_ok, kOkId);
    setControlId(m_cancel, kCancelId);
    setControlId(m_check, kCheckId);
    setControlId(m_precheck, kPrecheckId);

    // Room for translated texts within the dialog's fixed size.
    growWithTexts(this, width() - 8);

    connect(m_browse, &QPushButton::clicked, this, &CImportCertDlg::browse);
    // A path typed by hand shows or hides the password as a chosen one does (the focus stays).
    connect(m_path, &QLineEdit::textEdited, this, [this](const QString& path) { updatePasswordField(path); });
    connect(m_ok, &QPushButton::clicked, this, &CImportCertDlg::accept);
    connect(m_cancel, &QPushButton::clicked, this, &CImportCertDlg::reject);
    connect(m_check, &QPushButton::clicked, this, &CImportCertDlg::precheck);
    // What Check said holds for the file and password it read, and for no other.
    connect(m_path, &QLineEdit::textChanged, this, &CImportCertDlg::clearPrecheck);
    connect(m_password, &QLineEdit::textChanged, this, &CImportCertDlg::clearPrecheck);
}

CImportCertDlg::~CImportCertDlg() = default;

// Each entry becomes "text (patterns)" with anyCase applied to the patterns, e.g. "P7B
// Files(*.P7B) (*[pP]7[bB])". The order sets which filter configureFileChooser selects first.
QStringList CImportCertDlg::browseFilters() {
    struct Filter {
        const char* text;
        const char* patterns;
    };
    static constexpr Filter kFilters[] = {
        {"PFX Files and P12 Files(*.PFX;*.P12)", "*.PFX;*.P12"},
        {"P7B Files(*.P7B)", "*p7b"},
        {"X509 Certificate Files(*.CER;*.DER;*.CRT)", "*cer;*der;*crt"},
        {"All Certificate Files", "*.PFX;*.P12;*.P7B;*cer;*der;*crt"},
    };
    QStringList out;
    for (const Filter& f : kFilters)
        out << QStringLiteral("%1 (%2)").arg(QLatin1String(f.text), anyCase(QLatin1String(f.patterns)));
    return out;
}

void CImportCertDlg::configureFileChooser(QFileDialog& dialog) {
    const QStringList filters = browseFilters();
    // ExistingFile lets the user pick one file that already exists, and AcceptOpen makes it an
    // open dialog rather than a save dialog.
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // The filters carry their patterns after the text the user reads.
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(filters.value(0));
    dialog.setDefaultSuffix(QStringLiteral("PFX"));
}

void CImportCertDlg::setPauseForTesting(int milliseconds) {
    pauseMs() = milliseconds;
}

void CImportCertDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Focuses the path field on the first show only, so a later hide and show leaves focus where
    // it was.
    if (!m_focusedOnce) {
        m_focusedOnce = true;
        m_path->setFocus(Qt::OtherFocusReason);
    }
}

void CImportCertDlg::browse() {
    // While a MessageRecorder is active, it supplies the file instead of a real chooser. An empty
    // answer leaves the path and buttons as they are.
    ui::MessageRecorder* recorder = ui::MessageRecorder::active();
    const QString chosen =
        recorder ? recorder->chooseFile(this, browseFilters()) : defaultChooser(this, browseFilters());
    if (chosen.isEmpty())
        return;
    // setText fires textChanged, which clears the pre-check, but not textEdited. The password row
    // is therefore updated here by showPasswordFor.
    m_path->setText(QDir::toNativeSeparators(chosen));
    m_ok->setEnabled(true);
    showPasswordFor(chosen);
}

bool CImportCertDlg::updatePasswordField(const QString& path) {
    const QString ext = extensionOf(path);
    // Example: "a.crt" or "a.p7b" counts as single, so the label, field and Check hide and false
    // comes back. "a.p12" or "a.xyz" shows them and returns true.
    const bool single = isSingleCertificate(ext) || ext == QLatin1String("p7b");
    m_passwordLabel->setVisible(!single);
    m_password->setVisible(!single);
    m_check->setVisible(!single);
    return !single;
}

void CImportCertDlg::showPasswordFor(const QString& path) {
    // Enter then imports instead of opening the chooser again.
    if (updatePasswordField(path))
        m_password->setFocus(Qt::OtherFocusReason);
    else
        m_ok->setFocus(Qt::OtherFocusReason);
}

void CImportCertDlg::reject() {
    // Cleared so the certificate page does not rebuild its tree after a Cancel.
    g_importAttempted = false;
    QDialog::reject();
}

void CImportCertDlg::accept() {
    const QString path = m_path->text();
    if (path.isEmpty()) {
        showImportError(kImportEmptyPath);
        m_path->setFocus(Qt::OtherFocusReason);
        return;
    }

    // The wait cursor covers the token work and the pause, not the messages.
    std::optional<WaitCursor> wait(std::in_place);
    CK_FUNCTION_LIST* functions = CTokenModule::instance().functionList();
    // Without a function list, the dialog stays open and shows no message. The wait cursor ends
    // with the scope.
    if (!functions)
        return;
    // done(Rejected) below does not go through reject(), so g_importAttempted keeps whatever value
    // it had.
    CK_SESSION_INFO info{};
    if (functions->C_GetSessionInfo(g_loginSession, &info) != CKR_OK) {
        // The login session is gone (token removed, logged out elsewhere): nothing to import into.
        done(QDialog::Rejected);
        return;
    }

    // Cleared before the import, so only the import about to run can set it.
    g_importDuplicate = false;
    const int result = importFile(path);
    // A duplicate single certificate shows "Certificate exist." and then goes on to the pause and
    // result handling like any other import. A PKCS#12 duplicate shows its own message and closes
    // at once, skipping the pause, the result message and g_importAttempted.
    if (g_importDuplicate && isSingleCertificate(extensionOf(path))) {
        g_importDuplicate = false;
        wait.reset();
        showImportError(kImportCertificateExists);
    } else if (g_importDuplicate) {
        g_importDuplicate = false;
        wait.reset();
        showImportError(kImportPkcs12Duplicate);
        done(QDialog::Accepted);
        return;
    }

    // The pause runs with the wait cursor still shown and only user input held back.
    if (pauseMs() > 0)
        waitPainting(pauseMs());
    wait.reset();
    // kImportDone shows nothing; any other code maps to one message through importResultMessage.
    if (result != kImportDone)
        showImportError(importResultMessage(result));
    // Set after any result, failures included, so the certificate page rebuilds after every OK
    // that reached an import.
    g_importAttempted = true;
    done(QDialog::Accepted);
}

int CImportCertDlg::importFile(const QString& path) {
    CK_FUNCTION_LIST* functions = CTokenModule::instance().functionList();
    // The session and file name are copied into locals, and the lambdas capture them by reference.
    // That holds because runPainting joins its thread before it returns.
    const CK_SESSION_HANDLE session = g_loginSession;
    // The file name as the system stores it, so that names beyond Latin-1 open too.
    const std::string file = QFile::encodeName(path).toStdString();
    // A fresh container name is made for each call, whatever the extension.
    const std::string container = NewContainerName();
    const QString ext = extensionOf(path);

    if (ext == QLatin1String("p7b"))
        return kImportDone; // offered by the chooser, not imported
    // The token work runs beside the UI thread, so the windows keep painting.
    if (isSingleCertificate(ext))
        return runPainting([&] {
            return ImportCertificateFile(functions, session, kCertificateFileLimit, file, m_tokenCerts,
                                         container);
        });
    if (ext == QLatin1String("pfx") || ext == QLatin1String("p12")) {
        // The typed password is copied out as UTF-16 and converted. The copy is then wiped with
        // OPENSSL_cleanse and the field cleared, so the plain text stays neither in the widget nor
        // in the temporary string.
        std::u16string typed = m_password->text().toStdU16String();
        const Pkcs12Password password = Pkcs12Password::fromText(typed);
        OPENSSL_cleanse(typed.data(), typed.size() * sizeof(char16_t));
        m_password->clear();
        return runPainting(
            [&] { return ImportPkcs12File(functions, session, file, password, m_tokenCerts, container, 0); });
    }
    // Any other extension, an empty one included, gives kImportNotSupported.
    return kImportNotSupported;
}

void CImportCertDlg::clearPrecheck() {
    // Does nothing while no pre-check is shown. Otherwise it hides and empties the label and
    // shrinks the dialog back to kHeight. Edits to path or password call it, and so does a
    // setText.
    if (m_precheck->isHidden())
        return;
    m_precheck->hide();
    m_precheck->clear();
    setFixedSize(width(), kHeight);
}

void CImportCertDlg::precheck() {
    const QString path = m_path->text();
    if (path.isEmpty()) {
        showImportError(kImportEmptyPath);
        m_path->setFocus(Qt::OtherFocusReason);
        return;
    }
    const std::string file = QFile::encodeName(path).toStdString();
    // Unlike importFile, the password field is read here but not cleared, so OK can still use what
    // was typed.
    std::u16string typed = m_password->text().toStdU16String();
    const Pkcs12Password password = Pkcs12Password::fromText(typed);
    OPENSSL_cleanse(typed.data(), typed.size() * sizeof(char16_t));
    // The token's range is asked on the UI thread before the worker starts. runPainting's return
    // value is not used; the overview comes back through the captured reference.
    const std::optional<RsaSizeRange> range = tokenRsaRange();
    Pkcs12Overview overview;
    {
        WaitCursor wait;
        runPainting([&] {
            overview = precheckPkcs12(file, password, range);
            return 0;
        });
    }
    m_precheck->setText(precheckText(overview));
    // The label keeps its width and takes the height its wrapped text needs. The dialog is then
    // fixed to end 10 pixels below it: a label at y 140 needing 60 pixels gives a height of 210.
    const int height = m_precheck->heightForWidth(m_precheck->width());
    m_precheck->resize(m_precheck->width(), height);
    m_precheck->show();
    setFixedSize(width(), m_precheck->y() + height + 10);
}

} // namespace cv5::manager
