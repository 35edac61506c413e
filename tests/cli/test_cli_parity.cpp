// One table drives the manager's pages and dialogs and the cv5 program on twin tokens: the page works on
// slot 1 in this process, cv5 on slot 2 as a process of its own. Both must tell the user the same texts
// and leave their tokens in the same state.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "cli_fixture.h"
#include "manager/certs/import/import_dlg.h"
#include "manager/certs/import/import_state.h"
#include "manager/pages/change_so_pin_page.h"
#include "manager/pages/change_token_name_page.h"
#include "manager/pages/change_user_pin_page.h"
#include "manager/pages/init_token_page.h"
#include "manager/pages/login_dlg.h"
#include "manager/pages/unblock_user_pin_page.h"
#include "manager/shell/language.h"
#include "manager/shell/message_dlg.h"
#include "manager/token/pin_decision.h"
#include "manager/token/slot_manager.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "pkcs11/objects.h"
#include "ui/control_id.h"
#include "ui/modal_recorder.h"
#include "ui/pin_edit.h"

using namespace cv5::manager;
using namespace cv5::ui;
using namespace clitest;

namespace {

// The two tokens are made alike except for their serials, so any difference after a run comes from
// the page or cv5.
constexpr CK_SLOT_ID kPageSlot = 1;
constexpr CK_SLOT_ID kCliSlot = 2;
// Both tokens start with these PINs; rows use them as the right PINs and 00000000 as a wrong one.
constexpr const char* kUserPin = "12345678";
constexpr const char* kSoPin = "87654321";

// The manager in this process, bound to the virtual token, with a recorder behind its message dialogs.
class ParityFixture : public CliFixture {
protected:
    // CV5_ROOT is also set in this process, so the manager and the cv5 runs read the same machine
    // root.
    void SetUp() override {
        CliFixture::SetUp();
        qputenv("CV5_ROOT", QByteArray::fromStdString(root().string()));
        resetLanguageTableForTesting();
        resetTokenStateForTesting();
        g_lastChanceMark = 0;
        createToken("PARITYPAGE00001", kPageSlot, kSoPin, kUserPin, "Twin");
        createToken("PARITYCLI000001", kCliSlot, kSoPin, kUserPin, "Twin");
        // createToken's own ASSERTs return only from createToken, so the fixture stops here if
        // either token failed.
        ASSERT_FALSE(HasFatalFailure());
        // bind() then loads the virtual token's module from modulePath().
        CTokenModule::setModuleNameForTesting(modulePath());
        ASSERT_TRUE(CTokenModule::instance().bind());
        // Points both the current and the token slot at slot 1, so the pages act on the page token
        // only.
        g_currentSlot = kPageSlot;
        g_tokenSlot = kPageSlot;
        recorder_ = std::make_unique<MessageRecorder>();
    }
    void TearDown() override {
        for (const QPointer<QWidget>& w : opened_)
            delete w.data();
        recorder_.reset();
        CSlotManager::instance().clear();
        CTokenModule::instance().unbind();
        // Cleared so the module name does not carry into later tests.
        CTokenModule::setModuleNameForTesting("");
        resetTokenStateForTesting();
        g_lastChanceMark = 0;
        qunsetenv("CV5_ROOT");
        CliFixture::TearDown();
    }

