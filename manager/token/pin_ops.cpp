/*
 * Converts text between the ANSI code page and UTF-8 by way of UTF-16, and wraps the PKCS#11 calls
 * that carry PINs. Each wrapper checks the function list, turns its PIN bytes into a UTF-8 buffer
 * with pinToUtf8, and passes that buffer and its byte length to the module. Any conversion failure
 * returns before the module is called. LabelToDisplay and AnsiToQString go the other way, from
 * token labels to widget text.
 */
#include "manager/token/pin_ops.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/codepage.h"
#include "platform/secure_bytes.h"

namespace cv5::manager {

namespace {

using cv5::platform::PinBuffer;
using cv5::platform::Wiped;

// Bytes of a blank-padded label field that the module may read: 32, never ending inside a UTF-8 character.
constexpr std::size_t kLabelFieldSize = 32;

// Returns how many leading bytes fit in limit without splitting a character. Example: a 34-byte
// text with a two-byte character at bytes 31 and 32, and limit 32: text[32] is a continuation
// byte, so cut falls to 31 and that character is dropped whole. Reading text[limit] is in range
// because length exceeds limit here.
std::size_t utf8PrefixWithin(const char* text, std::size_t length, std::size_t limit) {
    if (length <= limit)
        return length;
    std::size_t cut = limit;
    // Back off over continuation bytes so the field holds whole characters only.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

// Converts a PIN for the module; CKR_OK with an empty buffer for an empty PIN.
CK_RV pinToUtf8(const char* pin, CK_ULONG len, PinBuffer& out) {
    if (len == 0 || !pin)
        return CKR_OK;
    // The conversion takes an int count, so longer input cannot be passed to it.
    if (len > static_cast<CK_ULONG>(INT_MAX))
        return CKR_PIN_LEN_RANGE;
    // The first pass has no destination and only measures. The second pass writes into a buffer of
    // exactly that size, and any other count is refused.
    const int n = AnsiToUtf8(pin, static_cast<int>(len), nullptr);
    if (n <= 0)
        return CKR_PIN_INVALID;
    PinBuffer converted(static_cast<std::size_t>(n));
    if (AnsiToUtf8(pin, static_cast<int>(len), converted.data()) != n)
        return CKR_PIN_INVALID;
    out = std::move(converted);
    return CKR_OK;
}

CK_UTF8CHAR_PTR bytes(PinBuffer& b) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(b.data());
}

} // namespace

int ConvertCodePage(const char* src, int len, int direction, char* dst) {
    if (!src || (len <= 0 && len != -1))
        return -1;
    if (direction != kAnsiToUtf8 && direction != kUtf8ToAnsi)
        return -1;
    // As with the Windows calls, -1 converts the terminating NUL too and counts it.
    const std::size_t count = len == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(len);
    const std::string_view source(src, count);

    Wiped<std::u16string> units;
    units.value =
        direction == kAnsiToUtf8 ? cv5::platform::ansiToUtf16(source) : cv5::platform::utf8ToUtf16(source);
    // A failed or empty conversion gives -1, so a successful call returns at least 1.
    if (!units.value || units.value->empty())
        return -1;

    Wiped<std::string> target;
    if (direction == kAnsiToUtf8)
        target.value = cv5::platform::utf16ToUtf8(*units.value);
    else
        target.value = cv5::platform::utf16ToAnsiLossy(*units.value);
    if (!target.value || target.value->empty() || target.value->size() > static_cast<std::size_t>(INT_MAX))
        return -1;
    const int n = static_cast<int>(target.value->size());
    // With a null dst the call only measures, and callers call again with n bytes of room.
    if (dst)
        std::memcpy(dst, target.value->data(), target.value->size());
    return n;
}

int AnsiToUtf8(const char* src, int len, char* dst) {
    // Catching here turns any exception from the conversion, such as a failed allocation, into the
    // same -1 result.
    try {
        return ConvertCodePage(src, len, kAnsiToUtf8, dst);
    } catch (...) {
        return -1;
    }
}

int Utf8ToAnsi(const char* src, int len, char* dst) {
    try {
        return ConvertCodePage(src, len, kUtf8ToAnsi, dst);
    } catch (...) {
        return -1;
    }
}

void NarrowPinText(const QString& text, char* dst) {
    // A character above 0xFF keeps only its low byte: U+0141 becomes 0x41. No NUL is written.
    const char16_t* units = reinterpret_cast<const char16_t*>(text.utf16());
    for (qsizetype i = 0; i < text.size(); ++i)
        dst[i] = static_cast<char>(units[i] & 0xFF);
}

void NarrowPinText(const std::u16string& text, char* dst) {
    for (std::size_t i = 0; i < text.size(); ++i)
        dst[i] = static_cast<char>(text[i] & 0xFF);
}

PinBuffer NarrowPin(const QString& text) {
    PinBuffer buffer(static_cast<std::size_t>(text.size()));
    if (!text.isEmpty())
        NarrowPinText(text, buffer.data());
    return buffer;
}

CK_RV P11InitToken(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot, const char* soPin, CK_ULONG len,
                   const char* label) {
    if (!functions)
        return CKR_GENERAL_ERROR;
    // The field is filled with blanks first, so a short, empty or null label leaves blank padding.
    CK_UTF8CHAR field[kLabelFieldSize];
    std::memset(field, ' ', sizeof field);
    if (label && *label) {
        const std::size_t labelLen = std::strlen(label);
        if (labelLen > static_cast<std::size_t>(INT_MAX))
            return CKR_ARGUMENTS_BAD;
        const int n = AnsiToUtf8(label, static_cast<int>(labelLen), nullptr);
        if (n <= 0)
            return CKR_ARGUMENTS_BAD;
        std::string utf8(static_cast<std::size_t>(n), '\0');
        if (AnsiToUtf8(label, static_cast<int>(labelLen), utf8.data()) != n)
            return CKR_ARGUMENTS_BAD;
        // Only whole UTF-8 characters up to 32 bytes are copied, and the rest of the field stays
        // blank.
        std::memcpy(field, utf8.data(), utf8PrefixWithin(utf8.data(), utf8.size(), kLabelFieldSize));
    }
    PinBuffer pin;
    // The label is prepared before the PIN, so a bad label returns CKR_ARGUMENTS_BAD without the
    // PIN ever being converted.
    if (CK_RV rv = pinToUtf8(soPin, len, pin); rv != CKR_OK)
        return rv;
    return functions->C_InitToken(slot, bytes(pin), pin.length(), field);
}

CK_RV P11InitPin(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, const char* pin, CK_ULONG len) {
    if (!functions)
        return CKR_GENERAL_ERROR;
    PinBuffer converted;
    if (CK_RV rv = pinToUtf8(pin, len, converted); rv != CKR_OK)
        return rv;
    return functions->C_InitPIN(session, bytes(converted), converted.length());
}

CK_RV P11SetPin(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, const char* oldPin, CK_ULONG oldLen,
                const char* newPin, CK_ULONG newLen) {
    if (!functions)
        return CKR_GENERAL_ERROR;
    PinBuffer oldConverted;
    PinBuffer newConverted;
    // The old PIN is converted first. If that fails, the new PIN is never converted and its error
    // is not reported.
    if (CK_RV rv = pinToUtf8(oldPin, oldLen, oldConverted); rv != CKR_OK)
        return rv;
    if (CK_RV rv = pinToUtf8(newPin, newLen, newConverted); rv != CKR_OK)
        return rv;
    return functions->C_SetPIN(session, bytes(oldConverted), oldConverted.length(), bytes(newConverted),
                               newConverted.length());
}

CK_RV P11Login(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_USER_TYPE userType, const char* pin,
               CK_ULONG len) {
    if (!functions)
        return CKR_GENERAL_ERROR;
    PinBuffer converted;
    if (CK_RV rv = pinToUtf8(pin, len, converted); rv != CKR_OK)
        return rv;
    return functions->C_Login(session, userType, bytes(converted), converted.length());
}

bool LabelToDisplay(char* buf, int len) {
    if (!buf)
        return true;
    // A negative len counts as 0 and empties the text. Example: "Token   " with len 8 trims to end
    // 5.
    int end = std::max(len, 0);
    while (end > 0 && buf[end - 1] == ' ')
        --end;
    if (end == 0) {
        buf[0] = '\0';
        return true;
    }
    std::string ansi(static_cast<std::size_t>(end) + 1, '\0');
    const int n = Utf8ToAnsi(buf, end, ansi.data());
    // A failed conversion empties the label rather than leaving its UTF-8 bytes in place.
    if (n <= 0) {
        buf[0] = '\0';
        return true;
    }
    // UTF-8 to ANSI never grows the text, so it fits where the label was.
    std::memcpy(buf, ansi.data(), static_cast<std::size_t>(n));
    buf[n] = '\0';
    return true;
}

QString AnsiToQString(const std::string& ansi) {
    if (auto units = cv5::platform::ansiToUtf16(ansi))
        return QString::fromStdU16String(*units);
    // Falls back to Latin-1 so the text still shows when the ANSI conversion fails.
    return QString::fromLatin1(ansi.data(), static_cast<qsizetype>(ansi.size()));
}

} // namespace cv5::manager
