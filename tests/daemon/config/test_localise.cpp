/*
 * Checks that localiseDialog, given a CLangPack pointed at a language file written into the test
 * install directory, sets a dialog's window title from the string id it is passed and each child
 * widget's text or title from its "controlId" property. Widgets below a group box are reached too.
 * A line edit, id 0, a widget with no id and an id missing from the file all keep their text. A
 * pack whose prefix names no file leaves every text as it was.
 */
#include "daemon/config/lang_pack.h"
#include "daemon/config/localise.h"

#include "config_env.h"

#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace cv5::daemon;

namespace {

// Sets the integer "controlId" property that localiseDialog matches against the file's [strings]
// keys, and returns the same pointer so the call can wrap the widget's construction.
template <class W> W* withId(W* widget, int id) {
    widget->setProperty("controlId", id);
    return widget;
}

TEST(LocaliseDialog, ButtonsAndLabelsByControlIdOthersKeepTheirText) {
    cv5test::ConfigEnv env;
    // The name is the prefix set below, an underscore and the language id 1031. The file also
    // holds entries for the edit's id (1015) and for id 0, so the checks further down show that
    // those widgets are skipped, not just left without a string.
    cv5test::ConfigEnv::writeFile(
        env.install() / "lang" / "cv5voruv_1031.lng",
        "\xEF\xBB\xBF[settings]\r\nCodePage=1252\r\nLanguage=Deutsch\r\n[strings]\r\n"
        "137=PIN \xC3\xA4ndern\r\n1=Weiter\r\n2=Abbrechen\r\n1014=Alte PIN:\r\n"
        "1015=edit text\r\n1018=Best\xC3\xA4tigen:\r\n1020=Gruppe\r\n0=zero\r\n");
    CLangPack pack;
    // The prefix is appended straight to the directory, so the directory has to end in "/".
    pack.setDirectory(QString::fromStdString(env.install().string()) + "/");
    pack.setPrefix("lang/cv5voruv");
    pack.setLanguageId(1031);

    QDialog dialog;
    dialog.setWindowTitle("Change User PIN");
    auto* layout = new QVBoxLayout(&dialog);
    auto* oldLabel = withId(new QLabel("Old User PIN:"), 1014);
    auto* oldEdit = withId(new QLineEdit("typed"), 1015);
    auto* group = withId(new QGroupBox("Group"), 1020);
    auto* nested = withId(new QLabel("Confirm User PIN:"), 1018); // inside the group box
    (new QVBoxLayout(group))->addWidget(nested);
    auto* ok = withId(new QPushButton("OK"), 1);
    // A check box with id 2 takes its string as the push button with id 1 does.
    auto* cancel = withId(new QCheckBox("Cancel"), 2);
    auto* zero = withId(new QLabel("zero id"), 0);
    auto* noId = new QLabel("no id");
    auto* unknown = withId(new QLabel("not in the file"), 1016);
    for (QWidget* w :
         std::initializer_list<QWidget*>{oldLabel, oldEdit, group, ok, cancel, zero, noId, unknown})
        layout->addWidget(w);

    // Id 137 is used for the window title, which is why the file holds a 137 entry.
    localiseDialog(pack, &dialog, 137);
    EXPECT_EQ(dialog.windowTitle(), QString::fromUtf16(u"PIN ändern"));
    EXPECT_EQ(oldLabel->text(), u"Alte PIN:");
    // The line edit keeps what the user typed although the file has an entry for 1015.
    EXPECT_EQ(oldEdit->text(), u"typed");
    EXPECT_EQ(group->title(), u"Gruppe");
    EXPECT_EQ(nested->text(), QString::fromUtf16(u"Bestätigen:"));
    EXPECT_EQ(ok->text(), u"Weiter");
    EXPECT_EQ(cancel->text(), u"Abbrechen");
    EXPECT_EQ(zero->text(), u"zero id");
    EXPECT_EQ(noId->text(), u"no id");
    EXPECT_EQ(unknown->text(), u"not in the file");

    // Without a language file everything keeps its text.
    CLangPack english;
    english.setDirectory(QString::fromStdString(env.install().string()) + "/");
    // No language id is set and no file matches this prefix, so the pack has nothing to give.
    english.setPrefix("lang/none");
    QDialog plain;
    plain.setWindowTitle("Change User PIN");
    auto* label = withId(new QLabel("Old User PIN:", &plain), 1014);
    localiseDialog(english, &plain, 137);
    EXPECT_EQ(plain.windowTitle(), u"Change User PIN");
    EXPECT_EQ(label->text(), u"Old User PIN:");
}

} // namespace
