#include "manager/certs/import/import_ids.h"

#include <algorithm>
#include <string_view>

#include "platform/guid.h"

namespace cv5::manager {
namespace import {

std::string NewContainerName() {
    cv5::platform::Guid g;
    if (!cv5::platform::newGuid(g))
        return {};
    return cv5::platform::formatGuid(g);
}

std::optional<std::vector<std::uint8_t>> newKeyPairId() {
    cv5::platform::Guid g;
    if (!cv5::platform::newGuid(g))
        return std::nullopt;
    const std::string text = cv5::platform::formatGuid(g);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::optional<std::vector<std::uint8_t>> newCertificateId() {
    static constexpr std::string_view kPrefix = "A22BC348-28EF-4AA9-A7CF-4B56651FBC7E";
    // The id keeps the GUID's bytes only up to its first zero byte: a GUID starting with a zero byte (one in
    // 256) would give every such certificate the same id and merge them into one container, which a
    // container delete then removes together. Draw again until no byte is zero.
    std::vector<std::uint8_t> raw;
    for (int attempt = 0; attempt < 64; ++attempt) {
        cv5::platform::Guid g;
        if (!cv5::platform::newGuid(g))
            return std::nullopt;
        raw.clear();
        auto le = [&raw](std::uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i)
                raw.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        le(g.data1, 4);
        le(g.data2, 2);
        le(g.data3, 2);
        raw.insert(raw.end(), g.data4, g.data4 + 8);
        if (std::find(raw.begin(), raw.end(), 0) == raw.end())
            break;
    }

    std::vector<std::uint8_t> id(kPrefix.begin(), kPrefix.end());
    for (std::uint8_t b : raw) {
        if (b == 0)
            break;
        id.push_back(b);
    }
    return id;
}

} // namespace import

} // namespace cv5::manager
