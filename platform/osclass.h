#pragma once
// Classification of the running Windows version, as the daemon's rules consult it.
// On Linux the class is always Win7AndLater; tests inject other classes with setCurrentOsClass().

#include <string_view>

namespace cv5::platform {

enum class OsClass : int {
    Unknown = 0,
    Win32s = 1,
    NT4 = 2,
    Win95 = 3,
    Win95OSR2 = 4,
    Win98 = 5,
    Win98SE = 6,
    WinMe = 7,
    Win2000 = 8,
    WinXP = 9,
    Win2003 = 10,
    Vista = 11,
    Win7AndLater = 12,
};

// Platform ids of the Windows version information.
inline constexpr int kPlatformWin32s = 0;
inline constexpr int kPlatformWin32Windows = 1; // the 9x family
inline constexpr int kPlatformWin32NT = 2;

// csdVersion is the service-pack text; on the 9x family its first non-blank character is the build
// letter ("B"/"C": 95 OSR2, "A": 98 SE).
OsClass classifyOs(int platformId, unsigned major, unsigned minor, std::string_view csdVersion);

// Computed once per process; read-only afterwards except through the test setter.
OsClass currentOsClass();
void setCurrentOsClass(OsClass c); // for tests

constexpr bool is9xFamily(OsClass c) {
    return static_cast<int>(c) >= static_cast<int>(OsClass::Win95) &&
           static_cast<int>(c) <= static_cast<int>(OsClass::WinMe);
}
constexpr bool isWin2000(OsClass c) {
    return c == OsClass::Win2000;
}
constexpr bool isVistaOrLater(OsClass c) {
    return static_cast<int>(c) >= static_cast<int>(OsClass::Vista);
}

} // namespace cv5::platform
