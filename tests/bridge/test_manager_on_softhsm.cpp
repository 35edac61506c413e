// The manager's token layer and pages on SoftHSM2 through the bridge, chosen by the registry: PINs, the
// rename the bridge cannot do, import, export and deletion, with the same messages as on the vendor's
// token.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <fstream>
#include <map>
#include <memory>

#include "corpus.h"
#include "manager/certs/import/cert_import.h"
#include "manager/certs/import/import_result.h"
#include "manager/certs/import/pkcs12_import.h"
#include "manager/pages/change_so_pin_page.h"
#include "manager/pages/change_token_name_page.h"
#include "manager/pages/change_user_pin_page.h"
#include "manager/pages/login_dlg.h"
#include "manager/pages/unblock_user_pin_page.h"
#include "manager/shell/language.h"
#include "manager/token/object_catalogue.h"
#include "manager/token/slot_manager.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "pkcs11/session_guard.h"
#include "pkcs11/vendor.h"
#include "scoped_locations.h"
#include "softhsm.h"
#include "temp_dir.h"
#include "ui/modal_recorder.h"
#include "ui/pin_edit.h"

using namespace cv5::manager;
using cv5::pkcs11::SessionGuard;

namespace {

constexpr const char* kLabel = "Manager Token";

// Fixture: each test gets a fresh temporary directory with a SoftHSM2 store holding one
// initialised token, the bridge chosen in front of SoftHSM2, and the manager's module and slot
// table bound as at start-up; pages made by open() are deleted in TearDown.
class ManagerOnSoftHsm : public ::testing::Test {
protected:
    // Skips rather than fails where the tools are missing; the temp directory must exist before
    // the locations and the store point into it, and chooseModules must run before bind(), which
    // binds the module the registry names.
    void SetUp() override {
        if (!cv5test::SoftHsm::available())
            GTEST_SKIP() << "SoftHSM2 and OpenSC's tools are not installed (scripts/deps.sh)";
        temp_ = std::make_unique<cv5test::TempDir>("cv5mgrhsm");
        locations_ = std::make_unique<cv5test::ScopedLocations>(temp_->path());
        hsm_ = std::make_unique<cv5test::SoftHsm>(temp_->path() / "hsm");
        ASSERT_TRUE(hsm_->initToken(kLabel)) << hsm_->lastOutput();
        ASSERT_TRUE(
            cv5test::SoftHsm::chooseModules(cv5test::SoftHsm::bridgePath(), cv5test::SoftHsm::kModule));
        resetLanguageTableForTesting();
        resetTokenStateForTesting();
        // As start-up binds: the module the registry names, then the slots.
        ASSERT_TRUE(CTokenModule::instance().bind()) << CTokenModule::instance().lastError();
        ASSERT_TRUE(CSlotManager::instance().enumerate());
        // Created after binding; it collects the message dialogs the pages raise, and keys()
        // drains it.
        recorder_ = std::make_unique<cv5::ui::MessageRecorder>();
    }
    // Undoes SetUp in reverse: pages and the login session go while the module is still bound, the
    // slot table is cleared before unbind(), and the store and temp directory go last.
    void TearDown() override {
        // A QPointer yields null for a page already destroyed, and deleting null does nothing.
        for (const QPointer<QWidget>& page : pages_)
            delete page.data();
        recorder_.reset();
        login_.reset();
        CSlotManager::instance().clear();
        CTokenModule::instance().unbind();
        resetTokenStateForTesting();
        hsm_.reset();
        locations_.reset();
        temp_.reset();
    }

