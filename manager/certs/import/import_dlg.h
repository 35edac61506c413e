// The import dialog: the administrator chooses a certificate or PKCS#12 file (and its password) and the
// dialog writes it to the token in the login session, reporting a failure with one message.
#pragma once

#include <QDialog>
#include <QStringList>
#include <functional>

#include "manager/certs/import/import_state.h"
#include "ui/pin_edit.h"

class QFileDialog;
class QLabel;
class QPushButton;

namespace cv5::manager {

using ui::CPinEdit;

class CImportCertDlg : public QDialog {
    Q_OBJECT
public:
    // tokenCerts: the DER values of the certificates on the token, for the duplicate check.
    explicit CImportCertDlg(const TokenCertificateList& tokenCerts, QWidget* parent = nullptr);
    ~CImportCertDlg() override;

    static constexpr int kPathLabelId = 1019;
    static constexpr int kPathId = 1017;
    static constexpr int kBrowseId = 1018;
    static constexpr int kPasswordLabelId = 1020;
    static constexpr int kPasswordId = 1021;
    static constexpr int kOkId = 1022;
    static constexpr int kCancelId = 1023;
    static constexpr int kCheckId = 1024;
    static constexpr int kPrecheckId = 1025;
    static constexpr int kPasswordMaxLength = 100;
    // Without the pre-check's lines.
    static constexpr int kHeight = 200;

    // The file chooser's filters, first one selected: each is shown as its description and matches its
    // patterns without regard to case.
    static QStringList browseFilters();
    // Sets up a file chooser the way Browse shows it (open an existing file, these filters).
    static void configureFileChooser(QFileDialog& dialog);

    // Test seam: the pause after an import (one second unless changed). Under a ui::MessageRecorder,
    // Browse asks the recorder for the file instead of opening the chooser.
    static void setPauseForTesting(int milliseconds);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void browse();
    void accept() override;
    void reject() override;
    // Shows the password field for a path that names a PKCS#12 file (or any unknown kind) and hides it
    // for a single certificate; true when it is shown.
    bool updatePasswordField(const QString& path);
    void showPasswordFor(const QString& path);
    int importFile(const QString& path);
    // Check: what the chosen PKCS#12 file holds and whether the token can take it; writes nothing.
    void precheck();
    void clearPrecheck();

    TokenCertificateList m_tokenCerts;
    QLabel* m_pathLabel = nullptr;
    CPinEdit* m_path = nullptr;
    QPushButton* m_browse = nullptr;
    QLabel* m_passwordLabel = nullptr;
    CPinEdit* m_password = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_check = nullptr;
    QLabel* m_precheck = nullptr;
    bool m_focusedOnce = false;
};

} // namespace cv5::manager
