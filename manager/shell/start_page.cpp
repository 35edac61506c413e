/*
 * Builds the start page as a fixed 372x310 widget holding one picture label.
 */
#include "manager/shell/start_page.h"

#include "manager/res/icons.h"
#include "ui/control_id.h"
#include "ui/fonts.h"

#include <QLabel>

namespace cv5::manager {

using ui::setControlId;

CStartPage::CStartPage(QWidget* parent) : QWidget(parent) {
    setGeometry(0, 0, 372, 310);
    auto* picture = new QLabel(this);
    setControlId(picture, kPictureId);
    const QPixmap pm = managerBitmap(188);
    picture->setPixmap(pm);
    // The label takes the bitmap's own size, so it is neither scaled nor cropped.
    picture->setGeometry(20, 40, pm.width(), pm.height());
}

} // namespace cv5::manager
