#include "daemon/app/daemon_message.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

namespace cv5::daemon {

namespace {

MessageHandler& handler() {
    static MessageHandler h;
    return h;
}

const char* kindName(MessageKind kind) {
    switch (kind) {
    case MessageKind::Information:
        return "information";
    case MessageKind::Warning:
        return "warning";
    case MessageKind::Error:
        return "error";
    }
    return "information";
}

void logMessage(const DaemonMessage& m) {
    const QString path = qEnvironmentVariable("CV5_MESSAGE_LOG");
    if (path.isEmpty())
        return;
    QFile log(path);
    if (log.open(QIODevice::Append | QIODevice::Text))
        log.write(QStringLiteral("%1 %2\n").arg(QLatin1String(kindName(m.kind))).arg(m.key).toUtf8());
}

} // namespace

void setMessageHandler(MessageHandler h) {
    handler() = std::move(h);
}

MessageAnswer showDaemonMessage(const DaemonMessage& m) {
    logMessage(m);
    if (handler())
        return handler()(m);

    const QMessageBox::Icon icon = m.kind == MessageKind::Error     ? QMessageBox::Critical
                                   : m.kind == MessageKind::Warning ? QMessageBox::Warning
                                                                    : QMessageBox::Information;
    QWidget* owner = m.owner ? m.owner : QApplication::activeWindow();
    QPointer<QMessageBox> box = new QMessageBox(icon, m.caption, m.text, QMessageBox::NoButton, owner);
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    if (m.buttons == MessageButtons::YesNo) {
        box->addButton(QMessageBox::Yes);
        box->addButton(QMessageBox::No);
        box->setDefaultButton(QMessageBox::Yes);
    } else {
        box->addButton(QMessageBox::Ok);
    }
    if (m.topMost)
        box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    bool ok = false;
    const int dismissMs = qEnvironmentVariableIntValue("CV5_AUTO_DISMISS_MS", &ok);
    if (ok && dismissMs >= 0) {
        QTimer::singleShot(dismissMs, box, [box, yesNo = m.buttons == MessageButtons::YesNo] {
            if (box)
                box->done(yesNo ? QMessageBox::No : QMessageBox::Ok);
        });
    }
    box->raise();
    box->activateWindow();
    const int result = box->exec();
    delete box.data();
    switch (result) {
    case QMessageBox::Ok:
        return MessageAnswer::Ok;
    case QMessageBox::Yes:
        return MessageAnswer::Yes;
    case QMessageBox::No:
        return MessageAnswer::No;
    default:
        return MessageAnswer::Closed;
    }
}

} // namespace cv5::daemon
