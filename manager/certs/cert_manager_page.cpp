/*
 * Builds and runs the certificate page: a tree whose top-level items are containers, each holding
 * a name item, a usage item and object leaves, with buttons placed and shown by role. Each item
 * keeps a quintptr under Qt::UserRole that is either one of the two inner-level markers or the
 * address of a CTokenObject. itemEntry turns that value back into an object, and
 * onSelectionChanged uses it to enable View, Export and Delete. View and Export pass the selected
 * object's handle to a viewer or export dialog. Import hands the token certificate list to the
 * import runner and may rebuild, and Logout ends the login session and asks for page 5.
 */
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
#include "manager/shell/fit_texts.h"
#include "manager/shell/language.h"
#include "manager/token/object_catalogue.h"
#include "manager/token/slot_manager.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "ui/fonts.h"

namespace cv5::manager {

using ui::managerFont;

namespace {

// Every page button has autoDefault off; with keyPressEvent swallowing Return and Enter, no key
// presses a button.
QPushButton* makeButton(QWidget* parent, int id, const QString& text) {
    auto* button = new QPushButton(text, parent);
    button->setProperty("controlId", id);
    // Enter never presses a button of the page.
    button->setAutoDefault(false);
    return button;
}

} // namespace

CCertManagerPage::CCertManagerPage(CertPageRole role, QWidget* parent) : QDialog(parent), role_(role) {
    // With a parent, the dialog is embedded as a plain child widget and not given a window of its
    // own.
    if (parent)
        setWindowFlags(Qt::Widget);
    resize(370, 390);

    title_ = new QLabel(lookup(kCertPageTitle), this);
    title_->setProperty("controlId", kTitleId);
    title_->setFont(managerFont(14, true));

    tree_ = new QTreeWidget(this);
    tree_->setProperty("controlId", kTreeId);
    tree_->setHeaderHidden(true);
    tree_->setColumnCount(1);
    tree_->setRootIsDecorated(true);
    tree_->setFont(managerFont(12));
    tree_->setIconSize(QSize(16, 16));
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Long names scroll sideways rather than being cut off. The column is sized after each rebuild and
    // removal: sizing it to its contents on every layout costs a measure of the items per selection.
    tree_->header()->setSectionResizeMode(QHeaderView::Interactive);
    tree_->header()->setStretchLastSection(false);
    tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    view_ = makeButton(this, kViewId, lookup(kCertView));
    delete_ = makeButton(this, kDeleteId, lookup(kCertDelete));
    logout_ = makeButton(this, kLogoutId, lookup(kCertLogout));
    import_ = makeButton(this, kImportId, lookup(kCertImport));
    export_ = makeButton(this, kExportId, lookup(kCertExport));

    // Initial states: View shown but disabled, Delete and Export hidden and disabled, Import hidden.
    view_->setEnabled(false);
    delete_->setEnabled(false);
    delete_->hide();
    export_->setEnabled(false);
    export_->hide();
    import_->hide();
    placeControls();

    // The signal's item arguments are ignored; the handler reads the current item itself.
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { onSelectionChanged(); });
    // Any removal of rows, including the items deleted on the delete paths, refits the column.
    connect(tree_->model(), &QAbstractItemModel::rowsRemoved, this,
            [this] { tree_->resizeColumnToContents(0); });
    connect(view_, &QPushButton::clicked, this, &CCertManagerPage::onView);
    connect(delete_, &QPushButton::clicked, this, &CCertManagerPage::onDelete);
    connect(logout_, &QPushButton::clicked, this, &CCertManagerPage::onLogout);
    connect(import_, &QPushButton::clicked, this, &CCertManagerPage::onImport);
    connect(export_, &QPushButton::clicked, this, &CCertManagerPage::onExport);

    // The first tree comes from the slot held in g_tokenSlot when the page is constructed.
    rebuild(g_tokenSlot.load());
}

void CCertManagerPage::placeControls() {
    title_->setGeometry(10, 10, 400, 20);
    tree_->setGeometry(10, 35, 340, 200);
    view_->setGeometry(90, 240, 100, 25);
    logout_->setGeometry(200, 240, 100, 25);
    // EndUser gets View and Logout only; SuperUser adds Delete and narrows the row to three
    // buttons; Admin adds the Import and Export row below it.
    if (role_ != CertPageRole::EndUser) {
        view_->setGeometry(30, 240, 70, 25);
        delete_->setGeometry(110, 240, 70, 25);
        logout_->setGeometry(190, 240, 70, 25);
        delete_->show();
    }
    if (role_ == CertPageRole::Admin) {
        import_->setGeometry(30, 270, 70, 25);
        export_->setGeometry(110, 270, 70, 25);
        import_->show();
        export_->show();
    }
    // Room for translated button texts, within the page's 370 pixels.
    growWithTexts(this, 360);
}

