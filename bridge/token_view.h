// What the bridge's monitor knows of one slot of its target, and the token events that a change of it
// means. Comparing two views is pure, so the rules are tested without a module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/events.h"
#include "pkcs11/pkcs11.h"

namespace cv5::bridge {

struct CertSeen {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    std::uint64_t content = 0; // digest of CKA_VALUE and CKA_ID
    bool operator==(const CertSeen&) const = default;
};

struct TokenView {
    bool present = false;               // token information readable and its objects searchable
    std::string identity;               // label, model, serial and whether it is initialised
    std::vector<CertSeen> certificates; // the token's public certificate objects
};

// Inserted or removed when presence changes; removed then inserted when another token took the slot;
// otherwise destroyed for each certificate gone and created for each new one. An object whose handle
// now names other content is both.
std::vector<TokenEvent> compareViews(CK_SLOT_ID slot, const TokenView& before, const TokenView& after);

// 64-bit FNV-1a over the bytes, continuing from seed.
std::uint64_t digest(const void* data, std::size_t size, std::uint64_t seed = 0xcbf29ce484222325ULL);

} // namespace cv5::bridge
