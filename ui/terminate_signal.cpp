/*
 * This is a self-pipe. install() makes a non-blocking, close-on-exec pipe and routes SIGTERM, and
 * SIGINT when asked, to a handler that sets a flag and writes one byte. A TerminateSignal watches
 * the read end with a QSocketNotifier, empties it and emits terminateRequested on the event loop's
 * thread. install must come before construction: an object made without the pipe never emits.
 * requested() covers signals that arrived before any object existed.
 */
#include "ui/terminate_signal.h"

#include <QSocketNotifier>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace cv5::ui {

namespace {
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_requested{false};

void onSignal(int) {
    g_requested = true;
    const char byte = 1;
    // Only async-signal-safe calls here. A full pipe already carries the request.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
}
} // namespace

bool TerminateSignal::install(bool alsoInterrupt) {
    // A second call returns true without touching the handlers, even when alsoInterrupt differs
    // from the first call.
    if (g_pipe[0] >= 0)
        return true;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by the signal resume instead of failing with EINTR
    // elsewhere in the program.
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 &&
           (!alsoInterrupt || ::sigaction(SIGINT, &action, nullptr) == 0);
}

bool TerminateSignal::requested() {
    return g_requested.load();
}

TerminateSignal::TerminateSignal(QObject* parent) : QObject(parent) {
    if (g_pipe[0] < 0)
        return;
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        // Reading until the non-blocking pipe is empty folds several signals into one emission and
        // stops the notifier from firing again for bytes already seen.
        while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
        }
        emit terminateRequested();
    });
}

TerminateSignal::~TerminateSignal() = default;

} // namespace cv5::ui
