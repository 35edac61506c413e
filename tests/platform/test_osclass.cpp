/*
 * Checks classifyOs, which maps a platform id, a major.minor version and a service-pack text to an
 * OsClass. It also checks the family predicates over that enum and the process-wide current class
 * that tests may override. The last test puts the default back, because later tests share that
 * state.
 */
#include "platform/osclass.h"

#include <gtest/gtest.h>

using namespace cv5::platform;

TEST(OsClass, ClassifiesVersionInformation) {
    // For example, 9x 4.0 with " B" or " C" gives OSR2, 4.10 with " A " gives SE, NT 3.51 falls
    // into NT4, and both 9x 4.50 and an unlisted platform id give Unknown.
    struct Case {
        int platform;
        unsigned major, minor;
        const char* csd;
        OsClass expected;
    } cases[] = {
        {kPlatformWin32s, 3, 10, "", OsClass::Win32s},
        {kPlatformWin32Windows, 4, 0, "", OsClass::Win95},
        {kPlatformWin32Windows, 4, 0, " A", OsClass::Win95},
        {kPlatformWin32Windows, 4, 0, " B", OsClass::Win95OSR2},
        {kPlatformWin32Windows, 4, 0, " C", OsClass::Win95OSR2},
        {kPlatformWin32Windows, 4, 10, "", OsClass::Win98},
        {kPlatformWin32Windows, 4, 10, " A ", OsClass::Win98SE},
        {kPlatformWin32Windows, 4, 90, "", OsClass::WinMe},
        {kPlatformWin32Windows, 4, 50, "", OsClass::Unknown},
        {kPlatformWin32NT, 3, 51, "", OsClass::NT4},
        {kPlatformWin32NT, 4, 0, "Service Pack 6", OsClass::NT4},
        {kPlatformWin32NT, 5, 0, "Service Pack 4", OsClass::Win2000},
        {kPlatformWin32NT, 5, 1, "Service Pack 3", OsClass::WinXP},
        {kPlatformWin32NT, 5, 2, "", OsClass::Win2003},
        {kPlatformWin32NT, 5, 3, "", OsClass::Win2003},
        {kPlatformWin32NT, 6, 0, "", OsClass::Vista},
        {kPlatformWin32NT, 6, 1, "", OsClass::Win7AndLater},
        {kPlatformWin32NT, 6, 3, "", OsClass::Win7AndLater},
        {kPlatformWin32NT, 10, 0, "", OsClass::Win7AndLater},
        {3, 6, 1, "", OsClass::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classifyOs(c.platform, c.major, c.minor, c.csd), c.expected)
            << c.platform << " " << c.major << "." << c.minor << " '" << c.csd << "'";
}

TEST(OsClass, Predicates) {
    // Walks the enum's numeric values 0 to 12, so the predicates are tied to declaration order: 3
    // to 7 are the 9x family, 8 is Windows 2000, and 11 and up count as Vista or later.
    for (int v = 0; v <= 12; ++v) {
        const auto c = static_cast<OsClass>(v);
        EXPECT_EQ(is9xFamily(c), v >= 3 && v <= 7) << v;
        EXPECT_EQ(isWin2000(c), v == 8) << v;
        EXPECT_EQ(isVistaOrLater(c), v >= 11) << v;
    }
}

TEST(OsClass, CurrentIsWindows7AndLaterUntilInjected) {
    EXPECT_EQ(currentOsClass(), OsClass::Win7AndLater);
    setCurrentOsClass(OsClass::Win98SE);
    EXPECT_EQ(currentOsClass(), OsClass::Win98SE);
    EXPECT_TRUE(is9xFamily(currentOsClass()));
    // Restores the default, since the current class is shared by the whole process.
    setCurrentOsClass(OsClass::Win7AndLater);
}
