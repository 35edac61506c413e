// Turning the text form of a certificate file (PEM with or without surrounding text, or bare Base64)
// into one PEM block that OpenSSL reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cv5::manager {
namespace import {

// A file is read as DER when it starts with a SEQUENCE of two length bytes (0x30 0x82).
bool looksLikeDer(const unsigned char* head, std::size_t n);

// Keeps what lies between the BEGIN and END lines (or the whole text when there are none), drops line
// breaks, breaks the Base64 into lines of 64 and wraps it in CERTIFICATE header and footer lines.
std::string normalizePemText(std::string_view text);

} // namespace import

} // namespace cv5::manager
