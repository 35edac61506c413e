#include "manager/certs/cert_manager_page.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include "manager/certs/cert_export_dlg.h"
#include "manager/certs/cert_icons.h"
#include "manager/certs/cert_texts.h"
#include "manager/certs/cert_viewer_dlg.h"
#include "manager/shell/language.h"
#include "manager/token/object_catalogue.h"
#include "manager/token/slot_manager.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "ui/fonts.h"

namespace cv5::manager {

using ui::managerFont;

namespace {

QPushButton* makeButton(QWidget* parent, int id, const QString& text) {
    auto* button = new QPushButton(text, parent);
    button->setProperty("controlId", id);
    // Enter never presses a button of the page.
    button->setAutoDefault(false);
    return button;
}

} // namespace

CCertManagerPage::CCertManagerPage(CertPageRole role, QWidget* parent) : QDialog(parent), m_role(role) {
    if (parent)
        setWindowFlags(Qt::Widget);
    resize(370, 390);

    m_title = new QLabel(lookup(kCertPageTitle), this);
    m_title->setProperty("controlId", kTitleId);
    m_title->setFont(managerFont(14, true));

    m_tree = new QTreeWidget(this);
    m_tree->setProperty("controlId", kTreeId);
    m_tree->setHeaderHidden(true);
    m_tree->setColumnCount(1);
    m_tree->setRootIsDecorated(true);
    m_tree->setFont(managerFont(12));
    m_tree->setIconSize(QSize(16, 16));
    m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    // Long names scroll sideways rather than being cut off.
    m_tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_tree->header()->setStretchLastSection(false);
    m_tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    m_view = makeButton(this, kViewId, lookup(kCertView));
    m_delete = makeButton(this, kDeleteId, lookup(kCertDelete));
    m_logout = makeButton(this, kLogoutId, lookup(kCertLogout));
    m_import = makeButton(this, kImportId, lookup(kCertImport));
    m_export = makeButton(this, kExportId, lookup(kCertExport));

    // Initial states: View shown but disabled, Delete and Export hidden and disabled, Import hidden.
    m_view->setEnabled(false);
    m_delete->setEnabled(false);
    m_delete->hide();
    m_export->setEnabled(false);
    m_export->hide();
    m_import->hide();
    placeControls();

    connect(m_tree, &QTreeWidget::currentItemChanged, this, [this] { onSelectionChanged(); });
    connect(m_view, &QPushButton::clicked, this, &CCertManagerPage::onView);
    connect(m_delete, &QPushButton::clicked, this, &CCertManagerPage::onDelete);
    connect(m_logout, &QPushButton::clicked, this, &CCertManagerPage::onLogout);
    connect(m_import, &QPushButton::clicked, this, &CCertManagerPage::onImport);
    connect(m_export, &QPushButton::clicked, this, &CCertManagerPage::onExport);

    rebuild(g_tokenSlot.load());
}

void CCertManagerPage::placeControls() {
    m_title->setGeometry(10, 10, 400, 20);
    m_tree->setGeometry(10, 35, 340, 200);
    m_view->setGeometry(90, 240, 100, 25);
    m_logout->setGeometry(200, 240, 100, 25);
    if (m_role == CertPageRole::EndUser)
        return;
    m_view->setGeometry(30, 240, 70, 25);
    m_delete->setGeometry(110, 240, 70, 25);
    m_logout->setGeometry(190, 240, 70, 25);
    m_delete->show();
    if (m_role == CertPageRole::Admin) {
        m_import->setGeometry(30, 270, 70, 25);
        m_export->setGeometry(110, 270, 70, 25);
        m_import->show();
        m_export->show();
    }
}

void CCertManagerPage::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (m_placed || !parentWidget())
        return;
    m_placed = true;
    // After the main window has placed the page: (180, 60) of the main window, 370 x 390.
    QTimer::singleShot(0, this, [this] {
        QWidget* main = window();
        if (main == this || !parentWidget())
            return;
        const QPoint topLeft =
            parentWidget() == main ? QPoint(180, 60) : parentWidget()->mapFrom(main, QPoint(180, 60));
        setGeometry(QRect(topLeft, QSize(370, 390)));
    });
}

