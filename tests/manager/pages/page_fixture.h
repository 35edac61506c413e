// Shared fixture of the page tests: a virtual token in slot 1, the module bound in this process, a
// private machine root (registry, language files) and a recorder behind the message dialogs.
#pragma once

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "manager/pages/config_page.h"
#include "manager/shell/language.h"
#include "manager/shell/message_dlg.h"
#include "manager/token/pin_decision.h"
#include "manager/token/slot_manager.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "temp_dir.h"
#include "ui/modal_recorder.h"
#include "vtoken_fixture.h"

using namespace cv5::manager;
using namespace cv5::ui;

namespace pagetest {

inline constexpr const char* kSerial = "PAGES0000000001";
inline constexpr const char* kSoPin = "87654321";
inline constexpr const char* kUserPin = "12345678";
inline constexpr const char* kLabel = "Pages Token";

class PageFixture : public cv5test::VTokenFixture {
protected:
    void SetUp() override {
        VTokenFixture::SetUp();
        root_ = std::make_unique<cv5test::TempDir>("cv5pages");
        qputenv("CV5_ROOT", QByteArray::fromStdString(root_->str()));
        resetLanguageTableForTesting();
        resetTokenStateForTesting();
        g_lastChanceMark = 0;
        createToken(kSerial, 1, kSoPin, kUserPin, kLabel);
        if (HasFatalFailure())
            return;
        CTokenModule::setModuleNameForTesting(modulePath());
        ASSERT_TRUE(CTokenModule::instance().bind());
        g_currentSlot = 1;
        g_tokenSlot = 1;
        recorder_ = std::make_unique<MessageRecorder>();
    }

    void TearDown() override {
        // A page that asked for another one is left to the main window, which a page test has not:
        // every page still alive goes here.
        for (const QPointer<QWidget>& opened : opened_)
            delete opened.data();
        opened_.clear();
        recorder_.reset();
        CSlotManager::instance().clear();
        CTokenModule::instance().unbind();
        CTokenModule::setModuleNameForTesting("");
        resetTokenStateForTesting();
        g_lastChanceMark = 0;
        qunsetenv("CV5_ROOT");
        root_.reset();
        VTokenFixture::TearDown();
    }

    // Creates the page as a window of its own, shown and activated, recording the pages it asks for.
    template <class Page> Page* open() {
        auto* page = new Page(nullptr);
        page_ = page;
        opened_.emplace_back(page);
        QObject::connect(page, &CConfigPage::pageRequested, page, [this](int n) { requested_.push_back(n); });
        page->show();
        page->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page));
        EXPECT_TRUE(QTest::qWaitFor([page] { return page->activated(); }, 10000));
        return page;
    }

    // Types the text key by key; characters without a key of their own arrive as input-method text.
    static void type(QLineEdit* field, const QString& text) {
        field->clear();
        for (QChar c : text) {
            if (c.unicode() < 0x80)
                QTest::keyClick(field, c.toLatin1());
            else
                field->insert(QString(c));
        }
    }

    const std::vector<MessageRecorder::Message>& messages() const { return recorder_->messages(); }
    std::vector<int> keys() const {
        std::vector<int> out;
        for (const auto& m : recorder_->messages())
            out.push_back(m.key);
        return out;
    }
    const std::vector<int>& requested() const { return requested_; }

    // Tries a PIN in a session of its own and logs out again; the result of C_Login.
    static CK_RV login(CK_USER_TYPE user, const std::string& pin) {
        CK_FUNCTION_LIST* f = CTokenModule::instance().functionList();
        CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
        CK_RV rv = f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
        if (rv != CKR_OK)
            return rv;
        rv =
            f->C_Login(s, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
        f->C_Logout(s);
        f->C_CloseSession(s);
        return rv;
    }

    // The token's label as read through the module, with its padding; "?" when it cannot be read.
    static std::string tokenLabel() {
        CK_TOKEN_INFO info{};
        if (CTokenModule::instance().functionList()->C_GetTokenInfo(1, &info) != CKR_OK)
            return "?";
        return std::string(reinterpret_cast<const char*>(info.label), sizeof(info.label));
    }

    static int userTries() {
        uint8_t so = 0, user = 0;
        return readPinTries(1, so, user) ? user : -1;
    }
    static int soTries() {
        uint8_t so = 0, user = 0;
        return readPinTries(1, so, user) ? so : -1;
    }

    void setTries(const char* which, int n) {
        auto r = run({"set", "--serial", kSerial, which, std::to_string(n)});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    std::unique_ptr<cv5test::TempDir> root_;
    std::unique_ptr<MessageRecorder> recorder_;
    std::vector<QPointer<QWidget>> opened_;
    QPointer<CConfigPage> page_;
    std::vector<int> requested_;
};

// The last-chance warning the message dialog shows in place of the user-PIN last-try text.
inline QString lastChanceWarning() {
    return QStringLiteral(
        "\nWARNING: This is your last chance. Corvalin CV5 will be blocked if invalid User PIN is entered.");
}

} // namespace pagetest