    template <class Page> Page* open() {
        auto* page = new Page(nullptr);
        opened_.emplace_back(page);
        page->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page));
        return page;
    }

    // Both tokens alike: tries left set through the control tool.
    void setTries(const char* which, int n) {
        // An ASSERT inside this helper ends only the helper, so callers check HasFatalFailure
        // afterwards.
        for (const char* serial : {"PARITYPAGE00001", "PARITYCLI000001"}) {
            auto r = run({"set", "--serial", serial, which, std::to_string(n)});
            ASSERT_EQ(r.exitCode, 0) << r.output;
        }
    }

    // The texts the pages showed, and the manager texts cv5 printed (its own lines carry no key).
    QStringList pageTexts() const {
        // Unlike keys() in the SoftHSM2 tests this leaves the recorder as it is; order is kept, so
        // the comparison checks order as well as text.
        QStringList out;
        for (const auto& m : recorder_->messages())
            out << m.displayedText;
        return out;
    }
    static QStringList cliTexts(const CliRun& run) {
        // Only entries that have a "key" are taken, in the order cv5 printed them.
        QStringList out;
        for (const QJsonValue& m : run.json["messages"].toArray())
            if (m.toObject().contains("key"))
                out << m.toObject()["text"].toString();
        return out;
    }

    // Opens, logs in, logs out and closes a session of its own on any slot and returns C_Login's
    // result; called the same way on both tokens, so wrong PINs cost both the same tries.
    static CK_RV login(CK_SLOT_ID slot, CK_USER_TYPE user, const std::string& pin) {
        CK_FUNCTION_LIST* f = CTokenModule::instance().functionList();
        CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
        CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
        if (rv != CKR_OK)
            return rv;
        rv =
            f->C_Login(s, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
        f->C_Logout(s);
        f->C_CloseSession(s);
        return rv;
    }
    // The whole label field with its padding; "?" when the token info cannot be read, so two
    // unreadable tokens still compare equal.
    static std::string label(CK_SLOT_ID slot) {
        CK_TOKEN_INFO info{};
        if (CTokenModule::instance().functionList()->C_GetTokenInfo(slot, &info) != CKR_OK)
            return "?";
        return std::string(reinterpret_cast<const char*>(info.label), sizeof(info.label));
    }
    // Returned as (user, so), the reverse of readPinTries' argument order; (-1, -1) when the tries
    // cannot be read.
    static std::pair<int, int> tries(CK_SLOT_ID slot) {
        uint8_t so = 0, user = 0;
        if (!readPinTries(slot, so, user))
            return {-1, -1};
        return {user, so};
    }

    std::unique_ptr<MessageRecorder> recorder_;
    std::vector<QPointer<QWidget>> opened_;
};

// --- PIN, initialisation and name ---

enum class Op { Login, ChangeUserPin, ChangeSoPin, Unblock, Init, Rename };

// One PIN, initialisation or rename case, run through the page on slot 1 and through cv5 on slot
// 2.
struct PinRow {
    const char* name;
    Op op;
    const char* first;  // the PIN checked (user or SO), or the new name for Rename
    const char* second; // the new PIN
    int userTries;      // set on both tokens before the run; -1 leaves them
    int soTries;
    int exitCode;                // what cv5 returns
    const char* fault = nullptr; // a module function that fails once (CKR_FUNCTION_FAILED) on each side
};

// Rows named NotAscii carry a two-byte UTF-8 character; ChangeSoPinNotAsciiAllowed expects cv5 to
// succeed with one in the SO PIN.
const PinRow kPinRows[] = {
    {"LoginRight", Op::Login, kUserPin, "", -1, -1, 0},
    {"LoginWrong", Op::Login, "00000000", "", -1, -1, 5},
    {"LoginWrongLastTry", Op::Login, "00000000", "", 2, -1, 5},
    {"LoginWrongBlocks", Op::Login, "00000000", "", 1, -1, 6},
    {"LoginNotAscii", Op::Login, "abcdefg\xC3\xA9", "", -1, -1, 2},
    {"ChangeUserPin", Op::ChangeUserPin, kUserPin, "abcdefgh", -1, -1, 0},
    {"ChangeUserPinWrongCurrent", Op::ChangeUserPin, "00000000", "abcdefgh", -1, -1, 5},
    {"ChangeUserPinWrongLastTry", Op::ChangeUserPin, "00000000", "abcdefgh", 2, -1, 5},
    {"ChangeUserPinLocked", Op::ChangeUserPin, kUserPin, "abcdefgh", 0, -1, 6},
    {"ChangeUserPinNewNotAscii", Op::ChangeUserPin, kUserPin, "abcdefg\xC3\xA9", -1, -1, 2},
    {"ChangeSoPin", Op::ChangeSoPin, kSoPin, "SOnew123", -1, -1, 0},
    {"ChangeSoPinWrongLastTry", Op::ChangeSoPin, "00000000", "SOnew123", -1, 2, 5},
    {"ChangeSoPinNotAsciiAllowed", Op::ChangeSoPin, kSoPin, "SOnew12\xC3\xA9", -1, -1, 0},
    {"UnblockLockedUserPin", Op::Unblock, kSoPin, "abcdefgh", 0, -1, 0},
    {"UnblockWrongSoPin", Op::Unblock, "00000000", "abcdefgh", 0, -1, 5},
    {"UnblockSoPinBlocked", Op::Unblock, "00000000", "abcdefgh", 0, 1, 6},
    {"Init", Op::Init, kSoPin, "abcdefgh", -1, -1, 0},
    {"InitWrongSoPinLastTry", Op::Init, "00000000", "abcdefgh", -1, 2, 5},
    {"Rename", Op::Rename, "New Name", "", -1, -1, 0},
    {"RenameNotAscii", Op::Rename, "Caf\xC3\xA9", "", -1, -1, 2},
    // Failures of the module itself.
    {"LoginWrongTriesUnreadable", Op::Login, "00000000", "", -1, -1, 5, "aux2"},
    {"ChangeUserPinNoSession", Op::ChangeUserPin, kUserPin, "abcdefgh", -1, -1, 1, "C_OpenSession"},
    {"ChangeUserPinSetPinFails", Op::ChangeUserPin, kUserPin, "abcdefgh", -1, -1, 1, "C_SetPIN"},
    {"ChangeSoPinNoSession", Op::ChangeSoPin, kSoPin, "SOnew123", -1, -1, 1, "C_OpenSession"},
    {"UnblockNoSession", Op::Unblock, kSoPin, "abcdefgh", 0, -1, 1, "C_OpenSession"},
    {"UnblockInitPinFails", Op::Unblock, kSoPin, "abcdefgh", 0, -1, 1, "C_InitPIN"},
    {"InitInitPinFails", Op::Init, kSoPin, "abcdefgh", -1, -1, 1, "C_InitPIN"},
    {"RenameRefused", Op::Rename, "New Name", "", -1, -1, 1, "aux1"},
};

