// What one write costs as the token fills, each figure a ratio against its reference measured in the
// same run (medians of alternated rounds):
//   C_CreateObject of a certificate on a token of 10,000 objects against the same on one of 100;
//   the same at 10,000 against SoftHSM2 holding 10,000 certificates (its own token folder);
//   C_DestroyObject at 10,000 against SoftHSM2 at 10,000, and against its own cost at 100;
//   a PKCS#12 import through the manager's code into a token of 10,000 objects against an empty one;
//   and the memory a process holds once it has loaded the module and listed every certificate's label
//   and id (a process of its own each time), 10,000 objects against an empty token, in MiB.
// Usage: bench_vtoken_writes [rounds] (default 5; each round times every case 6 times).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "manager/certs/import/pkcs12_import.h"
#include "pkcs11/module_loader.h"
#include "process_spawn.h"

// The environment handed to each spawned child, so CV5_VTOKEN_DIR and the PKCS#12 password
// variable reach it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
const std::string kSoPin = "87654321";
// The full and small token sizes, and how many calls of each kind a single round times.
constexpr int kFull = 10000;
constexpr int kSmall = 100;
constexpr int kPerRound = 6;

CK_UTF8CHAR* pin(const std::string& p) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(p.data()));
}

// Takes v by value, so sorting leaves the caller's samples alone. Returns the upper median: six
// samples give the fourth smallest, and none gives 0.
double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The template of a certificate as a client sends it (the module fills in the defaults).
struct CertTemplate {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    std::string label;
    // Every certificate shares the same 20-byte id; only the label tells them apart.
    std::vector<uint8_t> id = std::vector<uint8_t>(20, 0x11);
    std::vector<uint8_t> subject = std::vector<uint8_t>(80, 0x30);
    std::vector<uint8_t> value = std::vector<uint8_t>(1200, 0x30);
    // attrs points into this object's own fields, so an instance must be used where it was built;
    // a copy's template would still point at the original.
    std::vector<CK_ATTRIBUTE> attrs;
    explicit CertTemplate(int i) : label("Certificate " + std::to_string(i)) {
        attrs = {{CKA_CLASS, &cls, sizeof cls},
                 {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                 {CKA_TOKEN, &yes, 1},
                 {CKA_PRIVATE, &no, 1},
                 {CKA_LABEL, label.data(), label.size()},
                 {CKA_ID, id.data(), id.size()},
                 {CKA_SUBJECT, subject.data(), subject.size()},
                 {CKA_VALUE, value.data(), value.size()}};
    }
};

// A logged-in read/write session on a module.
struct Peer {
    cv5::pkcs11::ModuleLoader loader;
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE session = 0;
};

bool openVirtual(Peer& p, const fs::path& dir) {
    // Set before the module is loaded, since each Peer loads the module afresh for its own
    // directory.
    setenv("CV5_VTOKEN_DIR", dir.c_str(), 1);
    if (!p.loader.load(cv5test::binPath("libcv5csp11.so")))
        return false;
    p.f = p.loader.functions();
    // Slot 1 is where makeTokenDir stores the token; the result is true only if both the session
    // and the user login succeed.
    return p.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &p.session) ==
               CKR_OK &&
           p.f->C_Login(p.session, CKU_USER, pin(cv5bench::kUserPin), cv5bench::kUserPin.size()) == CKR_OK;
}

void closePeer(Peer& p) {
    // Skipped when the loader never initialised, so a failed open can still be closed; f is
    // cleared so this check fails on a second call.
    if (p.f && p.loader.isInitialised())
        p.f->C_CloseAllSessions(1);
    p.loader.unload();
    p.f = nullptr;
}

