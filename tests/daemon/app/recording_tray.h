// A tray that records what the daemon asks of it.
#pragma once

#include "daemon/app/tray.h"

#include <QStringList>
#include <ostream>

// Readable failures for the recorded calls.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
// Prints a list as { "a" "b" }, so a failed comparison shows each recorded call.
inline void PrintTo(const QStringList& l, std::ostream* os) {
    *os << '{';
    for (const QString& s : l)
        *os << " \"" << s.toStdString() << '"';
    *os << " }";
}

class RecordingTray : public cv5::daemon::TrayBackend {
    Q_OBJECT
public:
    // Each override appends one line, e.g. add(3, "tip") records "add 3 tip", so tests compare
    // whole call sequences as strings.
    void add(int iconId, const QString& tip) override {
        calls << QStringLiteral("add %1 %2").arg(iconId).arg(tip);
    }
    void remove() override { calls << QStringLiteral("remove"); }
    void setIcon(int iconId) override { calls << QStringLiteral("icon %1").arg(iconId); }
    void showBalloon(const QString& text, int timeoutMs) override {
        calls << QStringLiteral("balloon [%1] %2").arg(text).arg(timeoutMs);
    }
    bool canShowBalloons() const override { return balloonsPossible; }

    // Emit the backend's signals as a double-click or a tray restart would.
    void doubleClick() { emit doubleClicked(); }
    void restart() { emit trayRestarted(); }

    // Returns the calls so far and clears them, so each check sees only the calls made since the
    // previous take.
    QStringList take() {
        QStringList out = calls;
        calls.clear();
        return out;
    }

    QStringList calls;
    bool balloonsPossible = true;
};
