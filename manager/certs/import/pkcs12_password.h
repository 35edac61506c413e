// The byte forms in which a typed PKCS#12 password is tried.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/secure_bytes.h"

namespace cv5::manager {
// OpenSSL reads password bytes as UTF-8 when they are valid UTF-8 and as Latin-1 otherwise. The text is
// tried as UTF-8 (which opens files made with any character) and then in its 8-bit form, each UTF-16
// unit kept as one byte, as long as that form differs and loses nothing. Buffers are wiped on release.
class Pkcs12Password {
public:
    Pkcs12Password() = default;
    static Pkcs12Password fromText(std::u16string_view text);
    // Exactly these bytes (callers that already hold an 8-bit password).
    static Pkcs12Password fromBytes(std::string_view bytes);

    bool empty() const { return forms_.empty(); }
    const std::vector<cv5::platform::SecureBytes>& forms() const { return forms_; }

private:
    std::vector<cv5::platform::SecureBytes> forms_;
};

} // namespace cv5::manager
