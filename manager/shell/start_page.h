#pragma once
// The start ("About") page shown on opening and after every token insertion or removal.

#include <QWidget>

class CStartPage : public QWidget {
    Q_OBJECT
public:
    explicit CStartPage(QWidget* parent = nullptr);
    static constexpr int kPictureId = 1061;
};

// A page whose real implementation is not part of this build: only its bold title.
QWidget* createPlaceholderPage(QWidget* parent, const QString& title);
