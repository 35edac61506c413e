// Our certificate viewer: a General view (issued to, issued by, validity) and a Details view with every
// field and extension of the certificate.
#pragma once

#include <QDialog>

#include "platform/cert/certcontext.h"

class QPlainTextEdit;
class QTabWidget;
class QTreeWidget;

namespace cv5::manager {
class CCertViewerDlg : public QDialog {
    Q_OBJECT
public:
    explicit CCertViewerDlg(const cv5::platform::CertContext& cert, QWidget* parent = nullptr);

    QTabWidget* tabs() const { return tabs_; }
    QTreeWidget* fields() const { return fields_; }
    QPlainTextEdit* fieldValue() const { return value_; }

    // Field names and full texts of the Details view, in order.
    static std::vector<std::pair<QString, QString>> detailRows(const cv5::platform::CertContext& cert);
    // "This certificate has expired." etc. for the validity state at now.
    static QString validityText(const cv5::platform::CertContext& cert,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

private:
    QWidget* buildGeneral(const cv5::platform::CertContext& cert);
    QWidget* buildDetails(const cv5::platform::CertContext& cert);

    QTabWidget* tabs_ = nullptr;
    QTreeWidget* fields_ = nullptr;
    QPlainTextEdit* value_ = nullptr;
};

} // namespace cv5::manager