// Lets gtest print a row by its name in failure messages instead of its bytes.
void PrintTo(const PinRow& row, std::ostream* os) {
    *os << row.name;
}

class PinParity : public ParityFixture, public ::testing::WithParamInterface<PinRow> {
protected:
    // Sets text and clicks directly instead of sending keys, so UTF-8 text reaches the fields
    // whole.
    void runPage(const PinRow& row) {
        const QString first = QString::fromUtf8(row.first);
        const QString second = QString::fromUtf8(row.second);
        // Armed once the page is open: the pages read the tries as they open, which would take the fault.
        auto arm = [&] {
            if (row.fault)
                setFault(row.fault, CKR_FUNCTION_FAILED);
        };
        // The new PIN goes into both the new-PIN and the confirmation field, so a mismatch is
        // never the cause of a message.
        auto pinPage = [&](CPinPage* page) {
            arm();
            page->field(0)->setText(first);
            page->field(1)->setText(second);
            page->field(2)->setText(second);
            page->okButton()->click();
        };
        switch (row.op) {
        case Op::Login: {
            auto* dlg = open<CLoginDlg>();
            arm();
            dlg->pinField()->setText(first);
            dlg->loginButton()->click();
            break;
        }
        case Op::ChangeUserPin:
            pinPage(open<CChangeUserPinPage>());
            break;
        case Op::ChangeSoPin:
            pinPage(open<CChangeSoPinPage>());
            break;
        case Op::Unblock:
            pinPage(open<CUnblockUserPinPage>());
            break;
        // The label "Initialised" matches cv5's --label, so both tokens end with the same name.
        case Op::Init: {
            auto* page = open<CInitTokenPage>();
            arm();
            page->soPinField()->setText(first);
            page->newPinField()->setText(second);
            page->confirmField()->setText(second);
            page->nameField()->setText(QStringLiteral("Initialised"));
            page->okButton()->click();
            break;
        }
        case Op::Rename: {
            auto* page = open<CChangeTokenNamePage>();
            arm();
            page->nameField()->setText(first);
            page->okButton()->click();
            break;
        }
        }
    }

    // PINs go to cv5 through the environment; an empty value, such as row.second on a Login row,
    // removes the variable instead of setting it to empty. The rename's name goes as an argument.
    CliRun runCli(const PinRow& row) {
        const std::string slot = std::to_string(kCliSlot);
        switch (row.op) {
        case Op::Login:
            return cv5json({"login-check", "--slot", slot}, {{"CV5_USER_PIN", row.first}});
        case Op::ChangeUserPin:
            return cv5json({"change-pin", "--slot", slot},
                           {{"CV5_USER_PIN", row.first}, {"CV5_NEW_PIN", row.second}});
        case Op::ChangeSoPin:
            return cv5json({"change-pin", "--so", "--slot", slot},
                           {{"CV5_SO_PIN", row.first}, {"CV5_NEW_PIN", row.second}});
        case Op::Unblock:
            return cv5json({"unblock", "--slot", slot},
                           {{"CV5_SO_PIN", row.first}, {"CV5_NEW_PIN", row.second}});
        case Op::Init:
            return cv5json({"init", "--label", "Initialised", "--slot", slot},
                           {{"CV5_SO_PIN", row.first}, {"CV5_NEW_PIN", row.second}});
        case Op::Rename:
            return cv5json({"rename", row.first, "--slot", slot});
        }
        // Reached by no Op listed; the empty run's exit code is -1.
        return {};
    }
};