// SoftHSM2 in a folder of its own, one token filled with count certificates.
bool openSoftHsm(Peer& p, const fs::path& work, int count) {
    const fs::path tokens = work / "softhsm";
    fs::create_directories(tokens);
    // The configuration sits in work, beside the virtual token folders, and is removed along with
    // them.
    std::ofstream(work / "softhsm2.conf") << "directories.tokendir = " << tokens.string()
                                          << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (work / "softhsm2.conf").c_str(), 1);
    if (!p.loader.openLibrary(kSoftHsm) || !p.loader.takeFunctionList() || !p.loader.initialize())
        return false;
    p.f = p.loader.functions();
    CK_SLOT_ID slot = 0;
    CK_ULONG n = 1;
    // A 32-byte blank-padded label, as PKCS#11 token labels are.
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    if (p.f->C_GetSlotList(CK_TRUE, &slot, &n) != CKR_OK ||
        p.f->C_InitToken(slot, pin(kSoPin), kSoPin.size(), label) != CKR_OK)
        return false;
    // Reset because the first C_GetSlotList replaced it with the slot count; the second call then
    // finds the initialised token's slot.
    n = 1;
    CK_SESSION_HANDLE s = 0;
    if (p.f->C_GetSlotList(CK_TRUE, &slot, &n) != CKR_OK ||
        p.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK ||
        p.f->C_Login(s, CKU_SO, pin(kSoPin), kSoPin.size()) != CKR_OK ||
        p.f->C_InitPIN(s, pin(cv5bench::kUserPin), cv5bench::kUserPin.size()) != CKR_OK ||
        p.f->C_Logout(s) != CKR_OK ||
        p.f->C_Login(s, CKU_USER, pin(cv5bench::kUserPin), cv5bench::kUserPin.size()) != CKR_OK)
        return false;
    p.session = s;
    // Creating 10,000 certificates one C_CreateObject at a time is the slow setup that main
    // announces on stderr.
    for (int i = 0; i < count; ++i) {
        CertTemplate t(i);
        CK_OBJECT_HANDLE h = 0;
        if (p.f->C_CreateObject(s, t.attrs.data(), t.attrs.size(), &h) != CKR_OK)
            return false;
    }
    return true;
}

// Times kPerRound creations and then the destructions of what they made.
bool createAndDestroy(Peer& p, std::vector<double>& create, std::vector<double>* destroy) {
    std::vector<CK_OBJECT_HANDLE> made;
    for (int i = 0; i < kPerRound; ++i) {
        // Labels from 1000000 up cannot clash with the filled ones, which run from 0 to count - 1.
        CertTemplate t(1000000 + i);
        CK_OBJECT_HANDLE h = 0;
        const auto start = Clock::now();
        const CK_RV rv = p.f->C_CreateObject(p.session, t.attrs.data(), t.attrs.size(), &h);
        // Recorded before the result is checked, so the time of a failing call is kept too.
        create.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (rv != CKR_OK)
            return false;
        made.push_back(h);
    }
    // Every object made is destroyed, timed or not, so the token returns to its starting size for
    // the next round; a null destroy means only creation is reported.
    for (CK_OBJECT_HANDLE h : made) {
        const auto start = Clock::now();
        const CK_RV rv = p.f->C_DestroyObject(p.session, h);
        if (destroy)
            destroy->push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (rv != CKR_OK)
            return false;
    }
    return true;
}

