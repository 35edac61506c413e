// Delete on the certificate page: a leaf, a whole container, or a root with its objects.
#include "manager/certs/cert_manager_page.h"

#include <QTreeWidget>
#include <algorithm>
#include <exception>

#include "manager/certs/cert_texts.h"
#include "manager/certs/plain_message.h"
#include "manager/shell/message_dlg.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "pkcs11/objects.h"
#include "ui/wait_cursor.h"

namespace cv5::manager {

using ui::WaitCursor;

namespace {

// CKA_VALUE through the login session; empty when it cannot be read.
std::vector<uint8_t> readValue(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    std::vector<uint8_t> value;
    if (cv5::pkcs11::readAttribute(fl, session, object, CKA_VALUE, value, false) != CKR_OK)
        return {};
    return value;
}

} // namespace

// Keeps the certificate's value in the scratch, so that a successful deletion can drop it from the
// token certificate list, then destroys the object in the login session.
bool CCertManagerPage::destroyEntry(const CTokenObject& entry, bool readValue) {
    CK_FUNCTION_LIST* fl = CTokenModule::instance().functionList();
    const CK_SESSION_HANDLE session = g_loginSession.load();
    if (!fl)
        return false;
    if (readValue && entry.objectClass == CKO_CERTIFICATE)
        scratch_ = cv5::manager::readValue(fl, session, entry.handle);
    return fl->C_DestroyObject(session, entry.handle) == CKR_OK;
}

// Destroys the objects under a usage node in order, removing each leaf once its object is gone.
bool CCertManagerPage::destroyChildren(QTreeWidgetItem* usageNode, bool readValues) {
    while (usageNode->childCount() > 0) {
        QTreeWidgetItem* leaf = usageNode->child(0);
        const CTokenObject* entry = itemEntry(leaf);
        if (entry && !destroyEntry(*entry, readValues))
            return false;
        delete leaf;
    }
    return true;
}

void CCertManagerPage::finishDelete() {
    auto it = std::find(tokenCerts_.begin(), tokenCerts_.end(), scratch_);
    if (it != tokenCerts_.end())
        tokenCerts_.erase(it);
    scratch_.clear();
    selectFirstRootAndSetDelete();
    showInfo(kDeleteDone);
}

void CCertManagerPage::onDelete() {
    QTreeWidgetItem* item = tree_->currentItem();
    if (slot_ == 0 || !item) {
        showError(kDeleteNothingSelected);
        return;
    }
    showChoice(kDeleteConfirm);
    if (!g_choiceYes)
        return;
    WaitCursor wait;
    try {
        scratch_.clear();
        const quintptr value = itemValue(item);
        if (value == kContainerNameItem || value == kUsageItem) {
            QTreeWidgetItem* nameItem = value == kContainerNameItem ? item : item->parent();
            QTreeWidgetItem* root = nameItem->parent();
            QTreeWidgetItem* usage = nameItem->childCount() ? nameItem->child(0) : nullptr;
            if (usage && !destroyChildren(usage, true)) {
                showError(kDeleteFailed);
                return;
            }
            delete nameItem;
            if (root && root->childCount() == 0)
                delete root;
            finishDelete();
            return;
        }
        if (!item->parent()) {
            QTreeWidgetItem* nameItem = item->childCount() ? item->child(0) : nullptr;
            QTreeWidgetItem* usage = nameItem && nameItem->childCount() ? nameItem->child(0) : nullptr;
            if (!usage) {
                finishDelete();
                return;
            }
            if (!destroyChildren(usage, true)) {
                showError(kDeleteFailed);
                return;
            }
            delete item;
            finishDelete();
            return;
        }
        // A leaf.
        const CTokenObject* entry = itemEntry(item);
        if (!entry)
            return;
        if (!destroyEntry(*entry, true)) {
            showPlainMessage(window(), QString::fromUtf16(kDeleteLeafFailedText),
                             QString::fromUtf16(kDeleteLeafFailedCaption));
            return;
        }
        QTreeWidgetItem* usage = item->parent();
        delete item;
        if (usage->childCount() == 0) {
            QTreeWidgetItem* nameItem = usage->parent();
            QTreeWidgetItem* root = nameItem ? nameItem->parent() : nullptr;
            delete (root ? root : nameItem);
        }
        finishDelete();
    } catch (const std::exception& e) {
        showPlainMessage(window(), QString::fromUtf8(e.what()).left(255), QStringLiteral("ShowCertMgr"));
    }
}

} // namespace cv5::manager
