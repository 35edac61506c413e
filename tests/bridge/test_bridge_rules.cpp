// The bridge's rules without a module: the vendor attributes as views of standard ones, the PIN tries
// record from token flags, and the events a change of a token means.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bridge/events.h"
#include "bridge/mapping.h"
#include "bridge/token_view.h"
#include "pkcs11/vendor.h"

using namespace cv5::bridge;

namespace {

// The characters of s become bytes, with no terminating NUL.
Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST(BridgeContainerName, ReadsBackAsWrittenAndRefusesWhatCannot) {
    struct Case {
        Bytes id;
        std::string name;
    } cases[] = {
        {bytes("0DA2708E-5114-41B5-80D8-719B76E078FB"), "0DA2708E-5114-41B5-80D8-719B76E078FB"},
        {{0x01, 0xAB, 0xFF}, "#01ABFF"},
        {bytes("#tag"), "#23746167"}, // printable, but the mark would make it ambiguous
        {bytes("two words"), "#74776F20776F726473"},
        {{}, ""},
    };
    // Each case must survive both directions, with and without the NUL that the programs append. A
    // printable ID with no blanks stays as it is. Any other ID becomes '#' plus uppercase hex,
    // e.g. {0x01, 0xAB, 0xFF} gives "#01ABFF".
    for (const auto& c : cases) {
        EXPECT_EQ(containerNameFromId(c.id), c.name);
        EXPECT_EQ(idFromContainerName(bytes(c.name)), c.id) << c.name;
        Bytes withNul = bytes(c.name);
        withNul.push_back(0);
        EXPECT_EQ(idFromContainerName(withNul), c.id) << "with its NUL: " << c.name;
    }
    // Names that no CKA_ID reads back as: storing them would store something else.
    for (const char* name : {"two words", "#01abff", "#0", "#XY", "tab\there"})
        EXPECT_FALSE(idFromContainerName(bytes(name))) << name;
}

TEST(BridgeFriendlyName, IsTheLabelAsUtf16WithItsTerminator) {
    // The expected UTF-16LE bytes: ü is 0xFC 0x00, and the final two zero bytes are the
    // terminator.
    const Bytes zurich = {'Z', 0, 0xFC, 0, 'r', 0, 'i', 0, 'c', 0, 'h', 0, 0, 0};
    EXPECT_EQ(friendlyNameFromLabel(bytes("Z\xC3\xBCrich")), zurich);
    EXPECT_EQ(friendlyNameFromLabel(bytes("Z\xFCrich")), zurich); // not UTF-8: Windows-1252
    // An empty label gives an empty friendly name, not a lone terminator.
    EXPECT_TRUE(friendlyNameFromLabel({}).empty());
    EXPECT_EQ(labelFromFriendlyName(zurich), bytes("Z\xC3\xBCrich"));
    // The terminator is optional when reading back: the same bytes without their last two give the
    // same label.
    EXPECT_EQ(labelFromFriendlyName(Bytes(zurich.begin(), zurich.end() - 2)), bytes("Z\xC3\xBCrich"));
    EXPECT_FALSE(labelFromFriendlyName({'A', 0, 'B'}));          // odd length
    EXPECT_FALSE(labelFromFriendlyName({'A', 0, 0, 0, 'B', 0})); // a NUL inside
    EXPECT_FALSE(labelFromFriendlyName({0x00, 0xD8, 'A', 0}));   // lone surrogate
}

// The expected count is 2 with no flag, 1 with a final-try flag and 0 when locked. The low-count
// flag alone leaves 2, and locked outweighs final try.
TEST(BridgePinTries, FollowTheTokenFlags) {
    struct Case {
        CK_FLAGS flags;
        CK_BYTE so, user;
    } cases[] = {
        {0, 2, 2},
        {CKF_USER_PIN_COUNT_LOW, 2, 2},
        {CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, 2, 1},
        {CKF_USER_PIN_LOCKED, 2, 0},
        {CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY, 2, 0},
        {CKF_SO_PIN_FINAL_TRY, 1, 2},
        {CKF_SO_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY, 0, 1},
    };
    for (const auto& c : cases) {
        CK_BYTE record[8];
        // Filling with 0xEE shows which bytes pinTriesFromFlags writes: only the SO and user bytes
        // may change.
        std::memset(record, 0xEE, sizeof record);
        pinTriesFromFlags(c.flags, record);
        EXPECT_EQ(record[CV5_TRIES_SO_BYTE], c.so) << std::hex << c.flags;
        EXPECT_EQ(record[CV5_TRIES_USER_BYTE], c.user) << std::hex << c.flags;
        EXPECT_EQ(record[0], 0xEE); // bytes nobody reads stay as the caller left them
        EXPECT_EQ(record[2], 0xEE);
    }
}

// pValue must point at ulValueLen readable bytes.
Bytes valueOf(const CK_ATTRIBUTE& a) {
    const auto* p = static_cast<const std::uint8_t*>(a.pValue);
    return Bytes(p, p + a.ulValueLen);
}

// Returns the first attribute of that type, or null when there is none.
const CK_ATTRIBUTE* find(const Translated& t, CK_ATTRIBUTE_TYPE type) {
    for (const auto& a : t.attributes)
        if (a.type == type)
            return &a;
    return nullptr;
}

TEST(BridgeTemplates, VendorAttributesBecomeStandardOnes) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    char id[] = "ID-OF-THE-IMPORT";
    char name[] = "CONTAINER-1"; // with its NUL, as the programs write it
    const Bytes friendly = {'M', 0, 'e', 0, 0, 0};
    // The CKA_ID length leaves out the array's NUL, while the container name keeps it.
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_ID, id, sizeof id - 1},
                           {CKA_VENDOR_CONTAINER_NAME, name, sizeof name},
                           {CKA_VENDOR_FRIENDLY_NAME, const_cast<std::uint8_t*>(friendly.data()),
                            static_cast<CK_ULONG>(friendly.size())}};

    // A write: the container name decides CKA_ID, the friendly name is the label.
    const Translated w = translateForWrite(tmpl, 4);
    ASSERT_EQ(w.rv, CKR_OK);
    EXPECT_TRUE(w.changed);
    // Four attributes in, three out: the container name replaces the given CKA_ID, and the
    // friendly name becomes CKA_LABEL.
    ASSERT_EQ(w.attributes.size(), 3u);
    // The NUL is dropped: CKA_ID holds the name's 11 characters only.
    EXPECT_EQ(valueOf(*find(w, CKA_ID)), bytes("CONTAINER-1"));
    // The UTF-16 "Me" with its terminator becomes the two-byte UTF-8 label.
    EXPECT_EQ(valueOf(*find(w, CKA_LABEL)), bytes("Me"));
    EXPECT_EQ(find(w, CKA_CLASS)->pValue, &cls); // the rest is the caller's own

    // A search for one ID under another name finds nothing; under its own name it is one attribute.
    EXPECT_EQ(translateForSearch(tmpl, 3).rv, CKR_TEMPLATE_INCONSISTENT);
    char sameId[] = "CONTAINER-1";
    // The ID now equals the container name's bytes, so the two agree.
    tmpl[1] = {CKA_ID, sameId, sizeof sameId - 1};
    const Translated s = translateForSearch(tmpl, 3);
    ASSERT_EQ(s.rv, CKR_OK);
    // Three attributes in, two out: the agreeing CKA_ID and container name collapse into one
    // CKA_ID beside CKA_CLASS.
    EXPECT_EQ(s.attributes.size(), 2u);

    char spaced[] = "not storable";
    CK_ATTRIBUTE bad{CKA_VENDOR_CONTAINER_NAME, spaced, sizeof spaced};
    // A name with a blank reads back as no CKA_ID, so a write refuses it outright.
    EXPECT_EQ(translateForWrite(&bad, 1).rv, CKR_ATTRIBUTE_VALUE_INVALID);
    char label[] = "Other";
    CK_ATTRIBUTE twoLabels[] = {tmpl[3], {CKA_LABEL, label, sizeof label - 1}};
    // The friendly name already supplies CKA_LABEL, so a second label conflicts with it.
    EXPECT_EQ(translateForWrite(twoLabels, 2).rv, CKR_TEMPLATE_INCONSISTENT);

    const Translated plain = translateForWrite(tmpl, 1);
    // With only CKA_CLASS there is no vendor attribute, so changed stays false.
    EXPECT_FALSE(plain.changed);
}

