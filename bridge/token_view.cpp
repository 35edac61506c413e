/*
 * Hashes certificate content and turns two successive views of a slot into token events. The
 * events come in the order removal, insertion, then destroyed and created objects.
 */
#include "bridge/token_view.h"

#include <algorithm>

#include "pkcs11/vendor.h"

namespace cv5::bridge {

std::uint64_t digest(const void* data, std::size_t size, std::uint64_t seed) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        seed ^= p[i];
        seed *= 0x100000001b3ULL;
    }
    return seed;
}

std::vector<TokenEvent> compareViews(CK_SLOT_ID slot, const TokenView& before, const TokenView& after) {
    std::vector<TokenEvent> events;
    auto add = [&](std::uint32_t code, CK_OBJECT_HANDLE param = 0) {
        // The handle is narrowed to the event's 32-bit param.
        events.push_back({slot, code, static_cast<std::uint32_t>(param)});
    };
    if (before.present && (!after.present || before.identity != after.identity))
        add(CV5_EVENT_TOKEN_REMOVED);
    if (after.present && (!before.present || before.identity != after.identity))
        add(CV5_EVENT_TOKEN_INSERTED);
    // A change of presence or identity ends the comparison, so a token swap yields no object
    // events.
    if (!before.present || !after.present || before.identity != after.identity)
        return events;
    auto has = [](const std::vector<CertSeen>& list, const CertSeen& c) {
        return std::find(list.begin(), list.end(), c) != list.end();
    };
    // Entries match on handle and digest together, each looked up linearly; all destroyed events
    // come before any created one.
    for (const CertSeen& c : before.certificates)
        if (!has(after.certificates, c))
            add(CV5_EVENT_OBJECT_DESTROYED, c.handle);
    for (const CertSeen& c : after.certificates)
        if (!has(before.certificates, c))
            add(CV5_EVENT_OBJECT_CREATED, c.handle);
    return events;
}

} // namespace cv5::bridge
