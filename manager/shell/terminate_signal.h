#pragma once
// Turns SIGTERM into a Qt signal on the UI thread (self-pipe), so a terminate request closes the
// manager in an orderly way: window closed, watcher stopped, sessions closed, module unbound.

#include <QObject>

class QSocketNotifier;

namespace cv5::manager {
class TerminateSignal : public QObject {
    Q_OBJECT
public:
    // Installs the SIGTERM handler; call before anything can be asked to end.
    static bool install();
    explicit TerminateSignal(QObject* parent = nullptr);
    ~TerminateSignal() override;
    // A SIGTERM arrived (possibly before this object existed).
    static bool requested();

signals:
    void terminateRequested();

private:
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace cv5::manager