bool run(const std::vector<std::string>& args) {
    // The pointers borrow from args, which outlives the spawn; argv ends with the null entry that
    // exec requires.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout and stderr go to /dev/null, keeping openssl output and the measuring
    // child off the report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp searches PATH for argv[0], which lets openssl be named without a path.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Success means the child was spawned, reaped, and exited normally with status 0.
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Imports the file kPerRound times, timing each, and removes what each import added.
bool importRound(Peer& p, const std::string& file, std::vector<double>& times) {
    // Handles present before the round; any other handle found afterwards was added by an import.
    const auto before = cv5bench::allObjects(p.f, p.session);
    const std::set<CK_OBJECT_HANDLE> kept(before.begin(), before.end());
    // The same password main gives openssl when it writes the file.
    const auto pw = cv5::manager::Pkcs12Password::fromBytes("bench-secret");
    for (int i = 0; i < kPerRound; ++i) {
        const auto start = Clock::now();
        const int rc = cv5::manager::ImportPkcs12File(p.f, p.session, file, pw, {},
                                                      "0B0C0D0E-0000-4000-8000-000000000002", 0);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (rc != 0)
            return false;
        // Undoing each import before the next one keeps every timing on a token of the same size.
        for (CK_OBJECT_HANDLE h : cv5bench::allObjects(p.f, p.session))
            if (!kept.count(h))
                p.f->C_DestroyObject(p.session, h);
    }
    return true;
}

// The child's part of the memory figure: the module loaded, every certificate's label and id read, then
// the resident size (kB) written to out.
int listAndMeasure(const std::string& dir, const std::string& out) {
    Peer p;
    if (!openVirtual(p, dir))
        return 1;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE byClass{CKA_CLASS, &cls, sizeof cls};
    // Room for 20,000 handles, twice kFull, so a single C_FindObjects call returns every
    // certificate.
    std::vector<CK_OBJECT_HANDLE> found(20000);
    CK_ULONG n = 0;
    if (p.f->C_FindObjectsInit(p.session, &byClass, 1) != CKR_OK ||
        p.f->C_FindObjects(p.session, found.data(), found.size(), &n) != CKR_OK ||
        p.f->C_FindObjectsFinal(p.session) != CKR_OK)
        return 1;
    for (CK_ULONG i = 0; i < n; ++i) {
        char label[64];
        uint8_t id[64];
        // The 64-byte buffers hold labels such as "Certificate 9999" and the 36-byte ids; the
        // values read are discarded, since only the memory they cost matters.
        CK_ATTRIBUTE want[] = {{CKA_LABEL, label, sizeof label}, {CKA_ID, id, sizeof id}};
        if (p.f->C_GetAttributeValue(p.session, found[i], want, 2) != CKR_OK)
            return 1;
    }
    std::ifstream status("/proc/self/status");
    std::string line;
    // A matching line looks like "VmRSS:   1234 kB"; strtol skips the blanks after the
    // six-character prefix and stops at the unit.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            std::ofstream(out) << std::strtol(line.c_str() + 6, nullptr, 10) << "\n";
    closePeer(p);
    return 0;
}

double residentMiB(const char* self, const fs::path& dir, const fs::path& work) {
    const std::string out = (work / "rss.txt").string();
    // Runs this same program with --measure, so the module is loaded into a fresh process and
    // nothing the parent has loaded is counted.
    if (!run({self, "--measure", dir.string(), out}))
        return -1;
    // Stays -1 if the child wrote nothing readable, so the result is negative and main treats it
    // as a failure.
    double kb = -1;
    std::ifstream(out) >> kb;
    return kb / 1024.0;
}

void row(const char* what, const std::vector<double>& measured, const std::vector<double>& reference,
         const char* goal) {
    const double m = median(measured);
    const double r = median(reference);
    // Prints the ratio of the medians; a zero reference prints 0 instead of dividing.
    std::printf("%-58s %7.3f  (%.3f ms vs %.3f ms; goal %s)\n", what, r > 0 ? m / r : 0.0, m, r, goal);
}

} // namespace

