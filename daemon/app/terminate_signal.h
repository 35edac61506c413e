#pragma once
// SIGTERM and SIGINT become a Qt signal on the UI thread (self-pipe): a desktop session ends its
// programs with SIGTERM, and that must run the daemon's orderly shutdown like the instance message 1.

#include <QObject>

class QSocketNotifier;

namespace cv5::daemon {

class TerminateSignal : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; call before anything can be asked to end.
    static bool install();
    explicit TerminateSignal(QObject* parent = nullptr);
    ~TerminateSignal() override;
    // A signal arrived (possibly before this object existed).
    static bool requested();

signals:
    void terminateRequested();

private:
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace cv5::daemon
