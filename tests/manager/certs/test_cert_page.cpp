/*
 * Exercises the certificate manager page on its own. Each test fills the virtual token with
 * certificates, key pairs and data objects, logs in, opens the page for a role and compares the
 * tree through dump(). Objects are grouped under a root titled by a certificate's name, or by the
 * token label when no certificate heads them. Below each root sit a container item, a usage item
 * and then the object leaves. Further tests cover the buttons shown per role and enabled per
 * selection, deleting leaves and whole containers including token refusals, the view, export and
 * import actions, logout, and the page requests sent by the keyboard.
 */
#include "manager/certs/cert_manager_page.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "cert_factory.h"
#include "cert_token_fixture.h"
#include "manager/certs/cert_export_dlg.h"
#include "manager/certs/cert_icons.h"
#include "manager/certs/cert_viewer_dlg.h"
#include "manager/certs/plain_message.h"
#include "modal_wait.h"
#include "tree_find.h"
#include "ui/control_id.h"
#include "ui/modal_recorder.h"

using namespace cv5::manager;
using namespace cv5::ui;

namespace {

// One line per item: indentation by level, [image] and text.
std::string dump(QTreeWidget* tree) {
    // Tests compare the whole string, so any change in order, text, nesting or image number shows
    // up.
    std::string out;
    std::function<void(QTreeWidgetItem*, int)> walk = [&](QTreeWidgetItem* item, int level) {
        out += std::string(level * 2, ' ') + "[" +
               std::to_string(item->data(0, CCertManagerPage::kImageRole).toInt()) + "] " +
               item->text(0).toStdString() + "\n";
        for (int i = 0; i < item->childCount(); ++i)
            walk(item->child(i), level + 1);
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        walk(tree->topLevelItem(i), 0);
    return out;
}

// A notAfter of zero keeps the factory's validity. Otherwise the certificate is valid for the 30
// days ending at notAfter, so now - 86400 gives one that expired a day ago.
std::vector<uint8_t> namedCert(const std::string& cn, long serial, std::time_t notAfter = 0) {
    cv5test::CertSpec spec;
    spec.subject = {{"CN", cn}};
    spec.serial = serial;
    if (notAfter) {
        spec.notBefore = notAfter - 86400 * 30;
        spec.notAfter = notAfter;
    }
    return cv5test::makeCert(spec);
}

class CertPage : public CertTokenFixture {
protected:
    // The page is shown so layout-dependent values such as the column width and the viewport size
    // are real.
    std::unique_ptr<CCertManagerPage> open(CertPageRole role = CertPageRole::Admin) {
        auto page = std::make_unique<CCertManagerPage>(role);
        page->show();
        return page;
    }
    // isHidden tests the widget's own hidden flag, so the result does not depend on whether the
    // window is on screen.
    bool visible(CCertManagerPage& page, int id) { return !findByControlId(&page, id)->isHidden(); }
    bool enabled(CCertManagerPage& page, int id) { return findByControlId(&page, id)->isEnabled(); }

    MessageRecorder messages;
};

TEST_F(CertPage, KeyPairWithoutCertificateIsAContainerTitledByTheTokenLabel) {
    addKeyPair("K1", "Container-1", /*encrypt*/ true, /*verify*/ false);
    login();
    auto page = open();
    // A key pair with no certificate has no certificate leaf, and its root takes the token label.
    EXPECT_EQ(dump(page->tree()), "[0] Test Token\n"
                                  "  [5] Container-1\n"
                                  "    [5] Key Exchange(for encryption and decryption)\n"
                                  "      [2] Private Key\n"
                                  "      [1] PublicKey\n");
    EXPECT_TRUE(page->tokenCertificates().empty());
}

TEST_F(CertPage, CertificateContainerWithItsKeysAndTheTokenCertificateList) {
    const auto der = namedCert("Alice Example", 1);
    addCertificate(der, "ID-A", "Container-A");
    addKeyPair("ID-A", "Container-A", true, true);
    // A data object with no id or container lands under the token-labelled root, in a container
    // whose name is empty.
    addObject({"--class", "data", "--label", "notes"});
    login();
    auto page = open();
    EXPECT_EQ(dump(page->tree()), "[0] Alice Example\n"
                                  "  [5] Container-A\n"
                                  "    [5] Signature and Key Exchange usage\n"
                                  "      [0] Certificate\n"
                                  "      [2] Private Key\n"
                                  "      [1] PublicKey\n"
                                  "[0] Test Token\n"
                                  "  [5] \n"
                                  "    [5] Signing & Encryption\n"
                                  "      [3] Data\n");
    // The list holds the raw DER read from the token, byte for byte what was added.
    ASSERT_EQ(page->tokenCertificates().size(), 1u);
    EXPECT_EQ(page->tokenCertificates().front(), der);
}

// The first pass joins certificates whose ids differ only in case; the second pass places every object
// under the first root whose id is exactly its own.
TEST_F(CertPage, IdsDifferingInLetterCase) {
    addCertificate(namedCert("Lower Case", 1), "abc", "CL");
    addCertificate(namedCert("Upper Case", 2), "ABC", "CU");
    addObject({"--class", "privkey", "--id", "ABC", "--container", "CU", "--label", "priv"});
    login();
    auto page = open();
    // "Upper Case" never becomes a root. Its container appears under the token-labelled root,
    // together with the key whose id is exactly "ABC".
    EXPECT_EQ(dump(page->tree()), "[0] Lower Case\n"
                                  "  [5] CL\n"
                                  "    [5] Signing & Encryption\n"
                                  "      [0] Certificate\n"
                                  "[0] Test Token\n"
                                  "  [5] CU\n"
                                  "    [5] Signing & Encryption\n"
                                  "      [0] Certificate\n"
                                  "      [2] Private Key\n");
    // Both certificate values are still listed, although only one heads a root.
    EXPECT_EQ(page->tokenCertificates().size(), 2u);
}

TEST_F(CertPage, ExpiredNotYetValidAndValidCertificateImages) {
    const std::time_t now = std::time(nullptr);
    addCertificate(namedCert("Expired", 1, now - 86400), "E", "CE");
    cv5test::CertSpec future;
    future.subject = {{"CN", "Future"}};
    future.notBefore = now + 86400;
    future.notAfter = now + 86400 * 365;
    addCertificate(cv5test::makeCert(future), "F", "CF");
    addCertificate(namedCert("Valid", 3), "V", "CV");
    // An undecodable value keeps its container but shows no certificate leaf.
    addObject(
        {"--class", "cert", "--id", "X", "--container", "CX", "--label", "Broken", "--attr", "0x11=300102"});
    login();
    auto page = open();
    // Image 4 marks both the expired and the not-yet-valid certificate, and image 0 the valid one.
    EXPECT_EQ(dump(page->tree()),
              "[0] Expired\n  [5] CE\n    [5] Signing & Encryption\n      [4] Certificate\n"
              "[0] Future\n  [5] CF\n    [5] Signing & Encryption\n      [4] Certificate\n"
              "[0] Valid\n  [5] CV\n    [5] Signing & Encryption\n      [0] Certificate\n"
              "[0] Broken\n  [5] CX\n    [5] Signing & Encryption\n");
    // The list keeps every value read, decodable or not.
    EXPECT_EQ(page->tokenCertificates().size(), 4u);
}

// The page opens with every container, its name and its usage open, and its column as wide as the widest
// item, so that a long name scrolls instead of being cut.
TEST_F(CertPage, OpensEveryContainerAndFitsTheColumnToTheWidestItem) {
    // A 60-character name makes the widest item wider than the viewport.
    addCertificate(namedCert(std::string(60, 'W'), 1), "A", "CA");
    addKeyPair("A", "CA");
    addKeyPair("K", "CK");
    addObject({"--class", "data", "--label", "notes"});
    login();
    auto page = open();
    QTreeWidget* tree = page->tree();
    ASSERT_EQ(tree->topLevelItemCount(), 3);
    std::function<void(QTreeWidgetItem*)> check = [&](QTreeWidgetItem* item) {
        SCOPED_TRACE(item->text(0).toStdString());
        // Every item with children must be expanded; leaves report not expanded.
        EXPECT_EQ(item->isExpanded(), item->childCount() > 0);
        for (int i = 0; i < item->childCount(); ++i)
            check(item->child(i));
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        check(tree->topLevelItem(i));
    EXPECT_GT(tree->columnWidth(0), tree->viewport()->width()) << "the long name needs the scroll bar";
    const int width = tree->columnWidth(0);
    // Resizing again must leave the width unchanged, which shows the page measured it with every
    // item present and expanded.
    tree->resizeColumnToContents(0);
    EXPECT_EQ(tree->columnWidth(0), width) << "measured with every item in place";
}

TEST_F(CertPage, RolesShowTheirButtons) {
    login();
    struct Case {
        CertPageRole role;
        bool del, import, exp;
    };
    // EndUser gets none of Delete, Import and Export, SuperUser adds Delete, and Admin has all
    // three. View and Logout are checked as visible for every role.
    for (const Case& c :
         {Case{CertPageRole::EndUser, false, false, false}, Case{CertPageRole::SuperUser, true, false, false},
          Case{CertPageRole::Admin, true, true, true}}) {
        auto page = open(c.role);
        SCOPED_TRACE(int(c.role));
        EXPECT_TRUE(visible(*page, CCertManagerPage::kViewId));
        EXPECT_TRUE(visible(*page, CCertManagerPage::kLogoutId));
        EXPECT_EQ(visible(*page, CCertManagerPage::kDeleteId), c.del);
        EXPECT_EQ(visible(*page, CCertManagerPage::kImportId), c.import);
        EXPECT_EQ(visible(*page, CCertManagerPage::kExportId), c.exp);
    }
}

TEST_F(CertPage, SelectionEnablesTheButtons) {
    addCertificate(namedCert("Alice", 1), "A", "CA");
    addKeyPair("A", "CA");
    login();
    auto page = open();
    QTreeWidget* tree = page->tree();
    // After the rebuild the first root is selected and only Delete is enabled.
    EXPECT_EQ(tree->currentItem(), tree->topLevelItem(0));
    EXPECT_FALSE(enabled(*page, CCertManagerPage::kViewId));
    EXPECT_FALSE(enabled(*page, CCertManagerPage::kExportId));
    EXPECT_TRUE(enabled(*page, CCertManagerPage::kDeleteId));

    struct Case {
        QString text;
        bool view, exp, del;
    };
    // Only the Certificate leaf enables View and Export, while every item enables Delete.
    // "Certificate" is visited again at the end to show the buttons come back after moving away.
    for (const Case& c :
         {Case{"Certificate", true, true, true}, Case{"Alice", false, false, true},
          Case{"CA", false, false, true}, Case{"Signature and Key Exchange usage", false, false, true},
          Case{"PublicKey", false, false, true}, Case{"Private Key", false, false, true},
          Case{"Certificate", true, true, true}}) {
        SCOPED_TRACE(c.text.toStdString());
        QTreeWidgetItem* item = findItem(tree, c.text);
        ASSERT_TRUE(item);
        tree->setCurrentItem(item);
        EXPECT_EQ(enabled(*page, CCertManagerPage::kViewId), c.view);
        EXPECT_EQ(enabled(*page, CCertManagerPage::kExportId), c.exp);
        EXPECT_EQ(enabled(*page, CCertManagerPage::kDeleteId), c.del);
    }
}

TEST_F(CertPage, DeletingTheLastLeafRemovesTheContainer) {
    const auto der = namedCert("Only Cert", 1);
    addCertificate(der, "A", "CA");
    addKeyPair("K", "CK");
    login();
    auto page = open();
    ASSERT_EQ(page->tree()->topLevelItemCount(), 2);
    // Three objects: the certificate plus the two keys of the other container.
    ASSERT_EQ(tokenObjectCount(), 3u);

    page->tree()->setCurrentItem(findItem(page->tree(), "Certificate"));
    messages.answerNextChoice(true);
    page->onDelete();

    // Two messages: the confirmation, then the success report.
    ASSERT_EQ(messages.messages().size(), 2u);
    EXPECT_EQ(messages.messages()[0].key, 9001);
    EXPECT_EQ(messages.messages()[0].kind, 3);
    EXPECT_EQ(messages.messages()[1].key, 9003);
    EXPECT_EQ(messages.messages()[1].displayedText, "Delete Object sucessfully.");
    // The CA root vanishes entirely because its only leaf was deleted, and the selection moves to
    // the first remaining root.
    EXPECT_EQ(dump(page->tree()), "[0] Test Token\n"
                                  "  [5] CK\n"
                                  "    [5] Signature and Key Exchange usage\n"
                                  "      [2] Private Key\n"
                                  "      [1] PublicKey\n");
    EXPECT_EQ(tokenObjectCount(), 2u);
    EXPECT_TRUE(page->tokenCertificates().empty());
    EXPECT_EQ(page->tree()->currentItem(), page->tree()->topLevelItem(0));
}

TEST_F(CertPage, DeletingOneLeafKeepsTheRestOfTheContainer) {
    addKeyPair("K", "CK");
    login();
    auto page = open();
    page->tree()->setCurrentItem(findItem(page->tree(), "Private Key"));
    messages.answerNextChoice(true);
    page->onDelete();
    EXPECT_EQ(dump(page->tree()), "[0] Test Token\n"
                                  "  [5] CK\n"
                                  "    [5] Signature and Key Exchange usage\n"
                                  "      [1] PublicKey\n");
    // Only the public key remains on the token.
    EXPECT_EQ(tokenObjectCount(), 1u);
}

// The container-name item, the usage item or the root: every object of the container goes.
class CertPageContainerDelete : public CertPage, public ::testing::WithParamInterface<const char*> {};

// Each of the three upper items of the CA container removes the certificate and both keys after
// one confirmation.
TEST_P(CertPageContainerDelete, RemovesAllItsObjects) {
    addCertificate(namedCert("Alice", 1), "A", "CA");
    addKeyPair("A", "CA");
    addKeyPair("K", "CK");
    login();
    auto page = open();
    page->tree()->setCurrentItem(findItem(page->tree(), QString::fromUtf8(GetParam())));
    messages.answerNextChoice(true);
    page->onDelete();
    ASSERT_EQ(messages.messages().size(), 2u);
    EXPECT_EQ(messages.messages()[1].key, 9003);
    EXPECT_EQ(dump(page->tree()), "[0] Test Token\n"
                                  "  [5] CK\n"
                                  "    [5] Signature and Key Exchange usage\n"
                                  "      [2] Private Key\n"
                                  "      [1] PublicKey\n");
    EXPECT_TRUE(page->tokenCertificates().empty());
    // The two keys of CK are what remain.
    EXPECT_EQ(tokenObjectCount(), 2u);

    // And the last container empties the tree and disables Delete.
    page->tree()->setCurrentItem(page->tree()->topLevelItem(0));
    messages.answerNextChoice(true);
    page->onDelete();
    EXPECT_EQ(page->tree()->topLevelItemCount(), 0);
    EXPECT_FALSE(enabled(*page, CCertManagerPage::kDeleteId));
    EXPECT_EQ(tokenObjectCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Items, CertPageContainerDelete,
                         ::testing::Values("CA", "Signature and Key Exchange usage", "Alice"));

// A certificate whose value does not decode is a root without leaves: deleting any item of its container
// deletes the object itself, and a refusal of the token is reported as a failure.
TEST_F(CertPage, UndecodableCertificateGoesWithItsContainer) {
    login();
    // Each pass adds the broken certificate again because the previous pass deleted it.
    for (const char* selected : {"Broken", "CU", "Signing & Encryption"}) {
        SCOPED_TRACE(selected);
        addCertificate({0x30, 0x03, 0x02, 0x01, 0x0A}, "U", "CU", "Broken");
        auto page = open();
        ASSERT_EQ(dump(page->tree()), "[0] Broken\n"
                                      "  [5] CU\n"
                                      "    [5] Signing & Encryption\n");
        ASSERT_EQ(page->tokenCertificates().size(), 1u);

        page->tree()->setCurrentItem(findItem(page->tree(), QString::fromUtf8(selected)));
        struct Attempt {
            bool refused;
            const char* message;
            std::size_t left;
        } attempts[] = {{true, "Delete Object Failed.", 1}, {false, "Delete Object sucessfully.", 0}};
        // The first attempt is refused, so the item and the object stay. The second, without the
        // fault, deletes both. clearFaults after each attempt keeps the fault on the refused
        // attempt only.
        for (const Attempt& a : attempts) {
            if (a.refused)
                setFault("C_DestroyObject", 0x30 /*CKR_DEVICE_ERROR*/);
            messages.clear();
            messages.answerNextChoice(true);
            page->onDelete();
            ASSERT_EQ(messages.messages().size(), 2u);
            EXPECT_EQ(messages.messages()[1].displayedText, a.message);
            EXPECT_EQ(page->tree()->topLevelItemCount(), int(a.left));
            EXPECT_EQ(tokenObjectCount(), a.left);
            clearFaults();
        }
        EXPECT_TRUE(page->tokenCertificates().empty());
        messages.clear();
    }
}

TEST_F(CertPage, DeleteAskedNoOrWithoutSelectionDoesNothing) {
    addKeyPair("K", "CK");
    login();
    auto page = open();
    page->tree()->setCurrentItem(findItem(page->tree(), "PublicKey"));
    page->onDelete(); // the choice is answered No
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0].key, 9001);
    EXPECT_EQ(tokenObjectCount(), 2u);

    messages.clear();
    // With no selection there is only a warning; no confirmation comes before it.
    page->tree()->setCurrentItem(nullptr);
    page->onDelete();
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0].kind, 2);
    EXPECT_EQ(messages.messages()[0].displayedText, "Please select an Object before perform deletion");
}

