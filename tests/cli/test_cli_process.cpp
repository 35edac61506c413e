// The real cv5 program against the virtual token: enrolment with an outside CA, import, export and
// delete, the exit codes scripts rely on, and a diagnostic report that holds no secret.
#include <gtest/gtest.h>

#include <QJsonArray>

#include <filesystem>
#include <set>

#include "cli_fixture.h"
#include "pkcs11/module_loader.h"
#include "pkcs11/objects.h"
#include "pkcs11/vendor.h"
#include "platform/certstore.h"

using namespace clitest;

namespace {

// Serial given to createToken in SetUp; it is passed to the fixture's `set` tool and expected back
// in the diag report's first slot.
constexpr const char* kSerial = "CLI000000000001";
// User PIN of each fresh token; tests hand it over through CV5_USER_PIN or standard input, never
// as a command-line argument.
constexpr const char* kUserPin = "12345678";
constexpr const char* kSoPin = "87654321";

// One object read back from the token, holding just what the tests compare across objects to show
// that they form one container.
struct TokenObject {
    CK_OBJECT_CLASS cls = 0;
    std::vector<uint8_t> id;
    std::vector<uint8_t> container;
};

class CliProcess : public CliFixture {
protected:
    // Each test starts from a fresh token in slot 1 labelled "CLI Token"; the init test expects
    // that label to survive a refused rename.
    void SetUp() override {
        CliFixture::SetUp();
        createToken(kSerial, 1, kSoPin, kUserPin, "CLI Token");
    }

    // Every object of the token, read through the module after logging in.
    std::vector<TokenObject> objects(const std::string& userPin = kUserPin) {
        // Loaded anew on each call, so every read goes through the module after the last cv5
        // process has finished with the token.
        cv5::pkcs11::ModuleLoader loader;
        std::vector<TokenObject> out;
        // On a load failure the test is marked failed but carries on with an empty list, so a
        // caller's size check fails instead of dereferencing a null function list.
        if (!loader.load(modulePath())) {
            ADD_FAILURE() << loader.error().text();
            return out;
        }
        CK_FUNCTION_LIST* f = loader.functions();
        CK_SESSION_HANDLE s = 0;
        // Slot 1 matches the slot createToken was given; logging in lets the search find private
        // objects too, which the expected count of three includes.
        EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
        EXPECT_EQ(f->C_Login(s, CKU_USER,
                             reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(userPin.data())),
                             userPin.size()),
                  CKR_OK);
        // Read results are not checked, so a missing attribute leaves that field empty and shows
        // up as a mismatch in the caller's comparisons.
        for (CK_OBJECT_HANDLE h : cv5::pkcs11::findObjects(f, s)) {
            TokenObject o;
            cv5::pkcs11::readObjectClass(f, s, h, o.cls);
            cv5::pkcs11::readAttribute(f, s, h, CKA_ID, o.id);
            // The raw bytes are kept, including any trailing NUL, which the enrolment test
            // compares against.
            cv5::pkcs11::readAttribute(f, s, h, CKA_VENDOR_CONTAINER_NAME, o.container);
            out.push_back(o);
        }
        f->C_CloseSession(s);
        return out;
    }

