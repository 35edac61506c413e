#pragma once
// The start ("About") page shown on opening and after every token insertion or removal.

#include <QWidget>

namespace cv5::manager {
class CStartPage : public QWidget {
    Q_OBJECT
public:
    explicit CStartPage(QWidget* parent = nullptr);
    static constexpr int kPictureId = 1061;
};

} // namespace cv5::manager
