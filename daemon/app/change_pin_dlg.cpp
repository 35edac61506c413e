/*
 * Builds and runs the change-PIN dialog. The constructor lays out three password edits whose
 * length limits come from the edition's layout or, when the layout allows, from the token, and
 * each text change re-checks whether OK may be pressed. OK passes the old and new PIN to the
 * changePin call and picks a message from the result, asking the triesLeft call when the failure
 * may have cost a try. Every message goes through message(), which takes its texts from the
 * optional lookup with the edition's built-in text as fallback.
 */
#include "daemon/app/change_pin_dlg.h"

#include "daemon/app/daemon_message.h"
#include "daemon/config/localise.h"
#include "daemon/config/texts.h"
#include "daemon/monitor/token_event.h"
#include "daemon/monitor/token_watcher.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

namespace cv5::daemon {

namespace {

// Return values of changePin that onOk treats specially: kPinLocked closes the dialog, and under
// PinIncorrectOnly only kPinIncorrect leads on to the tries query.
constexpr CK_RV kPinIncorrect = 0xA0;
constexpr CK_RV kPinLocked = 0xA4;

QLabel* label(const std::u16string_view text, int id, QWidget* parent) {
    auto* l = new QLabel(toQString(text), parent);
    l->setProperty("controlId", id);
    return l;
}

QLineEdit* pinEdit(int id, int maxLength, QWidget* parent) {
    auto* e = new QLineEdit(parent);
    e->setProperty("controlId", id);
    e->setEchoMode(QLineEdit::Password);
    e->setMaxLength(maxLength);
    e->setContextMenuPolicy(Qt::NoContextMenu); // no copying a PIN out
    return e;
}

// Clears the text of an edit and the copy the undo history keeps.
void wipe(QLineEdit* e) {
    e->clear();
    e->setModified(false);
}

} // namespace

// Each lambda captures the watcher by reference, so the watcher must outlive the returned calls;
// hasFunctionList is read once, here.
PinTokenCalls pinCallsFor(CTokenWatcher& watcher) {
    PinTokenCalls calls;
    calls.hasFunctionList = watcher.functionList() != nullptr;
    calls.changePin = [&watcher](CK_SLOT_ID slot, std::u16string_view o, std::u16string_view n) {
        return watcher.changeUserPin(slot, o, n);
    };
    calls.triesLeft = [&watcher](CK_SLOT_ID slot, int* tries) {
        return watcher.userPinTriesLeft(slot, tries);
    };
    calls.limits = [&watcher](CK_SLOT_ID slot, unsigned long* lo, unsigned long* hi) {
        return watcher.pinLengthLimits(slot, lo, hi);
    };
    return calls;
}

CChangePinDlg::CChangePinDlg(const Edition& edition, CK_SLOT_ID slot, PinTokenCalls calls, TextLookup text,
                             QWidget* parent)
    : QDialog(parent), m_edition(edition), m_slot(slot), m_calls(std::move(calls)), m_text(std::move(text)) {
    const PinDialogLayout& layout = edition.pinDialog;
    setObjectName(QStringLiteral("CChangePinDlg"));
    setProperty("controlId", 137);
    setWindowTitle(toQString(edition.pinTexts.caption.text));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    QFont f(toQString(layout.fontFace));
    f.setPointSize(layout.fontPoints);
    setFont(f);

    m_min = layout.minPinLength;
    m_max = layout.maxPinLength;
    // Token limits replace the layout's only when the call returns 0 and 0 < lo <= hi <= 255; e.g.
    // lo 4, hi 8 gives m_min 4 and m_max 8, while lo 0 or a failing call keeps the layout's
    // values.
    if (layout.limitsFromTokenInfo && m_calls.limits) {
        unsigned long lo = 0, hi = 0;
        if (m_calls.limits(slot, &lo, &hi) == 0 && lo > 0 && hi >= lo && hi <= 255) {
            m_min = static_cast<int>(lo);
            m_max = static_cast<int>(hi);
        }
    }
    // The current edition's edits take at most 12 characters; the earlier one follows the token.
    const int editMax = layout.limitsFromTokenInfo ? m_max : 12;

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(4);
    grid->addWidget(label(layout.oldLabel, layout.oldLabelId, this), 0, 0);
    m_old = pinEdit(layout.oldEditId, editMax, this);
    grid->addWidget(m_old, 1, 0);
    m_limits = label(layout.newLabel, layout.newLabelId, this);
    grid->addWidget(m_limits, 2, 0);
    m_new = pinEdit(layout.newEditId, editMax, this);
    grid->addWidget(m_new, 3, 0);
    grid->addWidget(label(layout.confirmLabel, layout.confirmLabelId, this), 4, 0);
    m_confirm = pinEdit(layout.confirmEditId, editMax, this);
    grid->addWidget(m_confirm, 5, 0);

    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setProperty("controlId", 1);
    m_ok->setDefault(true);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setProperty("controlId", 2);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_ok);
    buttons->addWidget(m_cancel);

    auto* top = new QVBoxLayout(this);
    top->setContentsMargins(14, 12, 14, 12);
    top->addLayout(grid);
    top->addStretch();
    top->addLayout(buttons);

    // Dialog units of Tahoma 8: 1.5 pixels across, 1.625 down.
    setMinimumSize(qRound(layout.widthDu * 1.5), qRound(layout.heightDu * 1.625));

    // OK is disabled and the limits label filled after localiseDialog, so these are the settings
    // that remain; e.g. limits 4 and 8 become the two numbers in the limits text.
    localiseDialog(this, 137);
    m_ok->setEnabled(false);
    m_limits->setText(formatText(this->text(layout.limits),
                                 {static_cast<long long>(m_min), static_cast<long long>(m_max)}));