    // A CA of the test's own, made with openssl.
    void makeCa() {
        // -nodes leaves the CA key unencrypted, so the later signing step needs no passphrase.
        auto r = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out",
                          path("ca.pem"), "-subj", "/CN=CLI Test CA", "-days", "30"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    // A PKCS#12 file with an RSA key and its self-signed certificate.
    void makePkcs12(const std::string& name, const std::string& cn, const std::string& password) {
        // The key and self-signed certificate stay as name.key and name.pem; tests later convert
        // name.pem to DER to compare it with what the token exports.
        auto r = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path(name + ".key"),
                          "-out", path(name + ".pem"), "-subj", "/CN=" + cn, "-days", "30"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // The password travels through the P12PASS environment variable (env:) rather than the
        // argument list.
        r = openssl({"pkcs12", "-export", "-inkey", path(name + ".key"), "-in", path(name + ".pem"), "-out",
                     path(name + ".p12"), "-passout", "env:P12PASS"},
                    {{"P12PASS", password}});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
};

TEST_F(CliProcess, RequestIssuedByACaImportsBesideItsKey) {
    makeCa();
    ASSERT_FALSE(HasFatalFailure());
    // The escaped slash in "R\/D" must stay inside the OU value, which openssl later prints as "OU
    // = R/D"; the user PIN is needed because the key is made on the token.
    CliRun req = cv5json({"request", "--subject", "/CN=Alice Example/O=Example Org/OU=R\\/D", "--key-usage",
                          "digitalSignature", "--out", path("req.pem")},
                         {{"CV5_USER_PIN", kUserPin}});
    ASSERT_EQ(req.exitCode, 0) << req.output;
    // The container name returned in the JSON must be 36 characters long.
    const QString container = req.json["container"].toString();
    EXPECT_EQ(container.size(), 36);

    // The request verifies with its own key and asks for what was given.
    auto r = openssl({"req", "-verify", "-noout", "-text", "-in", path("req.pem")});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("CN = Alice Example, O = Example Org, OU = R/D"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Digital Signature"), std::string::npos) << r.output;
    // Only the requested usage: a request that also carried Key Encipherment would fail here.
    EXPECT_EQ(r.output.find("Key Encipherment"), std::string::npos) << r.output;

    // -copy_extensions copy carries the request's key usage into the certificate the CA issues.
    r = openssl({"x509", "-req", "-in", path("req.pem"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                 "-CAcreateserial", "-copy_extensions", "copy", "-days", "10", "-out", path("issued.cer")});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = openssl({"verify", "-CAfile", path("ca.pem"), path("issued.cer")});
    EXPECT_EQ(r.exitCode, 0) << r.output;

    CliRun imp = cv5json({"import", path("issued.cer")}, {{"CV5_USER_PIN", kUserPin}});
    ASSERT_EQ(imp.exitCode, 0) << imp.output;
    // beside_key reports that the certificate was placed with the key the request made, rather
    // than in a container of its own.
    EXPECT_TRUE(imp.json["beside_key"].toBool());

    // One container: private key, public key and certificate share CKA_ID and container name.
    const std::vector<TokenObject> objs = objects();
    // Three objects in all: the key pair from the request and the imported certificate.
    ASSERT_EQ(objs.size(), 3u);
    std::set<CK_OBJECT_CLASS> classes;
    for (const TokenObject& o : objs) {
        classes.insert(o.cls);
        EXPECT_EQ(o.id, objs[0].id);
        EXPECT_EQ(o.container, objs[0].container);
    }
    EXPECT_EQ(classes, (std::set<CK_OBJECT_CLASS>{CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}));
    const std::string name(objs[0].container.begin(), objs[0].container.end());
    // The token stores the name with a trailing NUL, so the JSON name plus '\0' must match it byte
    // for byte.
    EXPECT_EQ(name, container.toStdString() + '\0');

    // The certificate exported from the token is the one the CA issued.
    CliRun exp = cv5({"export", req.json["id"].toString().toStdString(), path("back.der")});
    ASSERT_EQ(exp.exitCode, 0) << exp.output;
    // The CA wrote PEM; converting it to DER allows a byte-for-byte comparison with the exported
    // file.
    r = openssl({"x509", "-in", path("issued.cer"), "-outform", "DER", "-out", path("issued.der")});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(file(path("back.der")), file(path("issued.der")));

    // The same certificate again is refused and writes nothing.
    imp = cv5json({"import", path("issued.cer")}, {{"CV5_USER_PIN", kUserPin}});
    // A duplicate certificate gives exit code 10 with this message, and the object count stays at
    // three.
    EXPECT_EQ(imp.exitCode, 10) << imp.output;
    EXPECT_EQ(imp.json["message"].toString(), "Certificate exist.");
    EXPECT_EQ(objects().size(), 3u);
}

TEST_F(CliProcess, RefusedRequestsLeaveNoKeyBehind) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {{"--subject", "CN=no slash", "--out", path("r.pem")}, 2},
        {{"--subject", "/XX=unknown type", "--out", path("r.pem")}, 2},
        {{"--subject", "/CN=a", "--key-usage", "flying", "--out", path("r.pem")}, 2},
        {{"--subject", "/CN=a", "--out", path("no/such/folder/r.pem")}, 2},
        {{"--subject", "/CN=a", "--bits", "65536", "--out", path("r.pem")}, 1}, // beyond the token's keys
    };
    // Usage errors (bad subject, unknown key usage, missing folder) give 2; the oversized key
    // fails at the token with 1. Each run must still carry a message.
    for (const Case& c : cases) {
        std::vector<std::string> args{"request"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliRun run = cv5json(args, {{"CV5_USER_PIN", kUserPin}});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_FALSE(run.json["message"].toString().isEmpty()) << run.output;
    }
    // After all five cases, including the one that reached the token, neither a key nor the output
    // file may exist.
    EXPECT_TRUE(objects().empty());
    EXPECT_FALSE(std::filesystem::exists(path("r.pem")));
}

TEST_F(CliProcess, Pkcs12ImportExportAndDeleteOfTheContainer) {
    makePkcs12("bob", "Bob Example", "p12-secret");
    ASSERT_FALSE(HasFatalFailure());
    const std::map<std::string, std::string> pins{{"CV5_USER_PIN", kUserPin}};

    // A wrong PKCS#12 password gives exit code 7 and leaves the token empty.
    CliRun wrong =
        cv5json({"import", path("bob.p12")}, {{"CV5_USER_PIN", kUserPin}, {"CV5_P12_PASSWORD", "nope"}});
    EXPECT_EQ(wrong.exitCode, 7) << wrong.output;
    EXPECT_EQ(wrong.json["message"].toString(), "Wrong password!");
    EXPECT_TRUE(objects().empty());

    // The password may come from standard input, after the user PIN (taken here from the environment).
    CliRun imp = cv5json({"import", path("bob.p12")}, pins, "p12-secret\n");
    ASSERT_EQ(imp.exitCode, 0) << imp.output;
    EXPECT_EQ(objects().size(), 3u);

    // --login makes the listing include private objects, so the one container shows all three.
    CliRun list = cv5json({"list", "--login"}, pins);
    ASSERT_EQ(list.exitCode, 0) << list.output;
    const QJsonArray containers = list.json["containers"].toArray();
    ASSERT_EQ(containers.size(), 1);
    const QJsonObject c = containers[0].toObject();
    EXPECT_EQ(c["container"].toString(), imp.json["container"].toString());
    EXPECT_EQ(c["objects"].toArray().size(), 3);
    const std::string id = c["id"].toString().toStdString();

    // Exported by the container's id and by the certificate's handle: the certificate's DER either way.
    auto r = openssl({"x509", "-in", path("bob.pem"), "-outform", "DER", "-out", path("bob.der")});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::string certHandle;
    // Picks the certificate's handle out of the listing; if none were found, certHandle stays
    // empty and the export below fails its assertion.
    for (const QJsonValue& o : c["objects"].toArray())
        if (o.toObject()["class"].toString() == "certificate")
            certHandle = std::to_string(o.toObject()["handle"].toInteger());
    for (const std::string& which : {id, certHandle}) {
        // Removed before each pass so a file left by the first export cannot satisfy the second
        // comparison.
        std::filesystem::remove(path("out.cer"));
        CliRun exp = cv5({"export", which, path("out.cer")});
        ASSERT_EQ(exp.exitCode, 0) << which << exp.output;
        EXPECT_NE(exp.output.find("Export Certificate successfully."), std::string::npos);
        EXPECT_EQ(file(path("out.cer")), file(path("bob.der")));
    }

    // An unknown id gives 9 and a missing output folder gives 8; neither export needs a PIN.
    EXPECT_EQ(cv5({"export", "NO-SUCH-ID", path("x.cer")}).exitCode, 9);
    CliRun noDir = cv5json({"export", id, path("missing/x.cer")});
    EXPECT_EQ(noDir.exitCode, 8);
    EXPECT_EQ(noDir.json["message"].toString(), "Directory doest not exist!");

    // Deleting by container id removes all three objects; a second delete of the same id finds
    // nothing and gives 9.
    CliRun del = cv5json({"delete", id}, pins);
    ASSERT_EQ(del.exitCode, 0) << del.output;
    EXPECT_EQ(del.json["message"].toString(), "Delete Object sucessfully.");
    EXPECT_EQ(del.json["deleted"].toArray().size(), 3);
    EXPECT_TRUE(objects().empty());
    EXPECT_EQ(cv5({"delete", id}, pins).exitCode, 9);
}

TEST_F(CliProcess, ExitCodesTellScriptsWhatHappened) {
    // A directory whose libcv5csp11.so lacks the vendor table: binding fails.
    const std::filesystem::path fakeDir = tempDir().path() / "fakemodule";
    std::filesystem::create_directories(fakeDir);
    // The link carries the file name of the real module; the last case puts this folder on
    // LD_LIBRARY_PATH and expects exit code 3.
    std::filesystem::create_symlink(cv5test::binPath("libcv5fake_no_aux.so"), fakeDir / "libcv5csp11.so");

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string input;
        int exitCode;
    } cases[] = {
        {"right PIN", {"login-check"}, {{"CV5_USER_PIN", kUserPin}}, "", 0},
        {"PIN on standard input", {"login-check"}, {}, std::string(kUserPin) + "\n", 0},
        {"wrong PIN", {"login-check"}, {{"CV5_USER_PIN", "00000000"}}, "", 5},
        {"no PIN anywhere", {"login-check"}, {}, "", 2},
        {"PIN too short", {"login-check"}, {{"CV5_USER_PIN", "1234"}}, "", 2},
        {"PIN on the command line", {"login-check", "--pin", kUserPin}, {}, "", 2},
        {"unknown command", {"frobnicate"}, {}, "", 2},
        {"missing operand", {"export", "1"}, {}, "", 2},
        {"empty slot", {"login-check", "--slot", "2"}, {{"CV5_USER_PIN", kUserPin}}, "", 4},
        {"no such slot", {"list", "--slot", "9"}, {}, "", 4},
        {"module without vendor table", {"list"}, {{"LD_LIBRARY_PATH", fakeDir.string()}}, "", 3},
    };
    // Only exit codes are checked here, in plain-text mode; the case label goes into the failure
    // message.
    for (const Case& c : cases) {
        CliRun run = cv5(c.args, c.env, c.input);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.output;
    }
    // A PIN on the command line is refused with the reason, before anything reaches the token.
    CliRun onLine = cv5({"login-check", "--user-pin=12345678"});
    EXPECT_NE(onLine.output.find("never from the command line"), std::string::npos) << onLine.output;

    // A locked PIN is told apart from a wrong one.
    auto r = run({"set", "--serial", kSerial, "--user-tries", "0"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    CliRun locked = cv5json({"login-check"}, {{"CV5_USER_PIN", kUserPin}});
    EXPECT_EQ(locked.exitCode, 6) << locked.output;
    EXPECT_EQ(locked.json["result"].toString(), "pin-locked");
    EXPECT_EQ(locked.json["message_key"].toInt(), 5023);
}

// The name goes through the ANSI code page as on the page: "€" stays "€", a character the code page
// lacks is refused and the token keeps its name.
TEST_F(CliProcess, InitKeepsTheNameAsTypedOrRefusesIt) {
    // The label field of CK_TOKEN_INFO is fixed-width and space-padded, so trailing spaces are
    // cut; an all-space label gives npos + 1 == 0 and thus an empty string.
    auto tokenLabel = [this] {
        cv5::pkcs11::ModuleLoader loader;
        if (!loader.load(modulePath()))
            return std::string("(not loaded)");
        CK_TOKEN_INFO info{};
        loader.functions()->C_GetTokenInfo(1, &info);
        std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
        return label.substr(0, label.find_last_not_of(' ') + 1);
    };
    // The SO PIN authorises init; CV5_NEW_PIN supplies the user PIN of the re-initialised token.
    const std::map<std::string, std::string> pins{{"CV5_SO_PIN", kSoPin}, {"CV5_NEW_PIN", kUserPin}};
    // This label must be refused with exit code 2 while the token keeps "CLI Token".
    CliRun refused = cv5({"init", "--label", "\xC5\x81\xC3\xB3d\xC5\xBA"}, pins);
    EXPECT_EQ(refused.exitCode, 2) << refused.output;
    EXPECT_EQ(tokenLabel(), "CLI Token");
    // This label must read back from the token with exactly the UTF-8 bytes that were passed.
    CliRun done = cv5({"init", "--label",
                       "Pr\xC3\xBC"
                       "f\xE2\x82\xAC Token"},
                      pins);
    ASSERT_EQ(done.exitCode, 0) << done.output;
    EXPECT_EQ(tokenLabel(), "Pr\xC3\xBC"
                            "f\xE2\x82\xAC Token");
}

TEST_F(CliProcess, DiagReportHoldsNoSecret) {
    // Distinctive PINs and password, used for real just before and present in the environment.
    const std::string userPin = "Qk7uSrPn";
    const std::string soPin = "Zx4SoPin9";
    const std::string newPin = "Nw8NeWpN";
    const std::string password = "Pw5-p12-pass";
    const std::string settingsKey = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
    // After these two calls the token answers only to the new user and SO PINs, so every later
    // command passes those.
    CliRun changed = cv5({"change-pin"}, {{"CV5_USER_PIN", kUserPin}, {"CV5_NEW_PIN", userPin}});
    ASSERT_EQ(changed.exitCode, 0) << changed.output;
    changed = cv5({"change-pin", "--so"}, {{"CV5_SO_PIN", kSoPin}, {"CV5_NEW_PIN", soPin}});
    ASSERT_EQ(changed.exitCode, 0) << changed.output;
    makePkcs12("carol", "Carol Example", password);
    ASSERT_FALSE(HasFatalFailure());
    // The import gives the token a private key and a certificate, which the report must count.
    ASSERT_EQ(cv5({"import", path("carol.p12")}, {{"CV5_USER_PIN", userPin}, {"CV5_P12_PASSWORD", password}})
                  .exitCode,
              0);

    // A registry with a key-like value and an install folder with a settings file and language files.
    const std::filesystem::path install = root() / "opt" / "Quillant" / "Corvalin_CV5";
    std::string hex;
    // Turns the key into the registry's comma form, e.g. "a1b2c3..." becomes "a1,b2,c3,..."; 32
    // characters make 16 pairs, matching "16 bytes, not shown". Both forms are searched for later.
    for (std::size_t i = 0; i < settingsKey.size(); i += 2)
        hex += (i ? "," : "") + settingsKey.substr(i, 2);
    write(root() / "etc" / "corvalin-cv5" / "HKLM.reg",
          "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillant\\Corvalin "
          "CV5]\r\n"
          "\"Path\"=\"" +
              install.string() + "\"\r\n\"Version\"=\"5.0.0\"\r\n\"SettingsFileKey\"=hex:" + hex + "\r\n");
    // 24 bytes, the size the report must give for the settings file.
    write(install / "cv5cfg.ini", std::string(24, '\x5a'));
    // The language file starts with a UTF-8 byte order mark; the report must list its name.
    write(install / "lang" / "cv5mgr_1033.lng", "\xEF\xBB\xBF"
                                                "1501=Change\r\n");

    // The Certificate Register's entry for the certificate, in the user's "MY" store.
    {
        auto r = openssl({"x509", "-in", path("carol.pem"), "-outform", "DER", "-out", path("carol.der")});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const std::string der = file(path("carol.der"));
        // XDG_DATA_HOME is pointed at the fixture's value so the store written in this process is
        // the one the cv5 child reads, then restored; an empty saved value is treated as unset.
        const std::string savedData = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
        setenv("XDG_DATA_HOME", env_["XDG_DATA_HOME"].c_str(), 1);
        cv5::platform::CertStore my;
        ASSERT_TRUE(my.open("MY"));
        cv5::platform::CertProperties props;
        // The key-provider info ties the store entry to a container name, which the report must
        // show.
        props.keyProvInfo = cv5::platform::KeyProvInfo{u"CAROL-CONTAINER", u"Corvalin CV5 CSP v1.0", 1, 0, 1};
        EXPECT_EQ(my.add(std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size()), props,
                         cv5::platform::AddDisposition::AddNew),
                  cv5::platform::StoreResult::Ok);
        if (savedData.empty())
            unsetenv("XDG_DATA_HOME");
        else
            setenv("XDG_DATA_HOME", savedData.c_str(), 1);
    }

    // All four secrets sit in the environment of diag, so leaking any of them would show in its
    // output.
    const std::map<std::string, std::string> env{{"CV5_USER_PIN", userPin},
                                                 {"CV5_SO_PIN", soPin},
                                                 {"CV5_NEW_PIN", newPin},
                                                 {"CV5_P12_PASSWORD", password}};
    CliRun text = cv5({"diag"}, env);
    CliRun json = cv5json({"diag"}, env);
    ASSERT_EQ(text.exitCode, 0) << text.output;
    ASSERT_EQ(json.exitCode, 0) << json.output;
    // Each of the six strings is looked for in both the text and the JSON report.
    for (const CliRun* run : {&text, &json}) {
        for (const std::string& secret : {userPin, soPin, newPin, password, settingsKey, hex})
            EXPECT_EQ(run->output.find(secret), std::string::npos) << secret << " in\n" << run->output;
    }

    // What the report is for: the module's steps, the token with its private objects counted, the
    // registry's plain values, the files and the language file found.
    EXPECT_NE(text.output.find("E_GetAuxFunctionList: ok"), std::string::npos) << text.output;
    // The registry's binary value appears only as its size.
    EXPECT_NE(text.output.find("SettingsFileKey = (16 bytes, not shown)"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("cv5mgr_1033.lng"), std::string::npos) << text.output;
    const QJsonObject& j = json.json;
    ASSERT_FALSE(j.isEmpty()) << json.output;
    EXPECT_TRUE(j["module"].toObject()["bound"].toBool());
    // Slot 1 is the first entry of the slots array.
    const QJsonObject slot1 = j["slots"].toArray()[0].toObject();
    EXPECT_EQ(slot1["token"].toObject()["serial"].toString(), kSerial);
    EXPECT_EQ(slot1["token"].toObject()["user_pin_tries"].toInt(), 6);
    const QJsonObject counts = slot1["objects"].toObject();
    // With the user PIN in its environment, diag logs in and counts private objects, so the
    // private key is counted.
    EXPECT_TRUE(counts["private_objects_counted"].toBool());
    EXPECT_EQ(counts["private-key"].toInt(), 1);
    EXPECT_EQ(counts["certificate"].toInt(), 1);
    // The first registry value is Path, shown in full since it holds no secret.
    EXPECT_EQ(j["registry"].toObject()["values"].toArray()[0].toObject()["value"].toString().toStdString(),
              install.string());
    const QJsonObject settings = j["settings_file"].toObject();
    EXPECT_TRUE(settings["present"].toBool());
    EXPECT_EQ(settings["size"].toInt(), 24);
    const QJsonArray stores = j["stores"].toArray();
    // Four stores are reported, MY first; it holds only Carol's certificate, and the second store
    // is empty.
    ASSERT_EQ(stores.size(), 4);
    const QJsonObject my = stores[0].toObject();
    EXPECT_EQ(my["store"].toString(), "MY");
    ASSERT_EQ(my["entries"].toArray().size(), 1);
    EXPECT_EQ(my["entries"].toArray()[0].toObject()["name"].toString(), "Carol Example");
    EXPECT_EQ(my["entries"].toArray()[0].toObject()["container"].toString(), "CAROL-CONTAINER");
    EXPECT_TRUE(stores[1].toObject()["entries"].toArray().isEmpty());
}

} // namespace