int main(int argc, char** argv) {
    // The child mode that residentMiB spawns; it is checked first, so the child builds no token
    // folders of its own.
    if (argc == 4 && std::string(argv[1]) == "--measure")
        return listAndMeasure(argv[2], argv[3]);
    // Non-numeric or non-positive arguments become 1 round; with no argument, 5.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fs::path empty = cv5bench::makeTokenDir(0);
    const fs::path small = cv5bench::makeTokenDir(kSmall);
    const fs::path full = cv5bench::makeTokenDir(kFull);
    // Everything else the run makes goes into the full token's temporary folder and is removed
    // with it: the PKCS#12 file, its key and certificate, and SoftHSM2's store.
    const fs::path work = full.parent_path();
    const std::string p12 = (work / "bench.p12").string();
    // The password reaches openssl through the environment rather than on its command line.
    setenv("CV5_BENCH_P12_PASSWORD", "bench-secret", 1);
    if (!run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
              (work / "k.pem").string(), "-out", (work / "c.pem").string(), "-subj", "/CN=Import Bench",
              "-days", "30"}) ||
        !run({"openssl", "pkcs12", "-export", "-inkey", (work / "k.pem").string(), "-in",
              (work / "c.pem").string(), "-out", p12, "-passout", "env:CV5_BENCH_P12_PASSWORD"})) {
        std::fprintf(stderr, "cannot make the PKCS#12 file\n");
        return 1;
    }
    std::fprintf(stderr, "filling SoftHSM2 with %d certificates...\n", kFull);
    Peer soft;
    if (!openSoftHsm(soft, work, kFull)) {
        std::fprintf(stderr, "cannot prepare SoftHSM2 (Debian package softhsm2)\n");
        return 1;
    }

    std::vector<double> createSmall, createFull, createSoft, destroySmall, destroyFull, destroySoft,
        importEmpty, importFull;
    bool ok = true;
    // Each round runs every case in turn, so shifts in machine load fall on all cases alike; the
    // loop stops at the first failure.
    for (int r = 0; r < rounds && ok; ++r) {
        // The virtual token is one module per process: each of its folders takes its turn.
        for (const auto& [dir, create, destroy] :
             {std::tuple{small, &createSmall, &destroySmall}, std::tuple{full, &createFull, &destroyFull}}) {
            Peer v;
            ok = ok && openVirtual(v, dir) && createAndDestroy(v, *create, destroy);
            // Only the full token also times imports, while its module is already loaded.
            if (dir == full)
                ok = ok && importRound(v, p12, importFull);
            closePeer(v);
        }
        Peer v;
        ok = ok && openVirtual(v, empty) && importRound(v, p12, importEmpty);
        closePeer(v);
        // SoftHSM2 stays loaded and filled across rounds; only its creations and destructions are
        // timed here.
        ok = ok && createAndDestroy(soft, createSoft, &destroySoft);
    }
    closePeer(soft);
    std::vector<double> residentFull, residentEmpty;
    // Three children per token, which the medians below are taken from.
    for (int r = 0; r < 3 && ok; ++r) {
        residentFull.push_back(residentMiB(argv[0], full, work));
        residentEmpty.push_back(residentMiB(argv[0], empty, work));
        // A failed child gives a value at or below zero, which ends the loop and fails the run.
        ok = residentFull.back() > 0 && residentEmpty.back() > 0;
    }
    // Removed before the failure check, so a failed round still leaves no token folders behind.
    for (const fs::path& dir : {empty, small, full})
        cv5bench::removeTokenDir(dir);
    if (!ok) {
        std::fprintf(stderr, "a call failed\n");
        return 1;
    }
    // Each row divides the median of the first series by the median of the second.
    row("C_CreateObject certificate, 10,000 vs 100 objects (own)", createFull, createSmall, "<= 1.5");
    row("C_CreateObject certificate at 10,000, CV5 vs SoftHSM2", createFull, createSoft, "<= 1.0");
    row("C_DestroyObject at 10,000, CV5 vs SoftHSM2", destroyFull, destroySoft, "<= 1.0");
    row("C_DestroyObject, 10,000 vs 100 objects (own)", destroyFull, destroySmall, "flat");
    row("PKCS#12 import (manager's code), 10,000 vs empty token", importFull, importEmpty, "<= 1.3");
    std::printf("%-58s %+7.2f  (%.2f MiB vs %.2f MiB; goal <= +5 MiB for a whole manager)\n",
                "Resident after listing every certificate, 10,000 vs empty",
                median(residentFull) - median(residentEmpty), median(residentFull), median(residentEmpty));
    return 0;
}
