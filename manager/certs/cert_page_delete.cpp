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

// The object a root stands for when no leaf shows it: a certificate whose value does not decode has no
// leaf, and deleting its container must delete it too.
const CTokenObject* CCertManagerPage::unlistedRootObject(QTreeWidgetItem* root) {
    const CTokenObject* entry = itemEntry(root);
    if (!root || !entry)
        return nullptr;
    std::vector<QTreeWidgetItem*> pending{root};
    while (!pending.empty()) {
        QTreeWidgetItem* at = pending.back();
        pending.pop_back();
        for (int i = 0; i < at->childCount(); ++i) {
            if (itemEntry(at->child(i)) == entry)
                return nullptr;
            pending.push_back(at->child(i));
        }
    }
    return entry;
}

// Destroys the object in the login session; a certificate that is gone leaves the token certificate list
// too (its value is read before, while it can be).
bool CCertManagerPage::destroyEntry(const CTokenObject& entry, bool readValue) {
    CK_FUNCTION_LIST* fl = CTokenModule::instance().functionList();
    const CK_SESSION_HANDLE session = g_loginSession.load();
    if (!fl)
        return false;
    std::vector<uint8_t> value;
    if (readValue && entry.objectClass == CKO_CERTIFICATE)
        value = cv5::manager::readValue(fl, session, entry.handle);
    if (fl->C_DestroyObject(session, entry.handle) != CKR_OK)
        return false;
    if (const auto it = std::find(tokenCerts_.begin(), tokenCerts_.end(), value);
        !value.empty() && it != tokenCerts_.end())
        tokenCerts_.erase(it);
    return true;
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
        const quintptr value = itemValue(item);
        const bool innerItem = value == kContainerNameItem || value == kUsageItem;
        if (innerItem || !item->parent()) {
            // A whole container: its leaves, then the object the root stands for if it has no leaf.
            QTreeWidgetItem* nameItem = value == kUsageItem ? item->parent() : (innerItem ? item : nullptr);
            QTreeWidgetItem* root = innerItem ? nameItem->parent() : item;
            if (!nameItem)
                nameItem = root->childCount() ? root->child(0) : nullptr;
            QTreeWidgetItem* usage = nameItem && nameItem->childCount() ? nameItem->child(0) : nullptr;
            const CTokenObject* unlisted = unlistedRootObject(root);
            if (usage && !destroyChildren(usage, true)) {
                showError(kDeleteFailed);
                return;
            }
            if (unlisted && !destroyEntry(*unlisted, true)) {
                showError(kDeleteFailed);
                return;
            }
            delete nameItem;
            if (root && (root == item || root->childCount() == 0))
                delete root;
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
