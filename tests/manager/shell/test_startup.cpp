/*
 * Tests the start-up helpers: finding the terminate switch in a raw command line, splitting at
 * blanks, matching the manager's image names and choosing the role. The role tests point CV5_ROOT
 * at a temporary directory and write ManagerRole through the platform registry layer. This lets
 * roleForImage read a setting created for each test. The instance string is pinned to an exact
 * value and a length limit.
 */
#include "manager/shell/command_line.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "temp_dir.h"

using namespace cv5::manager;

namespace {

// A raw command line and whether it should count as a request to terminate.
struct SwitchCase {
    const char* commandLine;
    bool terminate;
};

void PrintTo(const SwitchCase& c, std::ostream* os) {
    *os << c.commandLine;
}

class TerminateSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(TerminateSwitch, Recognised) {
    EXPECT_EQ(hasTerminateSwitch(QString::fromUtf8(GetParam().commandLine)), GetParam().terminate)
        << GetParam().commandLine;
}

// The switch is a whole token equal to -t in either case, found anywhere after splitting at
// blanks. /t, --t, x-t, -tx and a quoted "-t" do not match.
INSTANTIATE_TEST_SUITE_P(
    Table, TerminateSwitch,
    ::testing::Values(SwitchCase{"/opt/bin/CV5_Manager -t", true},
                      SwitchCase{"/opt/bin/CV5_Manager -T", true}, SwitchCase{"CV5_Manager   -t  ", true},
                      SwitchCase{"CV5_Manager other -t more", true}, SwitchCase{"CV5_Manager", false},
                      SwitchCase{"CV5_Manager /t", false}, SwitchCase{"CV5_Manager --t", false},
                      SwitchCase{"CV5_Manager x-t", false}, SwitchCase{"CV5_Manager -tx", false},
                      SwitchCase{"CV5_Manager \"-t\"", false},
                      // Quotes are not honoured: a path with a blank splits.
                      SwitchCase{"\"/my dir/-t\" run", false}, SwitchCase{"/my -t/CV5_Manager", false}));

TEST(CommandLine, SplitsAtBlanksWithoutEmptyTokens) {
    // Runs of blanks give no empty tokens. Quotes are ordinary characters, so a quoted "a b"
    // becomes two tokens that keep their quote marks.
    EXPECT_EQ(splitCommandLine(QStringLiteral("  a  b c ")), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(splitCommandLine(QStringLiteral("\"a b\"")), (QStringList{"\"a", "b\""}));
}

TEST(CommandLine, ManagerImageNamesIgnoreCase) {
    // Matching ignores case and accepts only the exact base name or that name with _admin; a
    // trailing 2 fails.
    EXPECT_TRUE(isManagerImageName("CV5_Manager"));
    EXPECT_TRUE(isManagerImageName("cv5_manager_admin"));
    EXPECT_FALSE(isManagerImageName("CV5_Manager2"));
    EXPECT_FALSE(isManagerImageName("CV5_voruv"));
}

// The role comes from the image name and, for the normal name, from the machine-wide setting.
class RoleChoice : public ::testing::Test {
protected:
    // Overwrite flag 1 replaces any CV5_ROOT already in the environment while the test runs.
    void SetUp() override { setenv("CV5_ROOT", root_.str().c_str(), 1); }
    void TearDown() override { unsetenv("CV5_ROOT"); }
    // Makes the settings directory below the temporary root, then creates the product key and
    // writes ManagerRole with the given type and raw bytes. If the key cannot be created, its
    // error text is printed.
    void setRole(std::uint32_t type, std::vector<std::uint8_t> data) {
        std::filesystem::create_directories(root_.path() / "etc" / "corvalin-cv5");
        cv5::platform::RegistryKey key;
        ASSERT_EQ(key.create(cv5::platform::kProductKey), cv5::platform::kErrorSuccess)
            << key.lastErrorText();
        ASSERT_EQ(key.setValue("ManagerRole", type, data.data(), data.size()), cv5::platform::kErrorSuccess);
    }
    cv5test::TempDir root_{"cv5-role"};
};

TEST_F(RoleChoice, ByImageNameAndMachineSetting) {
    using Role = CManagerMainDlg::Role;
    // Without a setting, the normal name gives EndUser and the _admin name gives Admin, with or
    // without a path and in any case.
    EXPECT_EQ(roleForImage(QStringLiteral("/opt/bin/CV5_Manager")), Role::EndUser);
    EXPECT_EQ(roleForImage(QStringLiteral("/opt/bin/CV5_Manager_ADMIN")), Role::Admin);
    EXPECT_EQ(roleForImage(QStringLiteral("cv5_manager_admin")), Role::Admin);

    // The four bytes {1,0,0,0} stored as a DWORD make the normal name SuperUser.
    setRole(cv5::platform::kRegDword, {1, 0, 0, 0});
    EXPECT_EQ(roleForImage(QStringLiteral("/opt/bin/CV5_Manager")), Role::SuperUser);
    // The administrator image stays Admin.
    EXPECT_EQ(roleForImage(QStringLiteral("/opt/bin/CV5_Manager_ADMIN")), Role::Admin);

    // A DWORD of 2 falls back to EndUser, as do a string and a binary value below.
    setRole(cv5::platform::kRegDword, {2, 0, 0, 0});
    EXPECT_EQ(roleForImage(QStringLiteral("CV5_Manager")), Role::EndUser);
    // Only a DWORD counts.
    setRole(cv5::platform::kRegSz, {'1', 0});
    EXPECT_EQ(roleForImage(QStringLiteral("CV5_Manager")), Role::EndUser);
    setRole(cv5::platform::kRegBinary, {1, 0, 0, 0});
    EXPECT_EQ(roleForImage(QStringLiteral("CV5_Manager")), Role::EndUser);
}

TEST(Instance, StringFitsTheWideBuffer) {
    EXPECT_EQ(managerInstanceString(),
              "0x06c0434e,0x9a1f,0x4bdf,0x81, 0xc4, 0xf7, 0x81, 0x4f, 0x14, 0x38, 0x8f");
    // The value is pinned exactly and must stay within 100 characters.
    EXPECT_LE(managerInstanceString().size(), 100u);
}

} // namespace
