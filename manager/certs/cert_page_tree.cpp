// Rebuild of the certificate page's tree from the token's object catalogue.
#include "manager/certs/cert_manager_page.h"

#include <QTreeWidget>
#include <cctype>
#include <cstring>
#include <exception>
#include <string>

#include "manager/certs/cert_icons.h"
#include "manager/certs/cert_texts.h"
#include "manager/certs/plain_message.h"
#include "manager/shell/language.h"
#include "manager/token/object_catalogue.h"
#include "manager/token/slot_manager.h"
#include "platform/codepage.h"

namespace cv5::manager {
namespace {

// CKA_ID compares as text: the bytes up to the first NUL. Longer ids than the old 256-byte buffers
// compare in full.
std::string idText(const std::vector<uint8_t>& id) {
    if (id.empty())
        return {};
    const auto* chars = reinterpret_cast<const char*>(id.data());
    return std::string(chars, strnlen(chars, id.size()));
}

std::string foldCase(std::string text) {
    for (char& ch : text)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// 8-bit text of the token (ANSI code page) for display.
QString ansiText(const std::string& text) {
    if (auto utf16 = cv5::platform::ansiToUtf16(text))
        return QString::fromStdU16String(*utf16);
    return QString::fromLatin1(text);
}

QTreeWidgetItem* newItem(const QString& text, int image, quintptr value) {
    auto* item = new QTreeWidgetItem(QStringList{text});
    item->setToolTip(0, text);
    item->setIcon(0, certTreeIcon(image));
    item->setData(0, Qt::UserRole, QVariant::fromValue<quintptr>(value));
    item->setData(0, CCertManagerPage::kImageRole, image);
    return item;
}

// Inner levels are kept sorted by text, as the tree inserts them: before the first greater text.
void insertSorted(QTreeWidgetItem* parent, QTreeWidgetItem* item) {
    int at = 0;
    const int n = parent->childCount();
    while (at < n && QString::compare(parent->child(at)->text(0), item->text(0), Qt::CaseInsensitive) <= 0)
        ++at;
    parent->insertChild(at, item);
}

} // namespace

QString CCertManagerPage::tokenLabel() const {
    CSlotRecord* record = CSlotManager::instance().find(slot_);
    return record ? ansiText(record->label) : QString();
}

QTreeWidgetItem* CCertManagerPage::addContainer(const QString& rootText, const CTokenObject* entry) {
    QTreeWidgetItem* root = newItem(rootText, kImageCertificate, reinterpret_cast<quintptr>(entry));
    newRoots_.append(root);
    const std::string name = idText(entry->containerName);
    QTreeWidgetItem* nameItem = newItem(ansiText(name), kImageContainer, kContainerNameItem);
    insertSorted(root, nameItem);
    QTreeWidgetItem* usage = newItem(QString::fromUtf16(kUsageUnknown), kImageContainer, kUsageItem);
    insertSorted(nameItem, usage);
    // Roots are only appended, so the first root of an id stays the one found.
    const std::string id = idText(entry->id);
    rootByFoldedId_.emplace(foldCase(id), root);
    usageByExactId_.emplace(id, usage);
    return usage;
}

// A certificate joins an existing root when the ids are equal without regard to case.
QTreeWidgetItem* CCertManagerPage::findCertificateRoot(const CTokenObject& cert) const {
    const auto it = rootByFoldedId_.find(foldCase(idText(cert.id)));
    return it == rootByFoldedId_.end() ? nullptr : it->second;
}

// Any object joins the first root whose id is exactly its own.
QTreeWidgetItem* CCertManagerPage::findUsageNode(const CTokenObject& entry) const {
    const auto it = usageByExactId_.find(idText(entry.id));
    return it == usageByExactId_.end() ? nullptr : it->second;
}

void CCertManagerPage::addLeaf(QTreeWidgetItem* usageNode, const CTokenObject& entry) {
    QTreeWidgetItem* leaf = nullptr;
    const quintptr value = reinterpret_cast<quintptr>(&entry);
    switch (entry.objectClass) {
    case CKO_DATA:
        leaf = newItem(lookup(kLeafData), kImageData, value);
        break;
    case CKO_CERTIFICATE: {
        int validity = 0;
        if (const auto known = certSummaries_.find(entry.handle); known != certSummaries_.end()) {
            if (!known->second)
                return;
            validity = known->second->timeValidity();
        } else {
            auto context = OpenCertificateContext(slot_, entry.handle);
            if (!context)
                return;
            validity = context->timeValidity();
        }
        const int image = validity == 0 ? kImageCertificate : kImageCertificateInvalid;
        leaf = newItem(lookup(kLeafCertificate), image, value);
        break;
    }
    case CKO_PUBLIC_KEY: {
        switch (ReadListedKeyUsage(entry.handle)) {
        case KeyUsage::Both:
            usageNode->setText(0, lookup(kUsageBoth));
            break;
        case KeyUsage::SignatureOnly:
            usageNode->setText(0, lookup(kUsageSignature));
            break;
        case KeyUsage::ExchangeOnly:
            usageNode->setText(0, lookup(kUsageExchange));
            break;
        }
        usageNode->setToolTip(0, usageNode->text(0));
        leaf = newItem(lookup(kLeafPublicKey), kImagePublicKey, value);
        break;
    }
    case CKO_PRIVATE_KEY:
        leaf = newItem(lookup(kLeafPrivateKey), kImagePrivateKey, value);
        break;
    default:
        return;
    }
    insertSorted(usageNode, leaf);
}

void CCertManagerPage::rebuild(CK_SLOT_ID slot) {
    CSlotRecord* record = CSlotManager::instance().find(slot);
    if (!record)
        return;
    // The containers are built apart from the tree and join it at once: an item in the tree tells the view
    // of every child and text it gets, and a large token has tens of thousands.
    auto showNewRoots = [this] {
        tree_->addTopLevelItems(newRoots_);
        newRoots_.clear();
    };
    try {
        slot_ = slot;
        tree_->clear();
        newRoots_.clear();
        rootByFoldedId_.clear();
        usageByExactId_.clear();
        certSummaries_.clear();
        try {
            EnumerateObjects(*record);
        } catch (const std::exception&) {
            // Go on with whatever the list holds.
        }
        tokenCerts_.clear();

        // First pass: one container per certificate id (ids equal without regard to case share one).
        // The value is read once; the tree needs only the name and the validity from it.
        for (const CTokenObject& entry : record->objects) {
            if (entry.objectClass != CKO_CERTIFICATE)
                continue;
            std::vector<uint8_t> value = ReadListedValue(entry.handle, scratch_);
            const auto& summary = certSummaries_[entry.handle] =
                value.empty() ? std::nullopt : cv5::platform::CertContext::summaryFromDer(value);
            if (!findCertificateRoot(entry)) {
                QString name;
                if (summary && summary->fullContextNeeded) {
                    if (auto context = cv5::platform::CertContext::fromDer(value))
                        name = QString::fromStdString(context->simpleDisplayName());
                } else if (summary) {
                    name = QString::fromStdString(summary->displayName);
                } else {
                    name = !entry.label.empty() ? QString::fromStdString(entry.label) : tokenLabel();
                }
                addContainer(name, &entry);
            }
            if (!value.empty())
                tokenCerts_.push_back(std::move(value));
        }

        // Second pass: every object under the first root with exactly its id; a new container titled
        // by the token label when there is none (key pairs without a certificate, data objects).
        for (const CTokenObject& entry : record->objects) {
            if (entry.objectClass > CKO_PRIVATE_KEY)
                continue;
            QTreeWidgetItem* usage = findUsageNode(entry);
            if (!usage)
                usage = addContainer(tokenLabel(), &entry);
            addLeaf(usage, entry);
        }
        showNewRoots();

        for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
            QTreeWidgetItem* root = tree_->topLevelItem(i);
            root->setExpanded(true);
            if (root->childCount()) {
                root->child(0)->setExpanded(true);
                if (root->child(0)->childCount())
                    root->child(0)->child(0)->setExpanded(true);
            }
        }
        // Delete removes items later; the lookups belong to this rebuild only.
        rootByFoldedId_.clear();
        usageByExactId_.clear();
        certSummaries_.clear();
        // Measured once here rather than by the header on every later layout.
        tree_->resizeColumnToContents(0);
        selectFirstRootAndSetDelete();
    } catch (const std::exception& e) {
        showNewRoots();
        showPlainMessage(this, QString::fromUtf8(e.what()).left(255), QStringLiteral("ShowCertMgr"));
    }
}

} // namespace cv5::manager
