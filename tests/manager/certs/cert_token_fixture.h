// A virtual token with one slot, the manager's token layer bound to it and the user logged in, for the
// certificate page and export tests.
#pragma once

#include <QTreeWidget>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "manager/token/slot_manager.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "pkcs11/session_guard.h"
#include "qt_wait.h"
#include "vtoken_fixture.h"

using namespace cv5::manager;
using cv5::pkcs11::SessionGuard;

class CertTokenFixture : public cv5test::VTokenFixture {
protected:
    static constexpr const char* kSerial = "CERTS1";
    static constexpr const char* kTokenLabel = "Test Token";

    void SetUp() override {
        VTokenFixture::SetUp();
        auto r = run({"init-dir", "--slots", "1"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        createToken(kSerial, 1, "87654321", "12345678", kTokenLabel);
    }
    void TearDown() override {
        // A main window unbinds the module when it closes; its sessions are gone with it.
        if (CTokenModule::instance().functionList())
            login_.reset();
        else
            login_.release();
        CSlotManager::instance().clear();
        CTokenModule::instance().unbind();
        resetTokenStateForTesting();
        VTokenFixture::TearDown();
    }

    static std::string hex(const std::vector<uint8_t>& bytes) {
        std::string out;
        char two[3];
        for (uint8_t b : bytes) {
            std::snprintf(two, sizeof two, "%02x", b);
            out += two;
        }
        return out;
    }

    void addObject(const std::vector<std::string>& options) {
        std::vector<std::string> args{"add-object", "--serial", kSerial};
        args.insert(args.end(), options.begin(), options.end());
        auto r = run(args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    void addCertificate(const std::vector<uint8_t>& der, const std::string& id, const std::string& container,
                        const std::string& label = "cert") {
        addObject({"--class", "cert", "--id", id, "--container", container, "--label", label, "--attr",
                   "0x11=" + hex(der)});
    }
    // A key pair; the public key's CKA_ENCRYPT and CKA_VERIFY give the container's usage.
    void addKeyPair(const std::string& id, const std::string& container, bool encrypt = true,
                    bool verify = true) {
        addObject({"--class", "pubkey", "--id", id, "--container", container, "--label", "pub", "--attr",
                   std::string("0x104=") + (encrypt ? "01" : "00"), "--attr",
                   std::string("0x10a=") + (verify ? "01" : "00")});
        addObject({"--class", "privkey", "--id", id, "--container", container, "--label", "priv"});
    }

    // Binds the module, reads the slots and logs the user in; the session becomes g_loginSession.
    void login() {
        ASSERT_TRUE(CTokenModule::instance().bind());
        ASSERT_TRUE(CSlotManager::instance().enumerate());
        CK_FUNCTION_LIST* fl = CTokenModule::instance().functionList();
        auto [rv, session] = SessionGuard::open(fl, 1);
        ASSERT_EQ(rv, CKR_OK);
        CK_UTF8CHAR pin[] = "12345678";
        ASSERT_EQ(fl->C_Login(session.get(), CKU_USER, pin, 8), CKR_OK);
        g_loginSession = session.get();
        g_userLoggedIn = true;
        g_currentSlot = 1;
        g_tokenSlot = 1;
        login_ = std::move(session);
    }
    // Number of objects on the token, counted in the login session.
    size_t tokenObjectCount() {
        CK_FUNCTION_LIST* fl = CTokenModule::instance().functionList();
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE tmpl{CKA_TOKEN, &yes, 1};
        if (!fl || fl->C_FindObjectsInit(login_.get(), &tmpl, 1) != CKR_OK)
            return size_t(-1);
        size_t count = 0;
        CK_OBJECT_HANDLE handles[64];
        CK_ULONG n = 0;
        while (fl->C_FindObjects(login_.get(), handles, 64, &n) == CKR_OK && n > 0)
            count += n;
        fl->C_FindObjectsFinal(login_.get());
        return count;
    }

    static std::vector<uint8_t> readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    SessionGuard login_;
};