TEST_F(CertPage, LeafDeleteFailureShowsThePlainMessageAndKeepsTheLeaf) {
    addKeyPair("K", "CK");
    login();
    auto page = open();
    const std::string before = dump(page->tree());
    page->tree()->setCurrentItem(findItem(page->tree(), "PublicKey"));
    // A failed leaf delete is reported through the plain message box, unlike the container failure
    // below.
    setFault("C_DestroyObject", 0x30 /*CKR_DEVICE_ERROR*/);
    messages.answerNextChoice(true);
    page->onDelete();

    // The confirmation, then the plain box.
    ASSERT_EQ(messages.messages().size(), 2u);
    EXPECT_EQ(messages.messages()[1].kind, MessageRecorder::kPlain);
    EXPECT_EQ(messages.messages()[1].caption, "Error");
    EXPECT_EQ(messages.messages()[1].displayedText, "Delete Failed");
    EXPECT_EQ(dump(page->tree()), before);
    EXPECT_EQ(tokenObjectCount(), 2u);
}

TEST_F(CertPage, ContainerDeleteFailureMidwayKeepsWhatIsLeft) {
    addKeyPair("K", "CK");
    login();
    auto page = open();
    page->tree()->setCurrentItem(findItem(page->tree(), "CK"));
    // The first object goes, the second fails.
    auto r = run({"fault", "--function", "C_DestroyObject", "--code", "0x30", "--after", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    messages.answerNextChoice(true);
    page->onDelete();

    // No plain box among them.
    ASSERT_EQ(messages.messages().size(), 2u);
    EXPECT_EQ(messages.messages()[1].kind, 2);
    EXPECT_EQ(messages.messages()[1].displayedText, "Delete Object Failed.");
    EXPECT_EQ(dump(page->tree()), "[0] Test Token\n"
                                  "  [5] CK\n"
                                  "    [5] Signature and Key Exchange usage\n"
                                  "      [1] PublicKey\n");
    EXPECT_EQ(tokenObjectCount(), 1u);
}

TEST_F(CertPage, ViewAndExportOpenTheirDialogsForTheSelectedCertificate) {
    addCertificate(namedCert("Alice Viewer", 1), "A", "CA");
    addKeyPair("A", "CA");
    login();
    auto page = open();
    page->tree()->setCurrentItem(findItem(page->tree(), "Certificate"));

    QString seen;
    // The helper closes the modal right after the callback so click() returns. The viewer's first
    // tab must read "General".
    whenModalOpensThenClose([&](QWidget* modal) {
        if (auto* viewer = qobject_cast<CCertViewerDlg*>(modal))
            seen = "viewer " + viewer->tabs()->tabText(0);
    });
    static_cast<QPushButton*>(findByControlId(page.get(), CCertManagerPage::kViewId))->click();
    EXPECT_EQ(seen, "viewer General");

    seen.clear();
    whenModalOpensThenClose([&](QWidget* modal) {
        if (qobject_cast<CCertExportDlg*>(modal))
            seen = "export";
    });
    static_cast<QPushButton*>(findByControlId(page.get(), CCertManagerPage::kExportId))->click();
    EXPECT_EQ(seen, "export");

    // A key is not viewed: nothing opens.
    page->tree()->setCurrentItem(findItem(page->tree(), "PublicKey"));
    page->onView();
    page->onExport();
    // View and Export on a key must leave no modal open.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(CertPage, ImportHandsOverTheCertificateListAndRebuildsAfterAnAttempt) {
    const auto der = namedCert("Alice", 1);
    addCertificate(der, "A", "CA");
    login();
    auto page = open();
    std::list<std::vector<uint8_t>> handed;
    // The runner stands in for the import dialog and receives the page's certificate list. It adds
    // a key pair as an import would, and returning true makes the page rebuild, giving two roots.
    page->setImportRunner([&](QWidget*, const std::list<std::vector<uint8_t>>& certs) {
        handed = certs;
        addKeyPair("K", "CK");
        return true;
    });
    page->onImport();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed.front(), der);
    EXPECT_EQ(page->tree()->topLevelItemCount(), 2);

    page->setImportRunner([&](QWidget*, const std::list<std::vector<uint8_t>>&) {
        addKeyPair("L", "CL");
        return false; // cancelled: no rebuild
    });
    page->onImport();
    // Returning false skips the rebuild, so the L pair stays off the tree although it is on the
    // token.
    EXPECT_EQ(page->tree()->topLevelItemCount(), 2);
}

TEST_F(CertPage, LogoutEndsTheLoginAndAsksForTheCertificateEntry) {
    login();
    auto page = open();
    QSignalSpy spy(page.get(), &CCertManagerPage::pageRequested);
    const CK_SESSION_HANDLE session = g_loginSession;
    findByControlId(page.get(), CCertManagerPage::kLogoutId)->setFocus();
    static_cast<QPushButton*>(findByControlId(page.get(), CCertManagerPage::kLogoutId))->click();
    ASSERT_EQ(spy.count(), 1);
    // The request carries 5, the same number the main window reports for the certificate entry.
    EXPECT_EQ(spy.at(0).at(0).toInt(), 5);
    EXPECT_FALSE(g_userLoggedIn);
    // The global handle is reset, and the old session is closed on the token, so asking for its
    // info fails.
    EXPECT_EQ(g_loginSession, CK_INVALID_HANDLE);
    CK_SESSION_INFO info;
    EXPECT_NE(CTokenModule::instance().functionList()->C_GetSessionInfo(session, &info), CKR_OK);
    // The logout already ended this login, so the fixture's object is released instead of
    // destroyed.
    login_.release(); // closed by the logout
}

TEST_F(CertPage, EscapeAsksForTheStartPageAndEnterDoesNothing) {
    login();
    auto page = open();
    QSignalSpy spy(page.get(), &CCertManagerPage::pageRequested);
    // Return is sent first and must emit nothing; Escape must then emit exactly once, with 10.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(page.get(), &enter);
    EXPECT_EQ(spy.count(), 0);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(page.get(), &escape);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 10);
}

} // namespace