    // Each edit gets the focus filter and re-runs updateOk on every text change, so OK follows the
    // lengths as they are typed.
    for (QLineEdit* e : {m_old, m_new, m_confirm}) {
        e->installEventFilter(this);
        connect(e, &QLineEdit::textChanged, this, &CChangePinDlg::updateOk);
    }
    connect(m_ok, &QPushButton::clicked, this, &CChangePinDlg::onOk);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

CChangePinDlg::~CChangePinDlg() {
    for (QLineEdit* e : {m_old, m_new, m_confirm})
        wipe(e);
}

int CChangePinDlg::exec() {
    if (!m_calls.hasFunctionList) {
        setResult(QDialog::Rejected);
        return QDialog::Rejected;
    }
    return QDialog::exec();
}

QString CChangePinDlg::text(const LocalText& t) const {
    const QString fallback = toQString(t.text);
    // Id 0 means the text has no lookup entry; then, or without a lookup, the built-in text is
    // used as it stands.
    if (t.id == 0 || !m_text)
        return fallback;
    return m_text(t.id, fallback);
}

bool CChangePinDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn) {
        if (auto* e = qobject_cast<QLineEdit*>(watched)) {
            // After the focus handling has placed the caret (or selected all), put it at the end.
            QMetaObject::invokeMethod(
                e, [e] { e->deselect(), e->setCursorPosition(e->text().size()); }, Qt::QueuedConnection);
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CChangePinDlg::updateOk() {
    const int o = m_old->text().size();
    const int n = m_new->text().size();
    const int c = m_confirm->text().size();
    // Lengths only: with limits 4 to 8, an old PIN of 4 and new and confirm of 6 each enable OK
    // even if new and confirm differ; onOk compares their content.
    m_ok->setEnabled(o >= m_min && n >= m_min && n <= m_max && c == n);
}

void CChangePinDlg::message(const LocalText& t, const QString& shown, int kind, bool ownerIsDialog,
                            bool successCaption) {
    const PinDialogTexts& texts = m_edition.pinTexts;
    DaemonMessage m;
    m.owner = ownerIsDialog ? this : nullptr;
    const LocalText& captionText = successCaption ? texts.caption : texts.messageCaption;
    // An empty built-in caption falls back to the window title; successCaption picks the main
    // caption over the message caption.
    m.caption = captionText.text.empty() ? windowTitle() : text(captionText);
    m.text = shown;
    m.kind = static_cast<MessageKind>(kind);
    m.key = t.id;
    showDaemonMessage(m);
}

void CChangePinDlg::onOk() {
    const PinDialogTexts& t = m_edition.pinTexts;
    constexpr int info = static_cast<int>(MessageKind::Information);
    constexpr int error = static_cast<int>(MessageKind::Error);
    // A mismatch keeps the old and new PINs and clears only the confirmation, with focus back on
    // it.
    if (m_new->text() != m_confirm->text()) {
        wipe(m_confirm);
        m_confirm->setFocus();
        message(t.mismatch, text(t.mismatch), error, false);
        return;
    }

    // The copies passed to the call are filled with zero characters right after it, whatever it
    // returned.
    std::u16string oldPin = m_old->text().toStdU16String();
    std::u16string newPin = m_new->text().toStdU16String();
    const CK_RV rv = m_calls.changePin ? m_calls.changePin(m_slot, oldPin, newPin) : CKR_GENERAL_ERROR;
    std::fill(oldPin.begin(), oldPin.end(), u'\0');
    std::fill(newPin.begin(), newPin.end(), u'\0');

    if (rv == CKR_OK) {
        message(t.success, text(t.success), info, false, true);
        accept();
        return;
    }
    if (isTokenGone(rv)) {
        removed();
        return;
    }
    // Every failure from here on clears the old PIN; the new and confirm edits keep their text for
    // another attempt.
    wipe(m_old);
    if (rv == kPinLocked) {
        message(t.blocked, text(t.blocked), error, false);
        reject();
        return;
    }
    // Under PinIncorrectOnly any other failure is reported with its code and the dialog stays
    // open, without asking for tries.
    if (t.rule == PinFailureRule::PinIncorrectOnly && rv != kPinIncorrect) {
        failed(rv);
        return;
    }
    int tries = 0;
    const CK_RV triesRv = m_calls.triesLeft ? m_calls.triesLeft(m_slot, &tries) : CKR_GENERAL_ERROR;
    if (isTokenGone(triesRv)) {
        removed();
        return;
    }
    if (triesRv != CKR_OK) {
        failed(triesRv);
        return;
    }
    // E.g. tries 3 puts 3 into the tries-left text, shown as information and owned by the dialog;
    // 1 warns of the last try; 0 or less reports the PIN blocked and closes the dialog.
    if (tries > 1) {
        message(t.triesLeft, formatText(text(t.triesLeft), {static_cast<long long>(tries)}), info, true);
    } else if (tries == 1) {
        message(t.lastTry, text(t.lastTry), error, false);
    } else {
        message(t.blocked, text(t.blocked), error, false);
        reject();
    }
}

void CChangePinDlg::removed() {
    const PinDialogTexts& t = m_edition.pinTexts;
    message(t.removed, text(t.removed), static_cast<int>(MessageKind::Error), false);
    reject();
}

void CChangePinDlg::failed(CK_RV rv) {
    const PinDialogTexts& t = m_edition.pinTexts;
    // The failure code is formatted into the failed text and, when a suffix exists, into the
    // suffix too; the dialog stays open.
    QString shown = formatText(text(t.failed), {static_cast<long long>(rv)});
    if (!t.failedSuffix.text.empty())
        shown += formatText(text(t.failedSuffix), {static_cast<long long>(rv)});
    message(t.failed, shown, static_cast<int>(MessageKind::Error), false);
}

} // namespace cv5::daemon
