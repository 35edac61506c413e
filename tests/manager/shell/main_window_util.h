#pragma once
// Shared set-up of the main-window tests: a virtual token, the module bound, the slot model built.

#include "manager/shell/language.h"
#include "manager/shell/main_dlg.h"
#include "manager/token/slot_manager.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "ui/control_id.h"
#include "ui/fonts.h"

#include <QLabel>
#include <QStringList>
#include <QTreeWidget>

#include "tree_find.h"
#include "vtoken_fixture.h"

using namespace cv5::manager;
using namespace cv5::ui;

class MainWindowFixture : public cv5test::VTokenFixture {
protected:
    void SetUp() override {
        VTokenFixture::SetUp();
        // Machine-wide files (language file, registry) come from a private root, never the real one.
        qputenv("CV5_ROOT", QByteArray::fromStdString(tempDir().str() + "/root"));
        resetLanguageTableForTesting();
        loadManagerFonts();
        resetTokenStateForTesting();
    }
    void TearDown() override {
        CSlotManager::instance().clear();
        CTokenModule::instance().unbind();
        resetTokenStateForTesting();
        resetLanguageTableForTesting();
        qunsetenv("CV5_ROOT");
        VTokenFixture::TearDown();
    }
    // Binds the module and builds the slot model as start-up does.
    void startUp() {
        ASSERT_TRUE(CTokenModule::instance().bind());
        ASSERT_TRUE(CSlotManager::instance().enumerate());
    }
};

inline QStringList topLevelTexts(QTreeWidget* tree) {
    QStringList texts;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        texts << tree->topLevelItem(i)->text(0).section(u'\n', 0,
                                                        0); // the root's second line names the token
    return texts;
}

inline QStringList configurationTexts(QTreeWidget* tree) {
    QStringList texts;
    if (tree->topLevelItemCount() == 0)
        return texts;
    QTreeWidgetItem* config = tree->topLevelItem(0);
    for (int i = 0; i < config->childCount(); ++i)
        texts << config->child(i)->text(0);
    return texts;
}

// Stand-ins for the pages the program registers: each shows its title in control 1016.
inline void registerTitledPages(CManagerMainDlg& dlg) {
    const struct {
        int page;
        const char* title;
    } pages[] = {{CManagerMainDlg::kPageTokenName, "Configuration - Change Token Name"},
                 {CManagerMainDlg::kPageUserPin, "Configuration - Change User PIN"},
                 {CManagerMainDlg::kPageSoPin, "Configuration - Change SO PIN"},
                 {CManagerMainDlg::kPageUnblockPin, "Configuration - Unblock User PIN"},
                 {CManagerMainDlg::kPageCertificates, "Certificate Manager"},
                 {CManagerMainDlg::kPageLogin, "Login Token"},
                 {CManagerMainDlg::kPageInitToken, "Configuration - Initialize Token:"},
                 {CManagerMainDlg::kPageOptions, "Default Token Option"}};
    for (const auto& p : pages) {
        const QString title = QString::fromLatin1(p.title);
        dlg.registerPageFactory(p.page, [title](CManagerMainDlg* main) -> QWidget* {
            auto* page = new QWidget(main->pageArea());
            auto* label = new QLabel(title, page);
            cv5::ui::setControlId(label, 1016);
            return page;
        });
    }
}
