#include "manager/certs/import/pem_text.h"

namespace cv5::manager {
namespace import {

bool looksLikeDer(const unsigned char* head, std::size_t n) {
    return n >= 2 && head[0] == 0x30 && head[1] == 0x82;
}

std::string normalizePemText(std::string_view text) {
    std::string body(text);
    static constexpr std::string_view kDashes = "-----";

    // The armour lines are found by their dashes first, so that surrounding text that happens to
    // contain "BEGIN" or "END" does not cut into the Base64; without them the bare words decide.
    std::size_t begin = body.find("-----BEGIN");
    begin = begin != std::string::npos ? begin + kDashes.size() : body.find("BEGIN");
    if (begin != std::string::npos) {
        if (auto dashes = body.find(kDashes, begin); dashes != std::string::npos)
            body.erase(0, dashes + kDashes.size());
    }
    if (auto end = body.rfind("-----END"); end != std::string::npos) {
        body.erase(end);
    } else if (end = body.rfind("END"); end != std::string::npos) {
        if (auto dashes = body.rfind(kDashes, end); dashes != std::string::npos)
            body.erase(dashes);
    }

    std::string flat;
    flat.reserve(body.size());
    for (char c : body) {
        if (c != '\r' && c != '\n')
            flat.push_back(c);
    }

    std::string out = "-----BEGIN CERTIFICATE-----\r\n";
    out.reserve(flat.size() + flat.size() / 32 + 64);
    for (std::size_t i = 0; i < flat.size(); i += 64) {
        if (i > 0)
            out += "\r\n";
        out.append(flat, i, 64);
    }
    out += "\r\n-----END CERTIFICATE-----";
    return out;
}

} // namespace import

} // namespace cv5::manager