quintptr CCertManagerPage::itemValue(const QTreeWidgetItem* item) {
    return item ? item->data(0, Qt::UserRole).value<quintptr>() : 0;
}

const CTokenObject* CCertManagerPage::itemEntry(const QTreeWidgetItem* item) {
    const quintptr value = itemValue(item);
    if (value == 0 || value == kContainerNameItem || value == kUsageItem)
        return nullptr;
    return reinterpret_cast<const CTokenObject*>(value);
}

void CCertManagerPage::onSelectionChanged() {
    QTreeWidgetItem* item = m_tree->currentItem();
    if (!item)
        return;
    const quintptr value = itemValue(item);
    if (value == kContainerNameItem || value == kUsageItem) {
        m_view->setEnabled(false);
        m_export->setEnabled(false);
        return;
    }
    m_view->setEnabled(true);
    if (const CTokenObject* entry = itemEntry(item)) {
        if (entry->objectClass == CKO_CERTIFICATE) {
            m_export->setEnabled(true);
        } else {
            m_export->setEnabled(false);
            m_view->setEnabled(false);
        }
    }
    m_delete->setEnabled(true);
    if (!item->parent()) {
        m_view->setEnabled(false);
        m_export->setEnabled(false);
    }
}

void CCertManagerPage::selectFirstRootAndSetDelete() {
    if (m_tree->topLevelItemCount() > 0) {
        m_delete->setEnabled(true);
        m_tree->setCurrentItem(m_tree->topLevelItem(0));
    } else {
        m_delete->setEnabled(false);
    }
    m_view->setEnabled(false);
    m_export->setEnabled(false);
}

void CCertManagerPage::onView() {
    QTreeWidgetItem* item = m_tree->currentItem();
    const CTokenObject* entry = itemEntry(item);
    if (!item || !item->parent() || !entry || entry->objectClass > CKO_PRIVATE_KEY)
        return;
    auto context = cv5::platform::CertContext::fromDer(ReadCertificateValue(m_slot, entry->handle));
    if (!context)
        return;
    CCertViewerDlg viewer(*context, window());
    viewer.exec();
}

void CCertManagerPage::onExport() {
    QTreeWidgetItem* item = m_tree->currentItem();
    const CTokenObject* entry = itemEntry(item);
    if (!item || !item->parent() || !entry || entry->objectClass != CKO_CERTIFICATE)
        return;
    CCertExportDlg dlg(m_slot, entry->handle, window());
    dlg.exec();
}

void CCertManagerPage::onImport() {
    if (!m_importRunner)
        return;
    const std::list<std::vector<uint8_t>> copy = m_tokenCerts;
    if (m_importRunner(window(), copy))
        rebuild(g_tokenSlot.load());
}

void CCertManagerPage::onLogout() {
    const CK_SESSION_HANDLE session = g_loginSession.load();
    if (CK_FUNCTION_LIST* fl = CTokenModule::instance().functionList(); fl && session != CK_INVALID_HANDLE) {
        fl->C_Logout(session);
        fl->C_CloseSession(session);
        fl->C_CloseAllSessions(g_currentSlot.load());
    }
    // The records that cached the login session must not hand out a closed handle.
    for (CK_SLOT_ID id : CSlotManager::instance().slotIds()) {
        if (CSlotRecord* record = CSlotManager::instance().find(id);
            record && record->cachedSession() == session)
            record->setSession(CK_INVALID_HANDLE);
    }
    g_loginSession = CK_INVALID_HANDLE;
    g_userLoggedIn = false;
    leaveTo(5);
}

void CCertManagerPage::leaveTo(int page) {
    hide();
    emit pageRequested(page);
}

void CCertManagerPage::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
        leaveTo(10);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

} // namespace cv5::manager
