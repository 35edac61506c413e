#pragma once
// Turns SIGTERM (and, when asked, SIGINT) into a Qt signal on the UI thread (self-pipe): a desktop
// session ends its programs with SIGTERM, and that must run the program's orderly shutdown.

#include <QObject>

class QSocketNotifier;

namespace cv5::ui {

class TerminateSignal : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; call before anything can be asked to end.
    static bool install(bool alsoInterrupt = false);
    explicit TerminateSignal(QObject* parent = nullptr);
    ~TerminateSignal() override;
    // A signal arrived (possibly before this object existed).
    static bool requested();

signals:
    void terminateRequested();

private:
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace cv5::ui