// Order matters: tries set on both tokens, the page run, the page's sessions closed, the fault
// armed again because it fails once per arming, cv5 run, faults cleared so the comparisons' own
// calls see none.
TEST_P(PinParity, SameTextsAndSameTokenState) {
    const PinRow& row = GetParam();
    if (row.userTries >= 0)
        setTries("--user-tries", row.userTries);
    if (row.soTries >= 0)
        setTries("--so-tries", row.soTries);
    ASSERT_FALSE(HasFatalFailure());

    runPage(row);
    // The manager's login session ends with the program; here before the token is compared.
    CTokenModule::instance().functionList()->C_CloseAllSessions(kPageSlot);
    if (row.fault)
        setFault(row.fault, CKR_FUNCTION_FAILED);
    const CliRun cli = runCli(row);
    clearFaults();

    EXPECT_EQ(cli.exitCode, row.exitCode) << cli.output;
    // Same texts in the same order from the page and from cv5.
    EXPECT_EQ(cliTexts(cli), pageTexts()) << cli.output;
    EXPECT_EQ(tries(kCliSlot), tries(kPageSlot));
    EXPECT_EQ(label(kCliSlot), label(kPageSlot));
    // Whichever PIN is in force now works on both tokens or on neither.
    for (const char* pin : {kUserPin, row.second}) {
        if (*pin)
            EXPECT_EQ(login(kCliSlot, CKU_USER, pin) == CKR_OK, login(kPageSlot, CKU_USER, pin) == CKR_OK)
                << pin;
    }
    for (const char* pin : {kSoPin, row.second}) {
        if (*pin)
            EXPECT_EQ(login(kCliSlot, CKU_SO, pin) == CKR_OK, login(kPageSlot, CKU_SO, pin) == CKR_OK) << pin;
    }
}

// Names each instance after its row.
INSTANTIATE_TEST_SUITE_P(Rows, PinParity, ::testing::ValuesIn(kPinRows),
                         [](const ::testing::TestParamInfo<PinRow>& info) {
                             return std::string(info.param.name);
                         });

// --- certificate import ---

struct ImportRow {
    // One import case, run through the import dialog on slot 1 and through cv5 on slot 2.
    const char* name;
    const char* file; // made in SetUp
    const char* password;
    bool twice; // imported once before on both tokens
    int exitCode;
};

// erin.txt holds erin.cer's bytes under another extension, and nothing.cer is never made.
const ImportRow kImportRows[] = {
    {"Pkcs12", "dave.p12", "dave-pass", false, 0},
    {"Pkcs12WrongPassword", "dave.p12", "wrong", false, 7},
    {"Pkcs12Again", "dave.p12", "dave-pass", true, 10},
    {"DerCertificate", "erin.cer", "", false, 0},
    {"DerCertificateAgain", "erin.cer", "", true, 10},
    {"UnknownExtension", "erin.txt", "", false, 7},
    {"MissingFile", "nothing.cer", "", false, 7},
};

void PrintTo(const ImportRow& row, std::ostream* os) {
    *os << row.name;
}

