#include "manager/shell/command_line.h"
#include "manager/shell/session_match.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "temp_dir.h"

using namespace cv5::manager;

namespace {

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
    EXPECT_EQ(splitCommandLine(QStringLiteral("  a  b c ")), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(splitCommandLine(QStringLiteral("\"a b\"")), (QStringList{"\"a", "b\""}));
}

TEST(CommandLine, ManagerImageNamesIgnoreCase) {
    EXPECT_TRUE(isManagerImageName("CV5_Manager"));
    EXPECT_TRUE(isManagerImageName("cv5_manager_admin"));
    EXPECT_FALSE(isManagerImageName("CV5_Manager2"));
    EXPECT_FALSE(isManagerImageName("CV5_voruv"));
}

// The role comes from the image name and, for the normal name, from the machine-wide setting.
class RoleChoice : public ::testing::Test {
protected:
    void SetUp() override { setenv("CV5_ROOT", root_.str().c_str(), 1); }
    void TearDown() override { unsetenv("CV5_ROOT"); }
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
    EXPECT_EQ(roleForImage(QStringLiteral("/opt/bin/CV5_Manager")), Role::EndUser);
    EXPECT_EQ(roleForImage(QStringLiteral("/opt/bin/CV5_Manager_ADMIN")), Role::Admin);
    EXPECT_EQ(roleForImage(QStringLiteral("cv5_manager_admin")), Role::Admin);

    setRole(cv5::platform::kRegDword, {1, 0, 0, 0});
    EXPECT_EQ(roleForImage(QStringLiteral("/opt/bin/CV5_Manager")), Role::SuperUser);
    // The administrator image stays Admin.
    EXPECT_EQ(roleForImage(QStringLiteral("/opt/bin/CV5_Manager_ADMIN")), Role::Admin);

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
    EXPECT_LE(managerInstanceString().size(), 100u);
}

} // namespace

// "-t" ends the running manager of the same user and session whatever the order of the two pids, and
// never the caller.
TEST(TerminateTarget, AnyPidOrderNeverSelf) {
    using cv5::platform::ProcessEntry;
    const uid_t me = 1000;
    struct Case {
        const char* what;
        std::vector<ProcessEntry> processes;
        pid_t self;
        std::optional<pid_t> expected;
    };
    const auto manager = [](pid_t pid, uid_t uid = 1000, const char* name = "CV5_Manager") {
        return ProcessEntry{pid, 1, uid, name};
    };
    const Case cases[] = {
        {"running manager below the caller", {manager(100), manager(200)}, 200, 100},
        {"running manager above the caller (pids wrapped)", {manager(100), manager(30000)}, 100, 30000},
        {"administrator's name", {manager(100), manager(300, me, "CV5_Manager_ADMIN")}, 100, 300},
        {"only the caller", {manager(100)}, 100, std::nullopt},
        {"another user's manager", {manager(100), manager(300, 1001)}, 100, std::nullopt},
        {"another session's manager", {manager(100), manager(400)}, 100, std::nullopt},
        {"another program", {manager(100), manager(300, me, "CV5_voruv")}, 100, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(managerToTerminate(c.processes, c.self, me, [](pid_t pid) { return pid != 400; }),
                  c.expected)
            << c.what;
}
