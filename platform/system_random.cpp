/*
 * Fills the buffer from the kernel's getrandom, looping because a call may return fewer bytes than
 * asked or be interrupted by a signal; any other error fails.
 */
#include "platform/system_random.h"

#include <cerrno>
#include <sys/random.h>

namespace cv5::platform {

bool systemRandomBytes(unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

} // namespace cv5::platform
