#include "manager/shell/main_dlg.h"

#include "manager/res/icons.h"
#include "manager/shell/language.h"
#include "manager/shell/message_dlg.h"
#include "manager/shell/start_page.h"
#include "manager/token/pin_ops.h"
#include "manager/token/slot_manager.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "manager/token/token_watcher.h"
#include "ui/control_id.h"
#include "ui/fonts.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <algorithm>

namespace cv5::manager {

using ui::managerFont;
using ui::setControlId;

namespace {
constexpr int kItemDataRole = Qt::UserRole;
constexpr int kNoPage = -1;
constexpr int kWindowWidth = 550;
constexpr int kWindowHeight = 400;
constexpr int kPageTop = 60;
constexpr int kPageWidth = 500;
constexpr int kPageHeight = 380;

// Image list order: configuration, token, certificates, key, PIN, options, about.
constexpr int kImageIcons[] = {165, 168, 164, 166, 169, 167, 163};
constexpr int kImageConfiguration = 0;
constexpr int kImageToken = 1;
constexpr int kImageCertificates = 2;
constexpr int kImagePin = 4;
constexpr int kImageOptions = 5;
constexpr int kImageAbout = 6;

// Items too long for the tree's width are cut with an ellipsis: their tooltip shows the whole text.
class FullTextTipDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (event->type() != QEvent::ToolTip || !index.isValid() || index.data(Qt::ToolTipRole).isValid())
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        const int visible =
            std::min(option.rect.right(), view->viewport()->rect().right()) - option.rect.left();
        if (sizeHint(item, index).width() > visible) {
            QToolTip::showText(event->globalPos(), index.data(Qt::DisplayRole).toString(), view->viewport(),
                               option.rect);
        } else {
            QToolTip::hideText();
        }
        return true;
    }
};

// The current token's label and slot, for the root of the tree; empty without a token.
QString currentTokenText() {
    CK_FUNCTION_LIST* functions = CTokenModule::instance().functionList();
    const CK_SLOT_ID slot = g_currentSlot.load();
    CK_TOKEN_INFO info{};
    if (!functions || functions->C_GetTokenInfo(slot, &info) != CKR_OK)
        return QString();
    QString label = LabelFieldToQString(reinterpret_cast<const char*>(info.label), sizeof(info.label));
    while (label.endsWith(u' '))
        label.chop(1);
    return QStringLiteral("%1 (slot %2)").arg(label).arg(slot);
}

bool tokenIn(CK_SLOT_ID slot) {
    CK_FUNCTION_LIST* functions = CTokenModule::instance().functionList();
    CK_TOKEN_INFO info{};
    return functions && functions->C_GetTokenInfo(slot, &info) == CKR_OK;
}

// Left edge of each page of the page table; 0 = not in the table.
int pageX(int n) {
    switch (n) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 12:
        return 160;
    case 10:
    case 13:
        return 180;
    default:
        return 0;
    }
}
} // namespace

QString roleName(CManagerMainDlg::Role role) {
    switch (role) {
    case CManagerMainDlg::Role::Admin:
        return QStringLiteral("Admin");
    case CManagerMainDlg::Role::SuperUser:
        return QStringLiteral("SuperUser");
    default:
        return QStringLiteral("End User");
    }
}

