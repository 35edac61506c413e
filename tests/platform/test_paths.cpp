/*
 * Checks how each path helper derives its folder from environment variables that TempEnv points
 * into a temporary tree. It also checks the fallbacks used when a variable is unset or relative,
 * folder creation with a given mode, and the escaping of names used as file names. Each test
 * builds its own TempEnv before it changes any variable.
 */
#include "platform/paths.h"
#include "temp_env.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace cv5::platform;
namespace fs = std::filesystem;

TEST(Paths, FollowTheEnvironment) {
    cv5::test::TempEnv env;
    EXPECT_EQ(machineRoot(), env.root() / "root");
    EXPECT_EQ(registryFile(), env.root() / "root/etc/corvalin-cv5/HKLM.reg");
    EXPECT_EQ(programFilesDir(), env.root() / "root/opt");
    EXPECT_EQ(userDataDir(), env.root() / "data/corvalin-cv5");
    EXPECT_EQ(certStoreDir("MY"), env.root() / "data/corvalin-cv5/certstores/MY");
    EXPECT_EQ(runtimeDir(), env.root() / "run/corvalin-cv5");
    EXPECT_EQ(vtokenDir(), env.root() / "data/corvalin-cv5/vtoken");
    ::setenv("CV5_VTOKEN_DIR", (env.root() / "vt").c_str(), 1);
    // CV5_VTOKEN_DIR overrides the vtoken folder that is otherwise derived from the user data
    // folder.
    EXPECT_EQ(vtokenDir(), env.root() / "vt");
}

TEST(Paths, DefaultsWhenUnsetOrRelative) {
    cv5::test::TempEnv env;
    ::unsetenv("CV5_ROOT");
    ::setenv("HOME", env.root().c_str(), 1);
    ::setenv("XDG_DATA_HOME", "relative/data", 1); // relative values are ignored
    // With CV5_ROOT unset the machine root is /, and a relative XDG_DATA_HOME is passed over in
    // favour of HOME/.local/share.
    EXPECT_EQ(machineRoot(), fs::path("/"));
    EXPECT_EQ(registryFile(), fs::path("/etc/corvalin-cv5/HKLM.reg"));
    EXPECT_EQ(userDataDir(), env.root() / ".local/share/corvalin-cv5");
}

TEST(Paths, RuntimeFallbackIsPrivate) {
    cv5::test::TempEnv env;
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::path dir = runtimeDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.filename(), "corvalin-cv5");
    // Without XDG_RUNTIME_DIR, the folder above the fallback must pass isPrivateDir.
    EXPECT_TRUE(isPrivateDir(dir.parent_path()));
}

TEST(Paths, EnsureDirCreatesParentsWithMode) {
    cv5::test::TempEnv env;
    fs::path deep = env.root() / "a/b/c";
    ASSERT_TRUE(ensureDir(deep, 0700));
    struct stat st {};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(ensureDir(deep, 0700)); // existing is fine
    EXPECT_TRUE(isPrivateDir(deep));
    // A file in the way is not a folder.
    fs::path file = env.root() / "file";
    { std::ofstream(file) << "x"; }
    // A regular file fails both as the target and as a parent of the target.
    EXPECT_FALSE(ensureDir(file, 0700));
    EXPECT_FALSE(ensureDir(file / "below", 0700));
}

TEST(Paths, SafeFileNameStaysInItsFolder) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"MY", "MY"},
        {"a.b_c-d", "a.b_c-d"},
        {"../etc/passwd", "..%2Fetc%2Fpasswd"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"", "%"},
        {"{0DA2708E} x", "%7B0DA2708E%7D%20x"},
        {std::string("a\0b", 3), "a%00b"},
    };
    // Characters other than letters, digits, dot, underscore and hyphen become %XX; names made
    // only of dots are escaped in full, and an empty name becomes a lone %.
    for (const auto& c : cases)
        EXPECT_EQ(safeFileName(c.in), c.out) << c.in;
    // 400 slashes escape to 1200 characters; the result is capped at 200 and must still differ
    // from the result for a name one character longer.
    std::string longName(400, '/');
    std::string s = safeFileName(longName);
    EXPECT_LE(s.size(), 200u);
    EXPECT_EQ(s.find('/'), std::string::npos);
    EXPECT_NE(s, safeFileName(longName + "x")); // shortened names stay distinct
}
