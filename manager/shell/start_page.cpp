#include "manager/shell/start_page.h"

#include "manager/res/icons.h"
#include "manager/shell/control_id.h"
#include "manager/shell/fonts.h"

#include <QLabel>

CStartPage::CStartPage(QWidget* parent) : QWidget(parent) {
    setGeometry(0, 0, 372, 310);
    auto* picture = new QLabel(this);
    setControlId(picture, kPictureId);
    const QPixmap pm = managerBitmap(188);
    picture->setPixmap(pm);
    picture->setGeometry(20, 40, pm.width(), pm.height());
}

QWidget* createPlaceholderPage(QWidget* parent, const QString& title) {
    auto* page = new QWidget(parent);
    auto* label = new QLabel(title, page);
    setControlId(label, 1016);
    label->setFont(managerFont(16, true));
    label->setGeometry(10, 10, 400, 24);
    return page;
}