TEST(BridgeTokenViews, ChangesBecomeTheVendorsEvents) {
    const TokenView none;
    // Each view holds a presence flag, a label and pairs of handle and content marker.
    const TokenView a{true, "A", {{5, 1}, {6, 2}}};
    const TokenView aMore{true, "A", {{5, 1}, {6, 2}, {9, 3}}};
    const TokenView aLess{true, "A", {{6, 2}}};
    const TokenView aRewritten{true, "A", {{5, 7}, {6, 2}}}; // handle 5 now names other content
    const TokenView b{true, "B", {{5, 1}}};
    using E = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    struct Case {
        const char* what;
        const TokenView& before;
        const TokenView& after;
        E events;
    } cases[] = {
        {"insertion", none, a, {{CV5_EVENT_TOKEN_INSERTED, 0}}},
        {"removal", a, none, {{CV5_EVENT_TOKEN_REMOVED, 0}}},
        {"another token", a, b, {{CV5_EVENT_TOKEN_REMOVED, 0}, {CV5_EVENT_TOKEN_INSERTED, 0}}},
        {"created", a, aMore, {{CV5_EVENT_OBJECT_CREATED, 9}}},
        {"destroyed", a, aLess, {{CV5_EVENT_OBJECT_DESTROYED, 5}}},
        {"rewritten", a, aRewritten, {{CV5_EVENT_OBJECT_DESTROYED, 5}, {CV5_EVENT_OBJECT_CREATED, 5}}},
        {"unchanged", a, a, {}},
        {"still nothing", none, none, {}},
    };
    // Every event must carry slot 3 and come in the listed order. A token with another label
    // counts as a removal then an insertion. A handle with new content counts as its destruction
    // then its creation.
    for (const auto& c : cases) {
        E got;
        for (const TokenEvent& e : compareViews(3, c.before, c.after)) {
            EXPECT_EQ(e.slot, 3u);
            got.emplace_back(e.code, e.param);
        }
        EXPECT_EQ(got, c.events) << c.what;
    }
}

