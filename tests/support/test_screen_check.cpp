// The clipping check itself: it must see a cut-off text, and must not see one where the text fits.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <gtest/gtest.h>

#include "screen_check.h"

namespace {

struct ClipCase {
    const char* name;
    QWidget* (*make)(QWidget* parent, int width);
};

const QString kText = QStringLiteral("Configuration - Change User PIN");

QWidget* label(QWidget* p, int w) {
    auto* l = new QLabel(kText, p);
    l->setGeometry(0, 0, w, 24);
    return l;
}
QWidget* wrapped(QWidget* p, int w) {
    // Three times the text: fits in three lines of a wide box, not in a narrow one.
    auto* l = new QLabel(kText + u' ' + kText + u' ' + kText, p);
    l->setWordWrap(true);
    l->setGeometry(0, 0, w, 60);
    return l;
}
QWidget* button(QWidget* p, int w) {
    auto* b = new QPushButton(kText, p);
    b->setGeometry(0, 0, w, 24);
    return b;
}
QWidget* check(QWidget* p, int w) {
    auto* c = new QCheckBox(kText, p);
    c->setGeometry(0, 0, w, 24);
    return c;
}
QWidget* readOnlyEdit(QWidget* p, int w) {
    auto* e = new QLineEdit(kText, p);
    e->setReadOnly(true);
    e->setGeometry(0, 0, w, 24);
    return e;
}

class ScreenCheck : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ScreenCheck, SeesCutTextAndOnlyThat) {
    QWidget narrow, wide;
    GetParam().make(&narrow, 60);
    GetParam().make(&wide, 600);
    narrow.resize(700, 100);
    wide.resize(700, 100);
    narrow.show();
    wide.show();
    EXPECT_EQ(cv5test::clippedTexts(&narrow).size(), 1);
    EXPECT_TRUE(cv5test::clippedTexts(&wide).isEmpty())
        << cv5test::clippedTexts(&wide).join(u'\n').toStdString();
    // Hidden widgets are not looked at.
    narrow.hide();
    EXPECT_TRUE(cv5test::clippedTexts(&narrow).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Widgets, ScreenCheck,
                         ::testing::Values(ClipCase{"label", label}, ClipCase{"wrapped_label", wrapped},
                                           ClipCase{"button", button}, ClipCase{"check_box", check},
                                           ClipCase{"read_only_line_edit", readOnlyEdit}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenCheck, AnEditableBoxMayScrollButNotCutLines) {
    QWidget root;
    auto* e = new QLineEdit(kText, &root);
    e->setGeometry(0, 0, 60, 24);
    root.show();
    EXPECT_TRUE(cv5test::clippedTexts(&root).isEmpty());
    e->setGeometry(0, 0, 60, 6);
    EXPECT_EQ(cv5test::clippedTexts(&root).size(), 1);
}

TEST(ScreenCheck, ATooShortLabelIsSeen) {
    QWidget root;
    auto* l = new QLabel(QStringLiteral("Two\nlines"), &root);
    l->setGeometry(0, 0, 200, 10);
    root.show();
    EXPECT_EQ(cv5test::clippedTexts(&root).size(), 1);
}

// A label wide enough for its text is still cut where its parent ends or a control lies over the text.
TEST(ScreenCheck, ParentEdgeAndCoveringSiblingCutTheText) {
    QWidget root;
    root.resize(700, 100);
    auto* page = new QWidget(&root);
    page->setGeometry(0, 0, 120, 100);
    auto* l = new QLabel(kText, page);
    l->setGeometry(0, 0, 400, 24);
    root.show();
    EXPECT_EQ(cv5test::clippedTexts(&root).size(), 1);

    page->resize(600, 100);
    EXPECT_TRUE(cv5test::clippedTexts(&root).isEmpty());
    auto* edit = new QLineEdit(page);
    edit->setGeometry(60, 0, 200, 24);
    edit->show();
    const QStringList under = cv5test::clippedTexts(&root);
    ASSERT_EQ(under.size(), 1);
    EXPECT_TRUE(under[0].contains(QStringLiteral("lies under QLineEdit"))) << under[0].toStdString();
    // Beside the text, not over it.
    edit->move(400, 0);
    EXPECT_TRUE(cv5test::clippedTexts(&root).isEmpty());
}

} // namespace
