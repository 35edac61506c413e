#include "manager/certs/import/import_ids.h"

#include <string_view>

#include "platform/guid.h"

namespace cv5::import {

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
    cv5::platform::Guid g;
    if (!cv5::platform::newGuid(g))
        return std::nullopt;
    std::vector<std::uint8_t> raw;
    auto le = [&raw](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            raw.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    le(g.data1, 4);
    le(g.data2, 2);
    le(g.data3, 2);
    raw.insert(raw.end(), g.data4, g.data4 + 8);

    std::vector<std::uint8_t> id(kPrefix.begin(), kPrefix.end());
    for (std::uint8_t b : raw) {
        if (b == 0)
            break;
        id.push_back(b);
    }
    return id;
}

} // namespace cv5::import