CManagerMainDlg::CManagerMainDlg(Role role, QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_role(role) {
    setFont(managerFont(11));
    setWindowIcon(QIcon(managerIcon(128, 32)));
    g_startPageShown = false;

    setFixedSize(kWindowWidth, kWindowHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    // Lowest in the stack, so the banner and the tree stay above any page that reaches under them.
    m_pageArea = new QWidget(this);
    m_pageArea->setGeometry(rect());

    auto* banner = new QLabel(this);
    setControlId(banner, kBannerId);
    banner->setPixmap(managerBitmap(160));
    banner->setGeometry(0, 0, 550, 55);
    auto* separator = new QLabel(this);
    setControlId(separator, kSeparatorId);
    separator->setPixmap(managerBitmap(143));
    separator->setGeometry(0, 55, 550, 5);

    setWindowTitle(lookup(1010, QStringLiteral("Corvalin CV5 Manager")));

    m_tree = new QTreeWidget(this);
    setControlId(m_tree, kTreeId);
    m_tree->setHeaderHidden(true);
    m_tree->setColumnCount(1);
    m_tree->setIconSize(QSize(16, 16));
    m_tree->setStyleSheet(QStringLiteral("QTreeWidget { background: white; }"));
    m_tree->setItemDelegate(new FullTextTipDelegate(m_tree));
    connect(m_tree, &QTreeWidget::itemSelectionChanged, this, &CManagerMainDlg::onItemSelected);
    connect(m_tree, &QTreeWidget::itemActivated, this, &CManagerMainDlg::onItemActivated);

    buildTree(true);
    m_tree->setGeometry(0, kPageTop, 180, 340);

    m_pendingStart = new QTimer(this);
    m_pendingStart->setInterval(50);
    connect(m_pendingStart, &QTimer::timeout, this, &CManagerMainDlg::showPendingStartPage);

    m_watcher = new CTokenWatcher(this);
    connect(m_watcher, &CTokenWatcher::tokenInserted, this, &CManagerMainDlg::onTokenInserted,
            Qt::QueuedConnection);
    connect(m_watcher, &CTokenWatcher::tokenRemoved, this, &CManagerMainDlg::onTokenRemoved,
            Qt::QueuedConnection);
    connect(m_watcher, &CTokenWatcher::startPageRequested, this, &CManagerMainDlg::showStartPageIfAsked,
            Qt::QueuedConnection);
    if (CSlotManager::instance().selectCurrentSlot())
        m_watcher->start();

    CK_FUNCTION_LIST* functions = CTokenModule::instance().functionList();
    CK_TOKEN_INFO info{};
    if (!functions || functions->C_GetTokenInfo(g_currentSlot.load(), &info) != CKR_OK)
        buildTree(false);
    m_tree->expandAll();
    // The first event the window handles shows the start page, whatever the token did.
    showStartPageIfAsked();
}

CManagerMainDlg::~CManagerMainDlg() {
    shutdown();
}

void CManagerMainDlg::registerPageFactory(int n, PageFactory factory) {
    m_factories[n] = std::move(factory);
}

void CManagerMainDlg::shutdown() {
    if (m_shutDown)
        return;
    m_shutDown = true;
    m_pendingStart->stop();
    // Pages go first, while the module can still close what they opened.
    if (m_page) {
        delete m_page.data();
        m_page = nullptr;
    }
    if (m_watcher)
        m_watcher->stopAndWait();
    CSlotManager::instance().clear();
    CTokenModule::instance().unbind();
}

QTreeWidgetItem* CManagerMainDlg::addItem(QTreeWidgetItem* parent, int key, const QString& text,
                                          int imageIndex, int data) {
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(m_tree);
    item->setText(0, lookup(key, text));
    item->setIcon(0, QIcon(managerIcon(kImageIcons[imageIndex], 16)));
    item->setData(0, kItemDataRole, data);
    return item;
}

void CManagerMainDlg::buildTree(bool tokenMode) {
    const QSignalBlocker block(m_tree);
    m_tree->clear();
    if (!tokenMode) {
        addItem(nullptr, 9107, QStringLiteral("Token not found"), kImageToken, kPageStart);
        return;
    }
    QTreeWidgetItem* config =
        addItem(nullptr, 2500, QStringLiteral("Configuration"), kImageConfiguration, kNoPage);
    nameTheToken(config);
    if (m_role == Role::Admin) {
        addItem(config, 2510, QStringLiteral("Initialize Token"), kImageToken, kPageInitToken);
        addItem(config, 2508, QStringLiteral("Change SO PIN"), kImagePin, kPageSoPin);
        addItem(config, 2509, QStringLiteral("Unblock User PIN"), kImagePin, kPageUnblockPin);
    }
    addItem(config, 2506, QStringLiteral("Change Token Name"), kImageToken, kPageTokenName);
    addItem(config, 2507, QStringLiteral("Change User PIN"), kImagePin, kPageUserPin);
    addItem(nullptr, 2501, QStringLiteral("Certificates"), kImageCertificates, kPageCertificates);
    addItem(nullptr, 2511, QStringLiteral("Options"), kImageOptions, kPageOptions);
    addItem(nullptr, 2505, QStringLiteral("About"), kImageAbout, kPageStart);
    m_tree->expandAll();
}

// Which token the pages act on, on a second line of the root.
void CManagerMainDlg::nameTheToken(QTreeWidgetItem* config) {
    const QString title = lookup(2500, QStringLiteral("Configuration"));
    const QString token = currentTokenText();
    config->setText(0, token.isEmpty() ? title : title + u'\n' + token);
    config->setData(0, Qt::ToolTipRole, token.isEmpty() ? QVariant() : QVariant(token));
}

void CManagerMainDlg::refreshTokenName() {
    for (int i = 0; i < m_tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = m_tree->topLevelItem(i);
        if (item->data(0, kItemDataRole).toInt() == kNoPage) {
            const QSignalBlocker block(m_tree);
            nameTheToken(item);
            return;
        }
    }
}

void CManagerMainDlg::onItemSelected() {
    const QList<QTreeWidgetItem*> selected = m_tree->selectedItems();
    if (selected.isEmpty())
        return;
    const int data = selected.front()->data(0, kItemDataRole).toInt();
    if (data == kNoPage)
        return;
    // Walking the tree with the keys opens each page without moving the focus into it; Enter does.
    const bool byKeys = m_tree->hasFocus() && QGuiApplication::mouseButtons() == Qt::NoButton;
    switchPage(data);
    if (byKeys) // after the page's own first activation, which is queued the same way
        QMetaObject::invokeMethod(
            m_tree, [tree = m_tree] { tree->setFocus(Qt::OtherFocusReason); }, Qt::QueuedConnection);
}

void CManagerMainDlg::onItemActivated() {
    if (!m_page)
        return;
    if (QWidget* field = m_page->focusWidget())
        field->setFocus(Qt::TabFocusReason);
    else
        m_page->setFocus(Qt::TabFocusReason);
}

QWidget* CManagerMainDlg::createPage(int n) {
    int key = n;
    if (n == kPageCertificates && !g_userLoggedIn.load())
        key = kPageLogin;
    if (n == kPageStart && !m_factories.count(kPageStart))
        return new CStartPage(m_pageArea);
    const auto it = m_factories.find(key);
    if (it != m_factories.end() && it->second)
        return it->second(this);
    // Every page the table names is registered by the program; a missing one shows nothing.
    return nullptr;
}

void CManagerMainDlg::switchPage(int n) {
    if (m_page) {
        // Deleted later: the page may be the caller, still inside its own handler.
        QWidget* old = m_page.data();
        m_page = nullptr;
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    m_pageNumber = 0;
    const int x = pageX(n);
    if (x == 0)
        return;
    QWidget* page = createPage(n);
    if (!page)
        return;
    // Pages may be dialogs: make them plain children of the page area.
    if (page->parentWidget() != m_pageArea || page->isWindow())
        page->setParent(m_pageArea, Qt::Widget);
    // The table places some pages at 160, under the tree's right edge; keep them clear of the tree so
    // that nothing on them is hidden.
    page->setGeometry(std::max(x, m_tree->geometry().right() + 1), kPageTop, kPageWidth, kPageHeight);
    page->show();
    m_page = page;
    m_pageNumber = n;
    // When a page returns to the start page itself, its entry is let go, so that choosing it again
    // opens it again.
    const QList<QTreeWidgetItem*> selected = m_tree->selectedItems();
    if (!selected.isEmpty() && selected.front()->data(0, kItemDataRole).toInt() != n) {
        const QSignalBlocker block(m_tree);
        m_tree->clearSelection();
    }
}

void CManagerMainDlg::showStartPageIfAsked() {
    bool expected = false;
    if (g_startPageShown.compare_exchange_strong(expected, true))
        showStartPageWhenFree();
}

// A token event may arrive inside the nested loop of a message or dialog that a page handler opened.
// Deleting the page there would free it under that handler, so the page stays until the handler is
// back in the loop it came from.
bool CManagerMainDlg::pageHandlerWaiting() const {
    if (openMessageCount() > 0)
        return true;
    QWidget* modal = QApplication::activeModalWidget();
    return modal && modal != this;
}

void CManagerMainDlg::showStartPageWhenFree() {
    if (!pageHandlerWaiting()) {
        m_pendingStart->stop();
        switchPage(kPageStart);
        return;
    }
    if (!m_pendingStart->isActive()) {
        m_pendingLevel = QThread::currentThread()->loopLevel();
        m_pendingStart->start();
    }
}

void CManagerMainDlg::showPendingStartPage() {
    // A dialog can be hidden before its loop has returned: wait until that loop has been left too.
    if (m_shutDown || pageHandlerWaiting() ||
        (m_pendingLevel > 0 && QThread::currentThread()->loopLevel() >= m_pendingLevel))
        return;
    m_pendingStart->stop();
    switchPage(kPageStart);
}

void CManagerMainDlg::onTokenInserted(CK_SLOT_ID) {
    if (m_shutDown)
        return;
    buildTree(true);
    m_tree->expandAll();
    g_userLoggedIn = false;
    g_startPageShown = true;
    showStartPageWhenFree();
}

void CManagerMainDlg::onTokenRemoved(CK_SLOT_ID) {
    if (m_shutDown)
        return;
    // Another token still present becomes current, by the same rule as at start-up.
    const CK_SLOT_ID before = g_currentSlot.load();
    if (!tokenIn(before)) {
        CSlotManager::instance().selectCurrentSlot();
        if (g_currentSlot.load() != before)
            g_userLoggedIn = false;
    }
    buildTree(tokenIn(g_currentSlot.load()));
    m_tree->expandAll();
    g_startPageShown = true;
    showStartPageWhenFree();
}

void CManagerMainDlg::accept() {}

void CManagerMainDlg::reject() {
    if (m_closing)
        QDialog::reject();
}

void CManagerMainDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CManagerMainDlg::closeEvent(QCloseEvent* event) {
    m_closing = true;
    shutdown();
    QDialog::reject();
    event->accept();
}

} // namespace cv5::manager
