#pragma once
// The manager's main window: banner, navigation tree and one page at a time, created from the page table.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>

#include "pkcs11/pkcs11.h"

class QLabel;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace cv5::manager {
class CTokenWatcher;

class CManagerMainDlg : public QDialog {
    Q_OBJECT
public:
    enum class Role { EndUser, SuperUser, Admin };
    using PageFactory = std::function<QWidget*(CManagerMainDlg*)>;

    // Page numbers of the page table.
    static constexpr int kPageTokenName = 1;
    static constexpr int kPageUserPin = 2;
    static constexpr int kPageSoPin = 3;
    static constexpr int kPageUnblockPin = 4;
    static constexpr int kPageCertificates = 5; // the certificate page while logged in, else the login page
    static constexpr int kPageStart = 10;
    static constexpr int kPageInitToken = 12;
    static constexpr int kPageOptions = 13;
    // Factory key of the login page; reached through page 5 while nobody is logged in.
    static constexpr int kPageLogin = 149;

    static constexpr int kTreeId = 1028;
    static constexpr int kBannerId = 1060;
    static constexpr int kSeparatorId = 1029;

    explicit CManagerMainDlg(Role role = Role::EndUser, QWidget* parent = nullptr);
    ~CManagerMainDlg() override;

    // Pages register their factory with the window; the factory creates the page as a child of
    // mainDlg->pageArea(). A page that is done calls switchPage(10). Without a factory a page number
    // shows an empty page with its title.
    void registerPageFactory(int n, PageFactory factory);

    // Removes the current page (deleted later, so a page may call this from its own handlers) and shows
    // page n; a number outside the page table only removes the current page.
    void switchPage(int n);
    // Rebuilds the navigation tree: the token's entries, or only "Token not found".
    void buildTree(bool tokenMode);
    // Shows the token's label as it is now in the tree's root (after a rename or an initialisation),
    // leaving the tree's entries and their selection alone.
    void refreshTokenName();

    // Pages are children of this area, which covers the whole window below the tree and the banner, so
    // page coordinates are window coordinates.
    QWidget* pageArea() const { return m_pageArea; }
    QWidget* currentPageWidget() const { return m_page; }
    int currentPage() const { return m_pageNumber; }
    QTreeWidget* tree() const { return m_tree; }
    Role role() const { return m_role; }

    // Stops the watcher, empties the slot model and unbinds the module (once).
    void shutdown();

public slots:
    void accept() override; // Enter never closes the window
    void reject() override; // nor does Escape; only the close box does

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void onTokenInserted(CK_SLOT_ID slot);
    void onTokenRemoved(CK_SLOT_ID slot);
    void showStartPageIfAsked();
    // Shows the start page now, or once no handler of the current page waits for a message or dialog.
    void showStartPageWhenFree();
    bool pageHandlerWaiting() const;
    void showPendingStartPage();
    void onItemSelected();
    void onItemActivated();
    QTreeWidgetItem* addItem(QTreeWidgetItem* parent, int key, const QString& text, int imageIndex, int data);
    void nameTheToken(QTreeWidgetItem* config);
    QWidget* createPage(int n);

    std::map<int, PageFactory> m_factories;

    Role m_role;
    QTreeWidget* m_tree = nullptr;
    QWidget* m_pageArea = nullptr;
    QPointer<QWidget> m_page;
    int m_pageNumber = 0;
    CTokenWatcher* m_watcher = nullptr;
    QTimer* m_pendingStart = nullptr;
    int m_pendingLevel = 0;
    bool m_closing = false;
    bool m_shutDown = false;
};

// "End User", "SuperUser" or "Admin".
QString roleName(CManagerMainDlg::Role role);

} // namespace cv5::manager
