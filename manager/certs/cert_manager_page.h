// The certificate page: the key containers of the current token with their keys, certificates and data
// objects, and the View, Delete, Logout, Import and Export buttons the role allows.
#pragma once

#include <QDialog>
#include <QList>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "manager/token/token_object.h"
#include "pkcs11/pkcs11.h"
#include "platform/cert/certcontext.h"

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace cv5::manager {
enum class CertPageRole { EndUser, SuperUser, Admin };

class CCertManagerPage : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTreeId = 1000;
    static constexpr int kTitleId = 1016;
    static constexpr int kViewId = 1004;
    static constexpr int kDeleteId = 1052;
    static constexpr int kLogoutId = 1072;
    static constexpr int kImportId = 1001;
    static constexpr int kExportId = 1003;

    // Item values of the two inner levels; any other value is a CTokenObject* of the slot record.
    static constexpr quintptr kContainerNameItem = 10;
    static constexpr quintptr kUsageItem = 11;
    // Each item also keeps the index of its image (CertTreeImage) under this role.
    static constexpr int kImageRole = Qt::UserRole + 1;

    explicit CCertManagerPage(CertPageRole role, QWidget* parent = nullptr);

    // Rebuilds the tree and the token certificate list from the token in the slot.
    void rebuild(CK_SLOT_ID slot);

    void onView();
    void onDelete();
    void onLogout();
    void onImport();
    void onExport();

    // How Import runs the import dialog: it gets the token certificate list and answers whether an
    // import was attempted. Set by the page registration; tests replace it.
    using ImportRunner =
        std::function<bool(QWidget* parent, const std::list<std::vector<uint8_t>>& tokenCerts)>;
    void setImportRunner(ImportRunner runner) { importRunner_ = std::move(runner); }

    QTreeWidget* tree() const { return tree_; }
    CK_SLOT_ID slot() const { return slot_; }
    const std::list<std::vector<uint8_t>>& tokenCertificates() const { return tokenCerts_; }
    static quintptr itemValue(const QTreeWidgetItem* item);
    static const CTokenObject* itemEntry(const QTreeWidgetItem* item);

signals:
    // The page is done and asks the main window for another page (5 after logout, 10 on Escape).
    void pageRequested(int page);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void placeControls();
    void onSelectionChanged();
    void selectFirstRootAndSetDelete();
    void leaveTo(int page);

    // Tree building.
    QTreeWidgetItem* addContainer(const QString& rootText, const CTokenObject* entry);
    QTreeWidgetItem* findCertificateRoot(const CTokenObject& cert) const;
    QTreeWidgetItem* findUsageNode(const CTokenObject& entry) const;
    void addLeaf(QTreeWidgetItem* usageNode, const CTokenObject& entry);
    QString tokenLabel() const;

    // Deletion.
    static const CTokenObject* unlistedRootObject(QTreeWidgetItem* root);
    bool destroyEntry(const CTokenObject& entry, bool readValue);
    bool destroyChildren(QTreeWidgetItem* usageNode, bool readValues);
    void finishDelete();

    // Lookups of the rebuild: the first root for each id, exact and without regard to case.
    std::unordered_map<std::string, QTreeWidgetItem*> rootByFoldedId_;
    std::unordered_map<std::string, QTreeWidgetItem*> usageByExactId_;
    // Each certificate's value is read and decoded once per rebuild: none when it does not decode.
    std::unordered_map<CK_OBJECT_HANDLE, std::optional<cv5::platform::CertContext::Summary>> certSummaries_;
    // The rebuild's containers until they join the tree, in their order.
    QList<QTreeWidgetItem*> newRoots_;

    CertPageRole role_;
    CK_SLOT_ID slot_ = 0;
    QLabel* title_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    QPushButton* view_ = nullptr;
    QPushButton* delete_ = nullptr;
    QPushButton* logout_ = nullptr;
    QPushButton* import_ = nullptr;
    QPushButton* export_ = nullptr;
    std::list<std::vector<uint8_t>> tokenCerts_;
    std::vector<uint8_t> scratch_; // room for the certificate values a rebuild reads, kept between reads
    ImportRunner importRunner_;
    bool placed_ = false;
};

} // namespace cv5::manager
