// Waiting on the Qt event loop in tests that run a GUI or token watcher.
// Header only: the rest of the test support does not link Qt.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

// Runs the event loop until cond holds; false after a generous time.
template <typename Cond> bool waitUntil(Cond cond, int timeoutMs = 30000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!cond()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Outside a running loop deleteLater() waits for this, as QTest::qWait does it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(5);
    }
    return true;
}
