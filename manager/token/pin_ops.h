// PIN and label conversions and the PIN-bearing module calls. PINs reach the module as UTF-8 with an
// explicit byte count; token labels as a 32-byte blank-padded field.
#pragma once

#include <QString>

#include <string>

#include "pkcs11/pkcs11.h"
#include "platform/secure_bytes.h"

namespace cv5::manager {

using cv5::platform::PinBuffer;
using platform::PinBuffer;

inline constexpr int kAnsiToUtf8 = 0;
inline constexpr int kUtf8ToAnsi = 65001;

// Converts len bytes (-1: NUL-terminated) from ANSI to UTF-8 (direction 0) or back (65001).
// Returns the byte count of the result and, with a destination, writes exactly that many bytes (no NUL);
// -1 on any failure.
int ConvertCodePage(const char* src, int len, int direction, char* dst);
int AnsiToUtf8(const char* src, int len, char* dst);
int Utf8ToAnsi(const char* src, int len, char* dst);

// Byte i = low 8 bits of UTF-16 unit i; dst holds at least the text's length.
void NarrowPinText(const QString& text, char* dst);
void NarrowPinText(const std::u16string& text, char* dst);
// The narrowed text in a wiped buffer of its length plus a NUL.
PinBuffer NarrowPin(const QString& text);

// A PIN whose bytes do not convert to UTF-8 is refused with CKR_PIN_INVALID without calling the module,
// so ill-formed UTF-8 never becomes a PIN; a label that does not convert gives CKR_ARGUMENTS_BAD.
CK_RV P11InitToken(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot, const char* soPin, CK_ULONG len,
                   const char* label);
CK_RV P11InitPin(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, const char* pin, CK_ULONG len);
CK_RV P11SetPin(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, const char* oldPin, CK_ULONG oldLen,
                const char* newPin, CK_ULONG newLen);
CK_RV P11Login(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_USER_TYPE userType, const char* pin,
               CK_ULONG len);

// Turns the first len bytes of a blank-padded UTF-8 label into NUL-terminated ANSI text in place
// (buf holds at least len + 1 bytes); empty when nothing is left or the conversion fails. Always true.
bool LabelToDisplay(char* buf, int len);

// ANSI text (as the slot records keep it) for a widget.
QString AnsiToQString(const std::string& ansi);

} // namespace cv5::manager
