/*
 * Tests of the core without the module: the state file codec and its damage checks, the event
 * journal's reader offsets and torn tails, attribute normalisation and bit length, token memory
 * accounting, and Store. Store tests use temporary folders, with two instances sharing one folder
 * to stand for two processes. They cover reads that follow the generation counter, and updates
 * that first look at the state and may return without writing.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "temp_dir.h"
#include "vtoken/core/journal.h"
#include "vtoken/core/state.h"
#include "vtoken/core/store.h"
#include "vtoken/core/templates.h"
#include "vtoken/core/token_ops.h"

using namespace cv5::vtoken;

namespace {

// Builds a state with one token, one object and one fault. Its nextHandle of 42 is above the
// object's handle of 41, and the fault's skip of 1 is checked after the round trip.
State sample() {
    State s;
    s.slotCount = 3;
    s.nextHandle = 42;
    Token t;
    t.serial = "S1";
    t.label = "Label";
    t.slot = 2;
    t.user.set = true;
    t.user.salt = {1, 2, 3};
    t.user.hash = {4, 5, 6};
    t.user.triesLeft = 4;
    t.user.maxTries = 6;
    Object o;
    o.handle = 41;
    o.attrs[CKA_CLASS] = ulongBytes(CKO_DATA);
    o.attrs[CKA_LABEL] = {'x'};
    t.objects.put(o);
    s.tokens.push_back(t);
    s.faults.push_back(Fault{"C_Login", CKR_PIN_INCORRECT, 2, 1});
    return s;
}

} // namespace

TEST(StateFile, RoundTripsEveryField) {
    auto decoded = decodeState(encodeState(sample()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->slotCount, 3u);
    EXPECT_EQ(decoded->nextHandle, 42u);
    ASSERT_EQ(decoded->tokens.size(), 1u);
    const Token& t = decoded->tokens[0];
    EXPECT_EQ(t.serial, "S1");
    EXPECT_EQ(t.slot, 2u);
    EXPECT_EQ(t.user.triesLeft, 4u);
    EXPECT_EQ(t.user.hash, (Bytes{4, 5, 6}));
    ASSERT_EQ(t.objects.count(41), 1u);
    EXPECT_EQ(t.objects.at(41).objectClass(), CKO_DATA);
    ASSERT_EQ(decoded->faults.size(), 1u);
    EXPECT_EQ(decoded->faults[0].skip, 1u);
}

TEST(StateFile, DamageIsDetectedNotMisread) {
    const Bytes good = encodeState(sample());
    // Each flipped bit must make decoding fail, at the first byte, byte 9, the middle and the last
    // byte. A half-length buffer and an empty one must fail too.
    for (size_t at : {size_t(0), size_t(9), good.size() / 2, good.size() - 1}) {
        Bytes bad = good;
        bad[at] ^= 0x40;
        EXPECT_FALSE(decodeState(bad)) << "flipped byte " << at;
    }
    EXPECT_FALSE(decodeState(Bytes(good.begin(), good.begin() + good.size() / 2)));
    EXPECT_FALSE(decodeState({}));
}

TEST(Journal, ReadersKeepTheirOffsetAndSkipATornTail) {
    cv5test::TempDir dir;
    Journal journal(dir.path() / "events");
    ASSERT_TRUE(journal.open());
    // The reader's offset starts at the journal's current end, and read() moves it forward. The
    // first record gets sequence number 1.
    uint64_t reader = journal.end();
    Event e;
    e.slot = 1;
    e.code = 3;
    e.param = 77;
    ASSERT_TRUE(journal.append({e, e}));
    // With a limit of 1, only the first of the two records is returned and the offset stops after
    // it.
    auto got = journal.read(reader, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].param, 77u);
    EXPECT_EQ(got[0].seq, 1u);

    // A writer killed in the middle of a record leaves a partial tail.
    int fd = ::open((dir.path() / "events").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "torn", 4), 4);
    close(fd);
    // The four raw bytes are not a whole record. The read returns the second record (seq 2), skips
    // the tail, and a repeat read finds nothing.
    got = journal.read(reader);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seq, 2u);
    EXPECT_TRUE(journal.read(reader).empty());

    e.code = 4;
    // A record appended after the torn bytes is still found, with the next number, 3.
    ASSERT_TRUE(journal.append({e}));
    got = journal.read(reader);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 4u);
    EXPECT_EQ(got[0].seq, 3u);
}

TEST(Templates, UlongValuesAcceptFourOrEightBytes) {
    Bytes out;
    uint32_t four = CKO_CERTIFICATE;
    // A 4-byte ulong is widened to the same bytes that ulongBytes makes; a 2-byte value is
    // refused. A boolean attribute accepts only a single byte.
    ASSERT_EQ(normalizeValue(CKA_CLASS, &four, 4, out), CKR_OK);
    EXPECT_EQ(out, ulongBytes(CKO_CERTIFICATE));
    CK_ULONG eight = CKO_PRIVATE_KEY;
    ASSERT_EQ(normalizeValue(CKA_CLASS, &eight, 8, out), CKR_OK);
    EXPECT_EQ(out, ulongBytes(CKO_PRIVATE_KEY));
    EXPECT_EQ(normalizeValue(CKA_CLASS, &eight, 2, out), CKR_ATTRIBUTE_VALUE_INVALID);
    CK_BBOOL yes = CK_TRUE;
    EXPECT_EQ(normalizeValue(CKA_TOKEN, &eight, 8, out), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(normalizeValue(CKA_TOKEN, &yes, 1, out), CKR_OK);
}

TEST(Templates, BitLengthIgnoresLeadingZeros) {
    // Leading zero bytes are skipped. 0x80 gives 8 bits and the byte after it adds 8, so 16 in
    // all. All zeros give 0, and 256 bytes of 0xFF give 2048.
    EXPECT_EQ(bitLength({0x00, 0x80, 0x00}), 16u);
    EXPECT_EQ(bitLength({0x01}), 1u);
    EXPECT_EQ(bitLength({0x00, 0x00}), 0u);
    EXPECT_EQ(bitLength(Bytes(256, 0xFF)), 2048u);
}

TEST(Store, ReadersFollowWritesAndSurviveACounterLeftAheadByADeadWriter) {
    cv5test::TempDir dir;
    // Two Store objects share one folder, the way two processes would. The reader sees the
    // writer's changes through current().
    Store writer(dir.path());
    Store reader(dir.path());
    ASSERT_EQ(writer.open(), CKR_OK);
    ASSERT_EQ(reader.open(), CKR_OK);
    std::shared_ptr<const State> seen;
    ASSERT_EQ(reader.current(seen), CKR_OK);
    EXPECT_TRUE(seen->tokens.empty());

    auto addToken = [&](const std::string& serial) {
        return writer.update([&](Transaction& tx) {
            Token t;
            t.serial = serial;
            tx.state.tokens.push_back(t);
            return CKR_OK;
        });
    };
    ASSERT_EQ(addToken("A"), CKR_OK);
    ASSERT_EQ(reader.current(seen), CKR_OK);
    ASSERT_EQ(seen->tokens.size(), 1u);

    // A writer that raised the counter and died before its rename.
    int fd = ::open((dir.path() / "generation").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint64_t ahead = 99;
    ASSERT_EQ(pwrite(fd, &ahead, sizeof ahead, 0), static_cast<ssize_t>(sizeof ahead));
    close(fd);
    ASSERT_EQ(reader.current(seen), CKR_OK);
    EXPECT_EQ(seen->tokens.size(), 1u);
    ASSERT_EQ(addToken("B"), CKR_OK);
    ASSERT_EQ(reader.current(seen), CKR_OK);
    EXPECT_EQ(seen->tokens.size(), 2u);
    EXPECT_EQ(seen->generation, 2u);
}

TEST(StateFile, FaultsAloneReadTheSameAsTheWholeState) {
    State many = sample();
    many.faults.push_back(Fault{"C_FindObjects", CKR_DEVICE_ERROR, 1, 0});
    State none = sample();
    none.faults.clear();
    for (const State& s : {many, none}) {
        const Bytes data = encodeState(s);
        // decodeFaults reads just the fault list from a whole encoded state, and it must match the
        // full decoder for two faults and for none. A half-length buffer and a null one fail.
        const auto faults = decodeFaults(data.data(), data.size());
        ASSERT_TRUE(faults);
        ASSERT_EQ(faults->size(), s.faults.size());
        for (size_t i = 0; i < s.faults.size(); ++i) {
            EXPECT_EQ((*faults)[i].function, s.faults[i].function);
            EXPECT_EQ((*faults)[i].code, s.faults[i].code);
            EXPECT_EQ((*faults)[i].count, s.faults[i].count);
            EXPECT_EQ((*faults)[i].skip, s.faults[i].skip);
        }
        EXPECT_FALSE(decodeFaults(data.data(), data.size() / 2));
        EXPECT_FALSE(decodeFaults(nullptr, 0));
    }
}

TEST(TokenMemory, UsedMemoryFollowsEveryChangeAndTheDecoder) {
    State state;
    state.tokens.push_back(Token{});
    Token& token = state.tokens.back();
    token.totalMemory = 1 << 20;
    Transaction tx{state};
    // Adds up object sizes directly, to check the running total that the token keeps.
    auto recount = [&](const Token& t) {
        uint64_t used = 0;
        t.objects.forEach([&used](const Object& o) { used += o.size(); });
        return used;
    };
    CK_OBJECT_HANDLE a = 0, b = 0;
    ASSERT_EQ(addObject(tx, token, {{CKA_CLASS, ulongBytes(CKO_DATA)}, {CKA_VALUE, Bytes(100, 1)}}, a),
              CKR_OK);
    ASSERT_EQ(addObject(tx, token, {{CKA_CLASS, ulongBytes(CKO_DATA)}, {CKA_VALUE, Bytes(300, 1)}}, b),
              CKR_OK);
    EXPECT_EQ(token.usedMemory(), recount(token));
    removeObject(tx, token, a);
    removeObject(tx, token, 999); // unknown: nothing changes
    EXPECT_EQ(token.usedMemory(), recount(token));
    EXPECT_EQ(token.freeMemory(), token.totalMemory - recount(token));
    // Too big for what is left: refused, the total unchanged.
    const uint64_t before = token.usedMemory();
    CK_OBJECT_HANDLE c = 0;
    // A value as large as all the free memory is refused, and the total does not move.
    EXPECT_EQ(addObject(tx, token, {{CKA_VALUE, Bytes(token.freeMemory(), 1)}}, c), CKR_DEVICE_MEMORY);
    EXPECT_EQ(token.usedMemory(), before);

    // After the codec round trip, used memory matches the recount.
    const auto decoded = decodeState(encodeState(state));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->tokens[0].usedMemory(), recount(token));
}

TEST(Store, ALookThatAnswersEndsTheTransactionWithoutAWrite) {
    cv5test::TempDir dir;
    Store store(dir.path() / "vtoken");
    ASSERT_EQ(store.open(), CKR_OK);
    auto addToken = [](Transaction& tx) {
        tx.state.tokens.push_back(Token{});
        return CKR_OK;
    };
    ASSERT_EQ(store.update(addToken), CKR_OK);
    std::shared_ptr<const State> seen;
    ASSERT_EQ(store.current(seen), CKR_OK);
    const uint64_t generation = seen->generation;

    bool changed = false;
    auto change = [&](Transaction& tx) {
        changed = true;
        return addToken(tx);
    };
    // When the first function returns a code, update() returns it without running the change or
    // writing: the generation stays the same. When it returns nullopt, the change runs.
    EXPECT_EQ(store.update([](const State&) -> std::optional<CK_RV> { return CKR_PIN_LOCKED; }, change),
              CKR_PIN_LOCKED);
    EXPECT_FALSE(changed);
    ASSERT_EQ(store.current(seen), CKR_OK);
    EXPECT_EQ(seen->generation, generation);

    EXPECT_EQ(store.update(
                  [](const State& s) -> std::optional<CK_RV> {
                      return s.tokens.size() == 1 ? std::nullopt : std::optional<CK_RV>(CKR_GENERAL_ERROR);
                  },
                  change),
              CKR_OK);
    EXPECT_TRUE(changed);
    ASSERT_EQ(store.current(seen), CKR_OK);
    EXPECT_EQ(seen->tokens.size(), 2u);
    // The vector starts with one entry, so the check proves that faults() replaces the contents
    // instead of appending.
    std::vector<Fault> faults{Fault{}};
    EXPECT_EQ(store.faults(faults), CKR_OK);
    EXPECT_TRUE(faults.empty());

    // Another process's store, which never read the state, finds the faults in the file.
    ASSERT_EQ(store.update([](Transaction& tx) {
        tx.state.faults.push_back(Fault{"C_Login", CKR_DEVICE_ERROR, 1, 0});
        return CKR_OK;
    }),
              CKR_OK);
    // A new Store that never read the state still finds the fault in the file.
    Store other(dir.path() / "vtoken");
    ASSERT_EQ(other.open(), CKR_OK);
    ASSERT_EQ(other.faults(faults), CKR_OK);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].function, "C_Login");
}