    // The page has no parent, so only pages_ keeps track of it; the wait makes sure it is on
    // screen before keys are sent.
    template <class Page> Page* open() {
        auto* page = new Page(nullptr);
        pages_.emplace_back(page);
        page->show();
        page->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page));
        return page;
    }
    // Sends one key click per character, as a keyboard would; toLatin1 gives 0 for characters
    // outside Latin-1, so only such text can be typed this way.
    static void type(QLineEdit* field, const QString& text) {
        field->clear();
        for (QChar c : text)
            QTest::keyClick(field, c.toLatin1());
    }
    // Keys of the messages recorded since the last call; clearing the recorder makes each check
    // see only the step before it, and an empty vector means no message was shown.
    std::vector<int> keys() {
        std::vector<int> out;
        for (const auto& m : recorder_->messages())
            out.push_back(m.key);
        recorder_->clear();
        return out;
    }
    // Valid only between bind() in SetUp and unbind() in TearDown.
    static CK_FUNCTION_LIST* f() { return CTokenModule::instance().functionList(); }
    // Checks a PIN on a session of its own, logging out again, so g_loginSession and
    // g_userLoggedIn are left as they are; if no session opens, that error is returned instead of
    // a login result.
    static CK_RV tryLogin(CK_USER_TYPE user, const std::string& pin) {
        auto [rv, session] = SessionGuard::open(f(), g_currentSlot);
        if (rv != CKR_OK)
            return rv;
        rv = f()->C_Login(session.get(), user,
                          reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
        f()->C_Logout(session.get());
        return rv;
    }
    // For the PIN pages: field 0 gets the current PIN, fields 1 and 2 the new one and its
    // confirmation.
    template <class Page> void fillAndOk(Page* page, const char* a, const char* b, const char* c) {
        type(page->field(0), a);
        type(page->field(1), b);
        type(page->field(2), c);
        QTest::mouseClick(page->okButton(), Qt::LeftButton);
    }
    // Logs the user in as the login dialog leaves it: g_loginSession open and logged in.
    void logIn() {
        auto [rv, session] = SessionGuard::open(f(), g_currentSlot);
        ASSERT_EQ(rv, CKR_OK);
        CK_UTF8CHAR pin[] = "12345678";
        // 8 is the PIN's length without the array's terminating zero.
        ASSERT_EQ(f()->C_Login(session.get(), CKU_USER, pin, 8), CKR_OK);
        g_loginSession = session.get();
        g_userLoggedIn = true;
        // Kept open in login_ until TearDown, so g_loginSession stays valid for the imports and
        // deletions.
        login_ = std::move(session);
    }

    std::unique_ptr<cv5test::TempDir> temp_;
    std::unique_ptr<cv5test::ScopedLocations> locations_;
    std::unique_ptr<cv5test::SoftHsm> hsm_;
    std::unique_ptr<cv5::ui::MessageRecorder> recorder_;
    std::vector<QPointer<QWidget>> pages_;
    SessionGuard login_;
};

TEST_F(ManagerOnSoftHsm, StartsOnTheInitialisedToken) {
    CSlotRecord* record = CSlotManager::instance().find(g_currentSlot);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->label, kLabel); // SoftHSM2's free slot is not the current one
    EXPECT_EQ(g_tokenSlot.load(), g_currentSlot.load());
    EXPECT_NE(g_auxTable.load(), nullptr);
}

// One sequence whose steps depend on each other: a wrong then the right user PIN, a user PIN
// change, an SO PIN change from 87654321, then an unblock with the new SO PIN; after each change
// tryLogin proves the new PIN on the token itself.
TEST_F(ManagerOnSoftHsm, LogsInChangesAndUnblocksPins) {
    auto* login = open<CLoginDlg>();
    type(login->pinField(), "00000000");
    QTest::keyClick(login->pinField(), Qt::Key_Enter);
    EXPECT_EQ(keys(), std::vector<int>{5035}); // tries unknown but more than one: "Invalid User PIN!"
    type(login->pinField(), "12345678");
    QTest::keyClick(login->pinField(), Qt::Key_Enter);
    // The right PIN raises no message and leaves the user logged in.
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(g_userLoggedIn);

    fillAndOk(open<CChangeUserPinPage>(), "12345678", "user5678", "user5678");
    EXPECT_EQ(keys(), std::vector<int>{1522});
    EXPECT_EQ(tryLogin(CKU_USER, "user5678"), CKR_OK);

    fillAndOk(open<CChangeSoPinPage>(), "87654321", "soso5678", "soso5678");
    // Only one message is required here, whatever its key.
    EXPECT_EQ(keys().size(), 1u);
    EXPECT_EQ(tryLogin(CKU_SO, "soso5678"), CKR_OK);

    fillAndOk(open<CUnblockUserPinPage>(), "soso5678", "fresh123", "fresh123");
    EXPECT_EQ(keys(), std::vector<int>{1722});
    EXPECT_EQ(tryLogin(CKU_USER, "fresh123"), CKR_OK);
}