void CCertManagerPage::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Placement happens only once, and only for an embedded page.
    if (placed_ || !parentWidget())
        return;
    placed_ = true;
    // After the main window has placed the page: (180, 60) of the main window, 370 x 390.
    QTimer::singleShot(0, this, [this] {
        QWidget* main = window();
        if (main == this || !parentWidget())
            return;
        // When the parent is an inner widget, mapFrom turns the point (180, 60) of the main window
        // into the parent's coordinates.
        const QPoint topLeft =
            parentWidget() == main ? QPoint(180, 60) : parentWidget()->mapFrom(main, QPoint(180, 60));
        setGeometry(QRect(topLeft, QSize(370, 390)));
    });
}

quintptr CCertManagerPage::itemValue(const QTreeWidgetItem* item) {
    // A null item or one without data gives 0, which itemEntry treats as no object.
    return item ? item->data(0, Qt::UserRole).value<quintptr>() : 0;
}

const CTokenObject* CCertManagerPage::itemEntry(const QTreeWidgetItem* item) {
    const quintptr value = itemValue(item);
    // Only 0, 10 and 11 are markers; any other value is cast to a CTokenObject pointer, so the
    // object must live as long as the item.
    if (value == 0 || value == kContainerNameItem || value == kUsageItem)
        return nullptr;
    return reinterpret_cast<const CTokenObject*>(value);
}

void CCertManagerPage::onSelectionChanged() {
    QTreeWidgetItem* item = tree_->currentItem();
    if (!item)
        return;
    const quintptr value = itemValue(item);
    // Inner items turn View and Export off and return before Delete is touched, so Delete keeps
    // its earlier state.
    if (value == kContainerNameItem || value == kUsageItem) {
        view_->setEnabled(false);
        export_->setEnabled(false);
        return;
    }
    view_->setEnabled(true);
    // Only certificate leaves can be viewed or exported; a leaf of any other class turns both off.
    if (const CTokenObject* entry = itemEntry(item)) {
        if (entry->objectClass == CKO_CERTIFICATE) {
            export_->setEnabled(true);
        } else {
            export_->setEnabled(false);
            view_->setEnabled(false);
        }
    }
    delete_->setEnabled(true);
    // A top-level container allows Delete but never View or Export, even when it carries a
    // certificate entry.
    if (!item->parent()) {
        view_->setEnabled(false);
        export_->setEnabled(false);
    }
}

// setCurrentItem may run onSelectionChanged; View and Export are then turned off in every case,
// with or without roots.
void CCertManagerPage::selectFirstRootAndSetDelete() {
    if (tree_->topLevelItemCount() > 0) {
        delete_->setEnabled(true);
        tree_->setCurrentItem(tree_->topLevelItem(0));
    } else {
        delete_->setEnabled(false);
    }
    view_->setEnabled(false);
    export_->setEnabled(false);
}

void CCertManagerPage::onView() {
    QTreeWidgetItem* item = tree_->currentItem();
    const CTokenObject* entry = itemEntry(item);
    // Roots are refused, and so is any class above CKO_PRIVATE_KEY; the button itself is enabled
    // only for certificate leaves.
    if (!item || !item->parent() || !entry || entry->objectClass > CKO_PRIVATE_KEY)
        return;
    auto context = cv5::platform::CertContext::fromDer(ReadCertificateValue(slot_, entry->handle));
    // A value that does not decode as a DER certificate opens nothing.
    if (!context)
        return;
    // The viewer is modal over the main window.
    CCertViewerDlg viewer(*context, window());
    viewer.exec();
}

void CCertManagerPage::onExport() {
    QTreeWidgetItem* item = tree_->currentItem();
    const CTokenObject* entry = itemEntry(item);
    if (!item || !item->parent() || !entry || entry->objectClass != CKO_CERTIFICATE)
        return;
    CCertExportDlg dlg(slot_, entry->handle, window());
    dlg.exec();
}

void CCertManagerPage::onImport() {
    if (!importRunner_)
        return;
    // The page rebuilds only when the runner reports that an import was attempted.
    const std::list<std::vector<uint8_t>> copy = tokenCerts_;
    if (importRunner_(window(), copy))
        rebuild(g_tokenSlot.load());
}

void CCertManagerPage::onLogout() {
    const CK_SESSION_HANDLE session = g_loginSession.load();
    // The token calls run only with a loaded module and a valid login session; C_CloseAllSessions
    // then closes whatever is left on g_currentSlot.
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
    // The global login state is cleared even when the token calls above were skipped.
    g_loginSession = CK_INVALID_HANDLE;
    g_userLoggedIn = false;
    leaveTo(5);
}

void CCertManagerPage::leaveTo(int page) {
    // The page hides itself first; the receiver of pageRequested picks the next page by its
    // number.
    hide();
    emit pageRequested(page);
}

void CCertManagerPage::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    // Escape leaves for page 10, and Return and Enter are swallowed, so QDialog's own handling
    // never rejects the page or presses a button.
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
