/*
 * Loads and stores the address of the website page. The constructor builds a checkbox, one address
 * field and OK/Cancel, then load reads the registry value and sets the box, the field and OK from
 * it. Ticking the box enables the field and OK through applyBoxState. OK validates the text,
 * writes it back as a fixed 100-byte UTF-16LE value and leaves for page 10, while Cancel leaves
 * without writing. keepColourOnce_ is shared by load and the focus-lost handler so the field keeps
 * its focused colour once after a stored address was loaded.
 */
#include "manager/pages/options_page.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>

#include <string>

#include "manager/shell/message_dlg.h"
#include "manager/token/messages.h"
#include "platform/registry.h"
#include "ui/pin_edit.h"

namespace cv5::manager {

using cv5::platform::RegistryKey;
using ui::kFieldColourDisabled;
using ui::kFieldColourFocused;

namespace {
constexpr const char* kHttpValue = "http";
// Twice the 100 bytes that the page writes itself.
constexpr std::uint32_t kReadBufferBytes = 200;
} // namespace

QByteArray websiteValueBytes(const QString& address) {
    QByteArray data(kWebsiteValueBytes, '\0');
    // Each character takes two bytes, so at most 50 units fit. Longer text is cut, and shorter
    // text leaves the remaining bytes zero. Example: "ab" gives 61 00 62 00 followed by 96 zero
    // bytes.
    const int units = std::min<int>(int(address.size()), kWebsiteValueBytes / 2);
    for (int i = 0; i < units; ++i) {
        const char16_t u = address.at(i).unicode();
        // Low byte first, then high byte (little-endian).
        data[2 * i] = char(u & 0xFF);
        data[2 * i + 1] = char(u >> 8);
    }
    return data;
}

QString websiteFromValueBytes(const QByteArray& data) {
    QString text;
    // Reads whole pairs only, so an odd trailing byte is ignored; the text ends at the first zero
    // unit or at the end of the data.
    for (int i = 0; i + 1 < data.size(); i += 2) {
        const char16_t u = char16_t(uchar(data[i]) | (uchar(data[i + 1]) << 8));
        if (u == 0)
            break;
        text.append(QChar(u));
    }
    return text;
}

COptionsPage::COptionsPage(CManagerMainDlg* mainDlg, QWidget* parent) : CConfigPage(mainDlg, parent) {
    setMovesOnActivation(false);
    addTitle(1016, pageText(2900, u"Default Token Option"), QRect(10, 10, 400, 20));
    auto* group = new QGroupBox(pageText(2901, u"Website Visit"), this);
    group->setProperty("controlId", 1074);
    // Narrower than the reference layout: the page area ends 370 pixels from the page's left edge.
    group->setGeometry(10, 40, 350, 150);
    visit_ = new QCheckBox(pageText(2902, u"Visit the following website when Token inserted  "), this);
    visit_->setProperty("controlId", 1075);
    visit_->setGeometry(20, 70, 330, 20);
    // Limited to kMaxWebsiteLength (50) characters, matching the 50 units the stored value can
    // hold.
    address_ = addField(1076, QRect(20, 100, 300, 20), kMaxWebsiteLength, false);
    ok_ = addButton(1022, pageText(1620, u"OK"), QRect(70, 150, 100, 25));
    cancel_ = addButton(1023, pageText(1621, u"Cancel"), QRect(180, 150, 100, 25));

    connect(visit_, &QCheckBox::clicked, this, &COptionsPage::applyBoxState);
    connect(address_, &CPinEdit::focusGained, this,
            [this] { address_->setBackgroundColour(kFieldColourFocused); });
    connect(address_, &CPinEdit::focusLost, this, [this] {
        // Set by load when a stored address was shown, so the first focus loss after loading
        // leaves the focused colour in place; later losses grey the field again.
        if (keepColourOnce_) {
            keepColourOnce_ = false;
            return;
        }
        address_->setBackgroundColour(kFieldColourDisabled);
    });
    connect(ok_, &QPushButton::clicked, this, &COptionsPage::onOk);
    connect(cancel_, &QPushButton::clicked, this, &COptionsPage::onCancel);
    // Events of the field and both buttons pass through this page's eventFilter first.
    for (QWidget* w :
         {static_cast<QWidget*>(address_), static_cast<QWidget*>(ok_), static_cast<QWidget*>(cancel_)})
        w->installEventFilter(this);

    // As the template has it until a stored address says otherwise.
    visit_->setChecked(false);
    address_->setEnabled(false);
    // When the key cannot be opened, load returns at once, leaving this unchecked state and OK as
    // addButton created it.
    load();
}

void COptionsPage::load() {
    RegistryKey key;
    if (key.open(cv5::platform::kProductKey, RegistryKey::Access::Read) != cv5::platform::kErrorSuccess)
        return;
    std::uint8_t buffer[kReadBufferBytes] = {};
    std::uint32_t size = sizeof(buffer);
    QString text;
    // A missing value leaves text empty and size zero, which lands in the unchecked branch below.
    if (key.queryValue(kHttpValue, nullptr, buffer, &size) == cv5::platform::kErrorSuccess)
        text = websiteFromValueBytes(QByteArray(reinterpret_cast<const char*>(buffer), int(size)));
    else
        size = 0;
    address_->setText(text);

    // The size test rules out an absent or one-byte value. The text test rules out a value holding
    // only zero units, such as the page writes when the box was cleared.
    if (size > 1 && !text.isEmpty()) {
        visit_->setChecked(true);
        address_->setEnabled(true);
        ok_->setEnabled(true);
        setFirstField(address_);
        keepColourOnce_ = true;
    } else {
        visit_->setChecked(false);
        address_->setEnabled(false);
        ok_->setEnabled(false);
        keepColourOnce_ = false;
    }
}

void COptionsPage::defaultAction() {
    // load disables OK when no address is stored, and only ticking the box enables it again, so
    // until then the default action does nothing.
    if (ok_->isEnabled())
        onOk();
}

void COptionsPage::applyBoxState() {
    if (visit_->isChecked()) {
        address_->setEnabled(true);
        address_->setFocus(Qt::OtherFocusReason);
        ok_->setEnabled(true);
        address_->setBackgroundColour(kFieldColourFocused);
    } else {
        address_->setEnabled(false);
        address_->setBackgroundColour(kFieldColourDisabled);
    }
}

// The field loses focus while the base classes tear the page down; its handlers use this page's members.
COptionsPage::~COptionsPage() {
    if (address_)
        address_->disconnect(this);
}

void COptionsPage::onOk() {
    // Unticked means no website: the field is emptied and an all-zero value is written, which load
    // reads back as empty text and leaves the box unticked.
    if (!visit_->isChecked())
        address_->clear();
    const QString address = address_->text();
    // Checked before the key is opened, so rejected input writes nothing and the page stays.
    if (!isPlainAscii(address)) {
        showError(kInvalidKeyboardInput);
        return;
    }

    RegistryKey key;
    long rc = key.open(cv5::platform::kProductKey, RegistryKey::Access::Write);
    // A machine without the product key yet gets it with its first setting.
    if (rc == cv5::platform::kErrorFileNotFound)
        rc = key.create(cv5::platform::kProductKey);
    // Any other open or create failure returns without a message and leaves the page as it is.
    if (rc != cv5::platform::kErrorSuccess)
        return;
    const QByteArray data = websiteValueBytes(address);
    if (key.setValue(kHttpValue, cv5::platform::kRegSz,
                     reinterpret_cast<const std::uint8_t*>(data.constData()),
                     std::size_t(data.size())) != cv5::platform::kErrorSuccess)
        return;
    key.close();

    // Brings the field's state and colour in line with the box before the page leaves for page 10.
    applyBoxState();
    leaveTo(10);
}

} // namespace cv5::manager