// The bridge cannot change SoftHSM2's token name, so the page must say so in a single message and
// keep showing the old name.
TEST_F(ManagerOnSoftHsm, RenameSaysPlainlyThatTheModuleCannot) {
    auto* page = open<CChangeTokenNamePage>();
    type(page->nameField(), "Renamed");
    QTest::mouseClick(page->okButton(), Qt::LeftButton);
    ASSERT_EQ(recorder_->messages().size(), 1u);
    EXPECT_EQ(recorder_->messages()[0].displayedText,
              "This token cannot be renamed: its PKCS#11 module does not support changing the token name.");
    EXPECT_TRUE(page->currentNameLabel()->text().startsWith(kLabel));
}

// Needs the logged-in session from logIn(); the fixed container names let the catalogue's
// containers be matched by name.
TEST_F(ManagerOnSoftHsm, ImportsExportsAndDeletesContainers) {
    logIn();
    const std::string p12Container = "5E0C3B9A-1F2D-4E6A-8B7C-0D1E2F3A4B5C";
    const std::string certContainer = "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3";
    EXPECT_EQ(ImportPkcs12File(f(), g_loginSession, cv5test::corpusFile("ossl_default.p12"),
                               Pkcs12Password::fromText(u"secret"), {}, p12Container, 0),
              import::kImportDone);
    EXPECT_EQ(ImportCertificateFile(f(), g_loginSession, kCertificateFileLimit,
                                    cv5test::corpusFile("rsa.der"), {}, certContainer),
              import::kImportDone);

    // The catalogue reads the containers back as the vendor's token gives them.
    CSlotRecord* record = CSlotManager::instance().find(g_currentSlot);
    ASSERT_TRUE(EnumerateObjects(*record));
    // Container name to the classes of its objects, in enumeration order.
    std::map<std::string, std::vector<CK_OBJECT_CLASS>> containers;
    CK_OBJECT_HANDLE certificate = CK_INVALID_HANDLE;
    for (const CTokenObject& o : record->objects) {
        // Rebuilt through c_str() below, which stops at the first zero, so a name stored with
        // trailing zeros matches the plain string.
        const std::string name(o.containerName.begin(), o.containerName.end());
        containers[name.c_str()].push_back(o.objectClass);
        if (o.objectClass == CKO_CERTIFICATE && name.c_str() == certContainer)
            certificate = o.handle;
    }
    // Exactly the two imported containers, nothing else.
    ASSERT_EQ(containers.size(), 2u);
    // Only the count of the PKCS#12 container's objects is checked, not their classes.
    EXPECT_EQ(containers[p12Container].size(), 3u);
    EXPECT_EQ(containers[certContainer], std::vector<CK_OBJECT_CLASS>{CKO_CERTIFICATE});

    // Export reads the exact DER of the file.
    std::ifstream in(cv5test::corpusFile("rsa.der"), std::ios::binary);
    const std::vector<uint8_t> der((std::istreambuf_iterator<char>(in)), {});
    // Read by slot and handle, not through the login session.
    EXPECT_EQ(ReadCertificateValue(g_currentSlot, certificate), der);

    // Deleting a container's objects empties it.
    for (const CTokenObject& o : record->objects) {
        if (std::string(o.containerName.begin(), o.containerName.end()).c_str() == p12Container) {
            // Destroys every object of the PKCS#12 container through the login session.
            EXPECT_EQ(f()->C_DestroyObject(g_loginSession, o.handle), CKR_OK);
        }
    }
    ASSERT_TRUE(EnumerateObjects(*record));
    // Only the certificate container's single object is left.
    EXPECT_EQ(record->objects.size(), 1u);
}

} // namespace