class ImportParity : public ParityFixture, public ::testing::WithParamInterface<ImportRow> {
protected:
    // Skips making files if the base fixture already failed; the dialog's pause is set to zero
    // here and put back to 1000 in TearDown.
    void SetUp() override {
        ParityFixture::SetUp();
        if (HasFatalFailure())
            return;
        CImportCertDlg::setPauseForTesting(0);
        // Dave's self-signed certificate and key go into a PKCS#12 file with the password
        // dave-pass; Erin's certificate is written as DER only.
        auto r = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("dave.key"),
                          "-out", path("dave.pem"), "-subj", "/CN=Dave Example", "-days", "30"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        r = openssl({"pkcs12", "-export", "-inkey", path("dave.key"), "-in", path("dave.pem"), "-out",
                     path("dave.p12"), "-passout", "pass:dave-pass"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        r = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("erin.key"), "-out",
                     path("erin.cer"), "-outform", "DER", "-subj", "/CN=Erin Example", "-days", "30"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        std::filesystem::copy_file(path("erin.cer"), path("erin.txt"));
    }
    void TearDown() override {
        CImportCertDlg::setPauseForTesting(1000);
        ParityFixture::TearDown();
    }

    // The certificate page's state after login: the login session and the certificates on the token.
    TokenCertificateList loginAndListCertificates() {
        CK_FUNCTION_LIST* f = CTokenModule::instance().functionList();
        CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
        EXPECT_EQ(f->C_OpenSession(kPageSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
                  CKR_OK);
        EXPECT_EQ(f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)), 8),
                  CKR_OK);
        g_loginSession = s;
        TokenCertificateList certs;
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        for (CK_OBJECT_HANDLE h : cv5::pkcs11::findObjects(f, s, {{CKA_CLASS, &cls, sizeof(cls)}})) {
            std::vector<uint8_t> value;
            if (cv5::pkcs11::readAttribute(f, s, h, CKA_VALUE, value) == CKR_OK)
                certs.push_back(value);
        }
        return certs;
    }
    // Fields are found by control ID and filled with setText; afterwards the login session is
    // closed and g_loginSession reset, so the next run logs in anew.
    void runDialog(const ImportRow& row, const std::string& password) {
        CImportCertDlg dlg(loginAndListCertificates());
        dlg.show();
        qobject_cast<CPinEdit*>(findByControlId(&dlg, CImportCertDlg::kPathId))
            ->setText(QString::fromStdString(path(row.file)));
        qobject_cast<CPinEdit*>(findByControlId(&dlg, CImportCertDlg::kPasswordId))
            ->setText(QString::fromStdString(password));
        qobject_cast<QPushButton*>(findByControlId(&dlg, CImportCertDlg::kOkId))->click();
        CTokenModule::instance().functionList()->C_CloseSession(g_loginSession);
        g_loginSession = CK_INVALID_HANDLE;
    }
    // For certificate rows the password is empty, which removes CV5_P12_PASSWORD from cv5's
    // environment.
    CliRun runCli(const ImportRow& row, const std::string& password) {
        return cv5json({"import", path(row.file), "--slot", std::to_string(kCliSlot)},
                       {{"CV5_USER_PIN", kUserPin}, {"CV5_P12_PASSWORD", password}});
    }
    // Object classes on the token, in a stable order.
    static std::multiset<CK_OBJECT_CLASS> classes(CK_SLOT_ID slot) {
        CK_FUNCTION_LIST* f = CTokenModule::instance().functionList();
        CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
        std::multiset<CK_OBJECT_CLASS> out;
        if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
            return out;
        f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)), 8);
        for (CK_OBJECT_HANDLE h : cv5::pkcs11::findObjects(f, s)) {
            CK_OBJECT_CLASS cls = 0;
            cv5::pkcs11::readObjectClass(f, s, h, cls);
            out.insert(cls);
        }
        f->C_Logout(s);
        f->C_CloseSession(s);
        return out;
    }
};

// For the Again rows both tokens first get one import, cv5's must succeed, and the recorder is
// cleared so only the second run's texts are compared.
TEST_P(ImportParity, SameTextsAndSameObjects) {
    const ImportRow& row = GetParam();
    if (row.twice) {
        runDialog(row, row.password);
        ASSERT_EQ(runCli(row, row.password).exitCode, 0);
        recorder_->clear();
    }
    runDialog(row, row.password);
    const CliRun cli = runCli(row, row.password);

    EXPECT_EQ(cli.exitCode, row.exitCode) << cli.output;
    EXPECT_EQ(cliTexts(cli), pageTexts()) << cli.output;
    // Both tokens must end with the same classes of objects, in the same numbers.
    EXPECT_EQ(classes(kCliSlot), classes(kPageSlot));
}

// Names each instance after its row.
INSTANTIATE_TEST_SUITE_P(Rows, ImportParity, ::testing::ValuesIn(kImportRows),
                         [](const ::testing::TestParamInfo<ImportRow>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
