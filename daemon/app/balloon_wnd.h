#pragma once
// The daemon's own balloon window: a small yellow note with rounded corners near the bottom-right
// corner of the screen. Used where the desktop cannot show the tray icon's balloons.

#include <QBasicTimer>
#include <QFont>
#include <QPolygon>
#include <QString>
#include <QWidget>

namespace cv5::daemon {

class CBalloonWnd : public QWidget {
    Q_OBJECT
public:
    // className: "BALLOON" and the edition's identifier. languageId 2052 picks a CJK face when one is
    // installed.
    explicit CBalloonWnd(const QString& className, int languageId = 1033);
    ~CBalloonWnd() override;

    // An empty text hides the window.
    void show(const QString& text, int seconds);

    // The 25-point outline for a window of w x h.
    static QPolygon outline(int w, int h);
    // Size from the text measured with the normal font, line by line.
    QSize measure(const QString& text) const;

    QString text() const { return m_text; }
    int remainingSeconds() const { return m_seconds; }
    const QFont& normalFont() const { return m_font; }
    QString className() const { return m_className; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    QString m_className;
    QString m_text;
    int m_seconds = 0;
    QFont m_font;
    QFont m_boldFont;
    QBasicTimer m_tick;
};

} // namespace cv5::daemon
