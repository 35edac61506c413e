/*
 * Maps Windows version numbers to an OsClass and keeps the process's current class in one relaxed
 * atomic that starts at Win7AndLater.
 */
#include "platform/osclass.h"

#include <atomic>

namespace cv5::platform {
namespace {

std::atomic<OsClass> g_osClass{OsClass::Win7AndLater};

// Returns the first character that is not a space or tab, or '\0' for blank text, which then
// matches no build letter.
char buildLetter(std::string_view csd) {
    for (char c : csd)
        if (c != ' ' && c != '\t')
            return c;
    return '\0';
}

} // namespace

OsClass classifyOs(int platformId, unsigned major, unsigned minor, std::string_view csdVersion) {
    switch (platformId) {
    case kPlatformWin32s:
        return OsClass::Win32s;
    case kPlatformWin32Windows: {
        if (major != 4)
            return OsClass::Unknown;
        const char letter = buildLetter(csdVersion);
        if (minor == 0)
            return (letter == 'B' || letter == 'C') ? OsClass::Win95OSR2 : OsClass::Win95;
        if (minor == 10)
            return letter == 'A' ? OsClass::Win98SE : OsClass::Win98;
        if (minor == 90)
            return OsClass::WinMe;
        return OsClass::Unknown;
    }
    case kPlatformWin32NT:
        if (major <= 4)
            return OsClass::NT4;
        // Minor 0 is 2000, 1 is XP, and any other minor of major 5 is 2003. Majors up to 4 count
        // as NT4, and 6.1 or any major above 6 counts as Win7AndLater.
        if (major == 5)
            return minor == 0 ? OsClass::Win2000 : minor == 1 ? OsClass::WinXP : OsClass::Win2003;
        if (major == 6 && minor == 0)
            return OsClass::Vista;
        return OsClass::Win7AndLater;
    default:
        return OsClass::Unknown;
    }
}

OsClass currentOsClass() {
    return g_osClass.load(std::memory_order_relaxed);
}

void setCurrentOsClass(OsClass c) {
    g_osClass.store(c, std::memory_order_relaxed);
}

} // namespace cv5::platform