// Waits before open() and after close() both give CKR_CRYPTOKI_NOT_INITIALIZED.
TEST(BridgeEventFeed, KeepsBothQueuesAndEndsWaitsWhenClosed) {
    EventFeed feed;
    TokenEvent e;
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(feed.waitToken(false, e), CKR_CRYPTOKI_NOT_INITIALIZED);
    feed.open();
    EXPECT_EQ(feed.waitToken(false, e), CKR_NO_EVENT);
    // Two events on slot 2: a token insertion and an object creation.
    feed.post({2, CV5_EVENT_TOKEN_INSERTED, 0});
    feed.post({2, CV5_EVENT_OBJECT_CREATED, 7});
    ASSERT_EQ(feed.waitSlot(false, slot), CKR_OK); // object events are not slot events
    EXPECT_EQ(slot, 2u);
    // The slot queue held only the insertion, so a second non-blocking wait finds nothing.
    EXPECT_EQ(feed.waitSlot(false, slot), CKR_NO_EVENT);
    // Taking the slot event left the token queue whole: both events still come out, oldest first.
    ASSERT_EQ(feed.waitToken(true, e), CKR_OK);
    EXPECT_EQ(e.code, CV5_EVENT_TOKEN_INSERTED);
    ASSERT_EQ(feed.waitToken(true, e), CKR_OK);
    EXPECT_EQ(e.param, 7u);
    // Nobody asking: the oldest go, memory stays bounded.
    for (std::uint32_t i = 0; i < 5000; ++i)
        feed.post({1, CV5_EVENT_OBJECT_CREATED, i});
    ASSERT_EQ(feed.waitToken(false, e), CKR_OK);
    // 5000 unread posts leave only the newest 1024, so the first one out carries param 5000 - 1024
    // = 3976.
    EXPECT_EQ(e.param, 5000u - 1024u);
    feed.close();
    EXPECT_EQ(feed.waitToken(true, e), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(feed.waitSlot(true, slot), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Once the feed is closed, pause returns false even for a 1 ms wait.
    EXPECT_FALSE(feed.pause(std::chrono::milliseconds(1)));
}

} // namespace
