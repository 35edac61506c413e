// Real clients using the key and certificate on the virtual token: p11-kit through the module file that
// "cmake --install" writes, NSS's tstclnt after the Certificate Register registered the module at its
// start, OpenSSL's s_client through the PKCS#11 engine, OpenSSH's ssh-keygen. The TLS peer is
// "openssl s_server -Verify 1" on a loopback port, with a CA and certificates made for the test.
#include "client_environment.h"
#include "scoped_locations.h"
#include "vtoken_fixture.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace cv5test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTokenLabel = "Clients";
constexpr const char* kUserPin = "24681357";
constexpr const char* kP12Password = "p12-pass";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool have(const std::string& program) {
    return runProgram("/bin/sh", {"-c", "command -v \"$0\"", program}).exitCode == 0;
}

// Waits up to limit for ready(); true when it came.
template <class Ready> bool waitFor(Ready ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A program running beside the test, its output in a file; ended (SIGTERM, then SIGKILL) when it goes.
class Background {
public:
    Background(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const fs::path& log)
        : log_(log) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_ = spawnProcess(program, args, environmentWith(env), in, out, out);
        ::close(out);
        ::close(in);
    }
    ~Background() { stop(); }
    bool started() const { return pid_ > 0; }
    std::string output() const { return slurp(log_); }
    // True when it ended by itself within limit.
    bool waitExit(std::chrono::milliseconds limit) {
        return waitFor(
            [this] {
                int status = 0;
                return pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_ ? (pid_ = -1, true) : false;
            },
            limit);
    }
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        if (!waitExit(5s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    fs::path log_;
    pid_t pid_ = -1;
};

// A loopback port nobody listens on now.
int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

class Clients : public VTokenFixture {
protected:
    void SetUp() override {
        VTokenFixture::SetUp();
        if (!have("openssl"))
            GTEST_SKIP() << "openssl is not installed";
        home = tempDir().path() / "home";
        pki = tempDir().path() / "pki";
        fs::create_directories(home);
        fs::create_directories(pki);
        createToken("CLIENTS-1", 1, "87654321", kUserPin, kTokenLabel);
        makePki();
        const auto r = run({"import", "--serial", "CLIENTS-1", "--file", file("client.p12")},
                           {{"CV5TOKEN_P12_PASSWORD", kP12Password}});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    std::string file(const std::string& name) const { return (pki / name).string(); }

    void openssl(const std::vector<std::string>& args) {
        const auto r = runProgram("/usr/bin/openssl", args);
        ASSERT_EQ(r.exitCode, 0) << args[0] << "\n" << r.output;
    }

    // A CA, a server certificate for 127.0.0.1 and a client certificate (with its key in a PKCS#12 file).
    void makePki() {
        std::ofstream(file("ext.cnf")) << "[server]\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                          "extendedKeyUsage=serverAuth\n"
                                          "[client]\nextendedKeyUsage=clientAuth\n"
                                          "keyUsage=critical,digitalSignature\n";
        openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("ca.key"), "-out",
                 file("ca.pem"), "-days", "2", "-subj", "/CN=Clients Test CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
        const std::pair<const char*, const char*> leaves[] = {{"server", "/CN=localhost"},
                                                              {"client", "/CN=Dana Example"}};
        int serial = 2;
        for (const auto& [name, subject] : leaves) {
            const std::string n = name;
            openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", file(n + ".key"), "-out",
                     file(n + ".csr"), "-subj", subject});
            openssl({"x509", "-req", "-in", file(n + ".csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
                     "-set_serial", std::to_string(serial++), "-days", "2", "-out", file(n + ".pem"),
                     "-extfile", file("ext.cnf"), "-extensions", n});
        }
        openssl({"pkcs12", "-export", "-inkey", file("client.key"), "-in", file("client.pem"), "-name",
                 "Dana Example", "-passout", std::string("pass:") + kP12Password, "-out",
                 file("client.p12")});
    }

    // "openssl s_server -Verify 1" answering one client with a page that shows the client's certificate.
    std::unique_ptr<Background> startServer(int& port) {
        port = freePort();
        EXPECT_GT(port, 0);
        auto server = std::make_unique<Background>(
            "/usr/bin/openssl",
            std::vector<std::string>{"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                     file("server.pem"), "-key", file("server.key"), "-CAfile",
                                     file("ca.pem"), "-Verify", "1", "-verify_return_error", "-naccept", "1",
                                     "-www"},
            std::map<std::string, std::string>{}, pki / "server.log");
        EXPECT_TRUE(server->started());
        EXPECT_TRUE(waitFor([&] { return server->output().find("ACCEPT") != std::string::npos; }, 10s))
            << server->output();
        return server;
    }

    // The client saw the page with its own certificate; the server verified that certificate.
    void expectClientAuthenticated(const RunResult& client, Background& server) {
        std::string missing;
        for (const char* expected : {"HTTP/1.0 200 ok", "Client certificate", "Subject: CN=Dana Example"})
            if (client.output.find(expected) == std::string::npos)
                missing += std::string(" \"") + expected + "\"";
        EXPECT_EQ(client.exitCode, 0) << client.output;
        EXPECT_EQ(missing, "") << client.output;
        EXPECT_TRUE(server.waitExit(10s)) << server.output();
        const std::string log = server.output();
        EXPECT_NE(log.find("depth=0 CN = Dana Example"), std::string::npos) << log;
        EXPECT_NE(log.find("1 server accepts that finished"), std::string::npos) << log;
    }

    fs::path home, pki;
};

TEST_F(Clients, P11KitSeesTheTokenThroughTheInstalledModuleFile) {
    const std::string proxy = "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so";
    if (!have("p11-kit") || !have("pkcs11-tool") || !fs::exists(proxy))
        GTEST_SKIP() << "p11-kit, its proxy module or pkcs11-tool (Debian packages p11-kit, p11-kit-modules, "
                        "opensc) is not installed";
    // p11-kit reads a user's module files (~/.config/pkcs11/modules) except for root: there the clients run
    // as another user of a user namespace of their own.
    const std::string asUser = ::geteuid() == 0 ? "unshare --user --map-user=1000 --map-group=1000 " : "";
    if (!asUser.empty() && runProgram("/bin/sh", {"-c", asUser + "true"}).exitCode != 0)
        GTEST_SKIP() << "running as root, and this machine gives no user namespace to run p11-kit as a user";

    // What "cmake --install" puts down, in a prefix of the test's own.
    const fs::path prefix = tempDir().path() / "prefix";
    auto r = runProgram(CV5_CMAKE_COMMAND,
                        {"--install", CV5_BUILD_DIR, "--prefix", prefix.string(), "--component", "p11-kit"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const fs::path moduleFile = prefix / "share/p11-kit/modules/corvalin-cv5.module";
    const fs::path installedModule = prefix / "lib/libcv5csp11.so";
    EXPECT_NE(slurp(moduleFile).find("\nmodule: " + installedModule.string() + "\n"), std::string::npos)
        << slurp(moduleFile);
    fs::create_directories(installedModule.parent_path());
    fs::copy_file(modulePath(), installedModule);
    fs::create_directories(home / ".config/pkcs11/modules");
    fs::copy_file(moduleFile, home / ".config/pkcs11/modules/corvalin-cv5.module");
    const auto env = clientEnvironment({{"HOME", home.string()}});

    r = runProgram("/bin/sh", {"-c", asUser + "p11-kit list-modules"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("corvalin-cv5: " + installedModule.string()), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(std::string("token: ") + kTokenLabel), std::string::npos) << r.output;

    // p11-kit's proxy module, as the applications that load it see the token.
    r = runProgram("/bin/sh",
                   {"-c", asUser + "pkcs11-tool --module \"$0\" --token-label \"$1\" -O --type cert", proxy,
                    kTokenLabel},
                   env);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Certificate Object; type = X.509 cert"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("subject:    DN: CN=Dana Example"), std::string::npos) << r.output;

#if !defined(__SANITIZE_ADDRESS__)
    // GnuTLS's p11tool (it never ends with the sanitizer's runtime preloaded: p11-kit's exit handler waits on
    // a lock of the C library's locale code).
    r = runProgram("/bin/sh", {"-c", asUser + "p11tool --list-all-certs \"pkcs11:token=$0\"", kTokenLabel},
                   env);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Type: X.509 Certificate (RSA-2048)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("manufacturer=Quillant"), std::string::npos) << r.output;
#endif
}

TEST_F(Clients, NssSignsTheHandshakeOnTheTokenAfterTheRegistersStart) {
    if (!have("modutil") || !have("certutil") || !have("tstclnt"))
        GTEST_SKIP() << "modutil, certutil or tstclnt (Debian package libnss3-tools) is not installed";
    ScopedLocations locations(tempDir().path() / "machine");
    const fs::path installDir = tempDir().path() / "machine/root/opt/cv5";
    fs::create_directories(installDir);
    std::ofstream(tempDir().path() / "machine/root/etc/corvalin-cv5/HKLM.reg")
        << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillant\\Corvalin CV5]\n"
        << "\"Path\"=\"" << installDir.string() << "/\"\n\"Version\"=\"5.0.0\"\n";
    const auto env = clientEnvironment({{"HOME", home.string()}});
    const fs::path db = home / ".pki/nssdb";
    {
        // The Certificate Register's start puts the module into the shared database.
        Background daemon(binPath("CV5_voruv"), {}, env, pki / "daemon.log");
        ASSERT_TRUE(daemon.started());
        EXPECT_TRUE(
            waitFor([&] { return slurp(db / "pkcs11.txt").find("Corvalin CV5") != std::string::npos; }, 30s))
            << daemon.output();
        // Its one line in the log.
        EXPECT_TRUE(waitFor([&] { return daemon.output().find("registered now") != std::string::npos; }, 10s))
            << daemon.output();
    }

    auto r = runProgram("/usr/bin/certutil", {"-d", "sql:" + db.string(), "-L", "-h", "all"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // "Clients:<label>   u,u,u": the token's certificate, with its key.
    const auto at = r.output.find(std::string(kTokenLabel) + ":");
    ASSERT_NE(at, std::string::npos) << r.output;
    std::string line = r.output.substr(at, r.output.find('\n', at) - at);
    EXPECT_NE(line.find("u,u,u"), std::string::npos) << r.output;
    const std::string nickname = line.substr(0, line.find_last_not_of(" u,", line.size() - 1) + 1);

    // The test CA as a trusted issuer of servers.
    r = runProgram(
        "/usr/bin/certutil",
        {"-d", "sql:" + db.string(), "-A", "-n", "Clients Test CA", "-t", "C,,", "-i", file("ca.pem")}, env);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::ofstream(file("request.txt")) << "GET / HTTP/1.0\r\n\r\n";
    int port = 0;
    auto server = startServer(port);
    // The token's PIN reaches tstclnt through the environment of its shell, never a file.
    auto tenv = env;
    tenv["CV5_TEST_PIN"] = kUserPin;
    r = runProgram("/bin/sh",
                   {"-c",
                    "exec tstclnt -h 127.0.0.1 -p \"$0\" -d \"$1\" -n \"$2\" -w \"$CV5_TEST_PIN\" -A \"$3\"",
                    std::to_string(port), "sql:" + db.string(), nickname, file("request.txt")},
                   tenv);
    expectClientAuthenticated(r, *server);
}

TEST_F(Clients, OpenSslSignsTheHandshakeOnTheTokenThroughTheEngine) {
    const fs::path engine = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";
    if (!fs::exists(engine))
        GTEST_SKIP()
            << "the OpenSSL PKCS#11 engine (Debian package libengine-pkcs11-openssl) is not installed";
    int port = 0;
    auto server = startServer(port);
    const auto env = clientEnvironment({{"PKCS11_MODULE_PATH", modulePath()}, {"CV5_TEST_PIN", kUserPin}});
    const auto r = runProgram(
        "/bin/sh",
        {"-c",
         "exec openssl s_client -connect 127.0.0.1:\"$0\" -engine pkcs11 -keyform engine "
         "-key \"pkcs11:token=$1;type=private?pin-value=$CV5_TEST_PIN\" -cert \"$2\" -CAfile \"$3\" "
         "-verify_return_error -ign_eof",
         std::to_string(port), kTokenLabel, file("client.pem"), file("ca.pem")},
        env, "GET / HTTP/1.0\r\n\r\n");
    expectClientAuthenticated(r, *server);
}

TEST_F(Clients, SshKeygenListsTheTokensKey) {
    if (!have("ssh-keygen"))
        GTEST_SKIP() << "ssh-keygen (Debian package openssh-client) is not installed";
    // The same public key, converted by OpenSSH itself from the certificate.
    openssl({"x509", "-in", file("client.pem"), "-pubkey", "-noout", "-out", file("client.pub")});
    auto expected = runProgram("/usr/bin/ssh-keygen", {"-i", "-m", "PKCS8", "-f", file("client.pub")});
    ASSERT_EQ(expected.exitCode, 0) << expected.output;
    const std::string blob = expected.output.substr(0, expected.output.find_first_of(" \n", 8));
    ASSERT_EQ(blob.rfind("ssh-rsa AAAA", 0), 0u) << expected.output;

    const auto r = runProgram("/usr/bin/ssh-keygen", {"-D", modulePath()}, clientEnvironment());
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(blob), std::string::npos) << r.output;
}

} // namespace
} // namespace cv5test
