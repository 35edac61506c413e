// PINs are kept only as salted PBKDF2-HMAC-SHA256 hashes.
#pragma once

#include <string_view>

#include "vtoken/core/state.h"

namespace cv5::vtoken {

inline constexpr uint32_t kPinIterations = 10000;

// Sets a new PIN (fresh salt) and resets its tries to the maximum.
bool setPin(PinRecord& record, std::string_view pin, uint32_t maxTries);
// Constant-time comparison of the PIN's hash with the stored one.
bool checkPin(const PinRecord& record, std::string_view pin);
bool pinLengthOk(size_t length);

} // namespace cv5::vtoken
