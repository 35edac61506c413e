/*
 * Builds the byte forms a PKCS#12 password is tried in. fromText gives the UTF-8 bytes of the
 * text, then its one-byte-per-unit form when that is lossless and differs; fromBytes keeps the
 * given bytes as the single form. Empty input gives no forms.
 */
#include "manager/certs/import/pkcs12_password.h"

namespace cv5::manager {
namespace {

using cv5::platform::SecureBytes;

// UTF-8 of UTF-16 text; a lone surrogate becomes U+FFFD, as the edit control would show it.
SecureBytes toUtf8(std::u16string_view text) {
    SecureBytes out;
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A high surrogate followed by a low one joins into one code point: D83D DE00 gives c =
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98 80.
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<std::uint8_t>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<std::uint8_t>(0xC0 | (c >> 6)));
            out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<std::uint8_t>(0xE0 | (c >> 12)));
            out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<std::uint8_t>(0xF0 | (c >> 18)));
            out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

} // namespace

Pkcs12Password Pkcs12Password::fromText(std::u16string_view text) {
    Pkcs12Password pw;
    if (text.empty())
        return pw;
    // UTF-8 is always tried first. For "é" (0xE9) the forms are C3 A9, then E9. For plain ASCII
    // the narrow bytes equal the UTF-8 ones, so one form is kept. A unit above 0xFF such as "€"
    // leaves UTF-8 only.
    pw.forms_.push_back(toUtf8(text));
    SecureBytes narrow;
    narrow.reserve(text.size());
    bool fits = true;
    for (char16_t u : text) {
        fits = fits && u <= 0xFF;
        narrow.push_back(static_cast<std::uint8_t>(u & 0xFF));
    }
    if (fits && narrow != pw.forms_.front())
        pw.forms_.push_back(std::move(narrow));
    return pw;
}

Pkcs12Password Pkcs12Password::fromBytes(std::string_view bytes) {
    Pkcs12Password pw;
    if (!bytes.empty())
        pw.forms_.emplace_back(bytes.begin(), bytes.end());
    return pw;
}

} // namespace cv5::manager
