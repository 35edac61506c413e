// Acting on a modal dialog from a test: the dialog's exec() blocks the test, so the action is run
// from the event loop the dialog itself spins. Header only (Qt Widgets).
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>

// Runs action on the modal dialog as soon as one is open (polled from the event loop). The poll belongs
// to the application, so one that never fires is still freed.
inline void whenModalOpens(std::function<void(QWidget*)> action) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, action] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            action(modal);
        }
    });
    timer->start();
}

// Runs action on the next modal dialog once it is open, then closes it; the caller then opens it.
inline void whenModalOpensThenClose(std::function<void(QWidget*)> action) {
    whenModalOpens([action](QWidget* modal) {
        action(modal);
        modal->close();
    });
}
