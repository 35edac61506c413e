// The state file as a log of changes: readers take only what was added and read values when asked,
// torn and damaged frames, compaction, and the older whole-state file carried over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "temp_dir.h"
#include "vtoken/core/object_log.h"
#include "vtoken/core/pin.h"
#include "vtoken/core/store.h"
#include "vtoken/core/templates.h"
#include "vtoken/core/token_ops.h"

using namespace cv5::vtoken;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the file's contents with the given raw bytes, truncating first.
void writeText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Adds one token with a fresh id and 64 << 20 = 67108864 bytes of memory, ample for every object
// these tests write.
CK_RV addToken(Store& store, const std::string& serial = "T") {
    return store.update([&](Transaction& tx) {
        Token t;
        t.serial = serial;
        t.totalMemory = 64 << 20;
        t.id = newTokenId();
        tx.state.tokens.push_back(std::move(t));
        return CKR_OK;
    });
}

// Adds a data object to the first token, with the given label and valueSize bytes of 0x5a as its
// value; the new handle comes back in h.
CK_RV addData(Store& store, const std::string& label, size_t valueSize, CK_OBJECT_HANDLE& h) {
    return store.update([&](Transaction& tx) {
        AttributeMap attrs{{CKA_CLASS, ulongBytes(CKO_DATA)},
                           {CKA_LABEL, Bytes(label.begin(), label.end())},
                           {CKA_VALUE, Bytes(valueSize, 0x5a)}};
        return addObject(tx, tx.state.tokens.at(0), std::move(attrs), h);
    });
}

// Removes h from the first token in one transaction. The lambda returns CKR_OK whatever
// removeObject did, so only the store's own failures reach the caller.
CK_RV destroy(Store& store, CK_OBJECT_HANDLE h) {
    return store.update([&](Transaction& tx) {
        removeObject(tx, tx.state.tokens.at(0), h);
        return CKR_OK;
    });
}

std::string labelOf(const Object& summary) {
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!summary.view(CKA_LABEL, data, size))
        return "<none>";
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Loads the whole object behind a summary to reach its value. It returns empty bytes when loading
// fails or there is no value, which compares unequal to every non-empty value expected here.
Bytes valueOf(const Object& summary) {
    Object whole;
    if (!loadObject(summary, whole) || !whole.find(CKA_VALUE))
        return {};
    return *whole.find(CKA_VALUE);
}

} // namespace

// The reader's states hold summaries whose values are loaded only when asked for. Each later read
// applies the writer's changes, while a state taken earlier keeps answering from what it read.
TEST(StoreLog, ReadersTakeOnlyWhatWasAddedAndReadValuesWhenAsked) {
    cv5test::TempDir dir;
    Store writer(dir.path());
    Store reader(dir.path());
    ASSERT_EQ(writer.open(), CKR_OK);
    ASSERT_EQ(reader.open(), CKR_OK);
    ASSERT_EQ(addToken(writer), CKR_OK);
    CK_OBJECT_HANDLE first = 0, second = 0;
    ASSERT_EQ(addData(writer, "first", 4000, first), CKR_OK);

    std::shared_ptr<const State> before;
    ASSERT_EQ(reader.current(before), CKR_OK);
    const Object& summary = before->tokens.at(0).objects.at(first);
    // The value stays in the file; what searches look at is at hand.
    const uint8_t* data = nullptr;
    size_t size = 0;
    // The value is not in memory, so view fails for it, while the label and class are at hand.
    EXPECT_TRUE(summary.summary());
    EXPECT_FALSE(summary.view(CKA_VALUE, data, size));
    EXPECT_EQ(labelOf(summary), "first");
    EXPECT_EQ(summary.objectClass(), CKO_DATA);
    // loadObject still finds the value in the file.
    EXPECT_EQ(valueOf(summary), Bytes(4000, 0x5a));
    // The summary's size counts the whole object, value included, the same as objectSize for the
    // full attribute set, so memory accounting needs no values loaded.
    EXPECT_EQ(summary.size(), objectSize({{CKA_CLASS, ulongBytes(CKO_DATA)},
                                          {CKA_LABEL, Bytes{'f', 'i', 'r', 's', 't'}},
                                          {CKA_VALUE, Bytes(4000, 0x5a)}}));

    ASSERT_EQ(addData(writer, "second", 10, second), CKR_OK);
    // The object is loaded whole and edited, so the version put back carries its value.
    ASSERT_EQ(writer.update([&](Transaction& tx) {
        Object whole;
        EXPECT_TRUE(loadObject(tx.state.tokens[0].objects.at(first), whole));
        whole.attrs[CKA_LABEL] = {'r', 'e', 'n', 'a', 'm', 'e', 'd'};
        tx.state.tokens[0].objects.put(std::move(whole));
        return CKR_OK;
    }),
              CKR_OK);
    std::shared_ptr<const State> after;
    ASSERT_EQ(reader.current(after), CKR_OK);
    const Token& t = after->tokens.at(0);
    ASSERT_EQ(t.objects.size(), 2u);
    EXPECT_EQ(labelOf(t.objects.at(first)), "renamed");
    EXPECT_EQ(labelOf(t.objects.at(second)), "second");
    EXPECT_EQ(valueOf(t.objects.at(first)), Bytes(4000, 0x5a));
    // Used memory is the sum of the two current sizes, so the replaced version of first is not
    // counted twice.
    EXPECT_EQ(t.usedMemory(), t.objects.at(first).size() + t.objects.at(second).size());
    // The state read before keeps answering from what it read.
    EXPECT_EQ(labelOf(before->tokens.at(0).objects.at(first)), "first");

    ASSERT_EQ(destroy(writer, first), CKR_OK);
    ASSERT_EQ(reader.current(after), CKR_OK);
    // The destroyed handle is gone for the reader too.
    EXPECT_EQ(after->tokens.at(0).objects.handles(), std::vector<CK_OBJECT_HANDLE>{second});
    // Only the second object (and nothing that was removed) is left when the file is read whole.
    Store fresh(dir.path());
    ASSERT_EQ(fresh.open(), CKR_OK);
    std::shared_ptr<const State> whole;
    ASSERT_EQ(fresh.current(whole), CKR_OK);
    EXPECT_EQ(whole->tokens.at(0).objects.handles(), std::vector<CK_OBJECT_HANDLE>{second});
    // A fresh store that reads the file whole must count the same memory as the reader that took
    // the changes one by one.
    EXPECT_EQ(whole->tokens.at(0).usedMemory(), after->tokens.at(0).usedMemory());
}

// Each tail mimics a torn last write appended to a valid file. A new reader must ignore the tail,
// see only a, and put its next frame where the tail began, so a check store sees both objects.
TEST(StoreLog, ATornLastWriteIsIgnoredAndDamageBeforeItIsReported) {
    cv5test::TempDir dir;
    const fs::path file = dir.path() / "state.bin";
    Store writer(dir.path());
    ASSERT_EQ(writer.open(), CKR_OK);
    ASSERT_EQ(addToken(writer), CKR_OK);
    CK_OBJECT_HANDLE a = 0, b = 0;
    ASSERT_EQ(addData(writer, "a", 100, a), CKR_OK);
    const std::string good = readText(file);

    struct Tail {
        const char* what;
        std::string bytes;
    };
    // What a writer killed in the middle of its frame leaves behind.
    const Tail tails[] = {
        {"a length alone", std::string("\x40\x00\x00", 3)},
        {"a frame shorter than its length", std::string("\x40\x00\x00\x00", 4) + std::string(20, 'x')},
        {"a whole-length frame whose checksum fails",
         std::string("\x04\x00\x00\x00", 4) + std::string(12, 'y')},
    };
    for (const auto& tail : tails) {
        writeText(file, good + tail.bytes);
        Store reader(dir.path());
        ASSERT_EQ(reader.open(), CKR_OK) << tail.what;
        std::shared_ptr<const State> seen;
        ASSERT_EQ(reader.current(seen), CKR_OK) << tail.what << ": " << reader.lastError();
        // The torn tail must neither add nor drop anything.
        EXPECT_EQ(seen->tokens.at(0).objects.handles(), std::vector<CK_OBJECT_HANDLE>{a}) << tail.what;
        // The next write goes where the torn one began.
        ASSERT_EQ(addData(reader, "b", 10, b), CKR_OK) << tail.what << ": " << reader.lastError();
        Store check(dir.path());
        ASSERT_EQ(check.open(), CKR_OK);
        ASSERT_EQ(check.current(seen), CKR_OK) << check.lastError();
        EXPECT_EQ(seen->tokens.at(0).objects.size(), 2u) << tail.what;
        // b is destroyed again; writing good plus the next tail then resets the file for the next
        // case.
        ASSERT_EQ(destroy(check, b), CKR_OK);
    }

    // A frame damaged with another after it is no torn write: refused, naming the file.
    ASSERT_EQ(addData(writer, "c", 10, b), CKR_OK);
    std::string damaged = readText(file);
    // Flips one bit past the header. With a later frame present, this must be reported as damage,
    // not ignored as a torn end.
    damaged[kLogHeaderSize + 20] ^= 0x01;
    writeText(file, damaged);
    Store reader(dir.path());
    ASSERT_EQ(reader.open(), CKR_OK);
    std::shared_ptr<const State> seen;
    // Refused outright, rather than returning the state from before the damage.
    EXPECT_EQ(reader.current(seen), CKR_DEVICE_ERROR);
    EXPECT_NE(reader.lastError().find(file.string() + " is damaged"), std::string::npos)
        << reader.lastError();
}

// The fault check before C_Initialize takes the last head without reading the objects, also past a
// torn last write.
TEST(StoreLog, TheLastHeadIsReadWithoutTheObjects) {
    cv5test::TempDir dir;
    const fs::path file = dir.path() / "state.bin";
    Store writer(dir.path());
    ASSERT_EQ(writer.open(), CKR_OK);
    ASSERT_EQ(addToken(writer), CKR_OK);
    CK_OBJECT_HANDLE h = 0;
    // A 2 << 20 = 2097152-byte value makes the body far larger than the 256 KiB that lastHead may
    // read below.
    ASSERT_EQ(addData(writer, "big", 2 << 20, h), CKR_OK);
    ASSERT_EQ(writer.update([](Transaction& tx) {
        // The latest head records one fault, for C_Login with CKR_PIN_INCORRECT.
        tx.state.faults.push_back({"C_Login", CKR_PIN_INCORRECT, 1, 0});
        return CKR_OK;
    }),
              CKR_OK);
    const std::string good = readText(file);
    // The empty tail is the clean file; the other two are torn ends, as in the previous test.
    const std::string tails[] = {"", std::string("\x40\x00\x00", 3),
                                 std::string("\x04\x00\x00\x00", 4) + std::string(12, 'y')};
    for (const auto& tail : tails) {
        const std::string bytes = good + tail;
        // lastHead sees the body without the file's header, so every offset passed to read counts
        // from after kLogHeaderSize.
        const std::string body = bytes.substr(kLogHeaderSize);
        size_t readBytes = 0;
        // The callback fails any read past the end and counts every byte it serves, so the test
        // can bound how much lastHead touched.
        auto read = [&](uint64_t offset, uint8_t* out, size_t n) {
            if (offset + n > body.size())
                return false;
            std::memcpy(out, body.data() + offset, n);
            readBytes += n;
            return true;
        };
        State head;
        ASSERT_TRUE(lastHead(read, body.size(), head)) << tail.size();
        ASSERT_EQ(head.faults.size(), 1u) << tail.size();
        EXPECT_EQ(head.faults[0].function, "C_Login");
        EXPECT_EQ(head.tokens.size(), 1u);
        // Reading under 262144 bytes of a body over 2 MiB shows the objects were skipped.
        EXPECT_LT(readBytes, 256u * 1024) << "of " << body.size();
    }
    // Through the store, as the module asks before C_Initialize.
    Store early(dir.path());
    ASSERT_EQ(early.open(), CKR_OK);
    std::vector<Fault> faults;
    // faults() must return the recorded fault.
    ASSERT_EQ(early.faults(faults), CKR_OK) << early.lastError();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].code, CKR_PIN_INCORRECT);
}

// A reader takes a state while the file is small. A writer then churns large objects until the
// file is rewritten smaller, and the old state, the reader and the writer must all go on.
TEST(StoreLog, CompactionKeepsEveryObjectAndReadersOfTheOldFileGoOn) {
    cv5test::TempDir dir;
    const fs::path file = dir.path() / "state.bin";
    Store writer(dir.path());
    Store reader(dir.path());
    ASSERT_EQ(writer.open(), CKR_OK);
    ASSERT_EQ(reader.open(), CKR_OK);
    ASSERT_EQ(addToken(writer), CKR_OK);
    CK_OBJECT_HANDLE kept = 0;
    ASSERT_EQ(addData(writer, "kept", 3000, kept), CKR_OK);
    std::shared_ptr<const State> old;
    ASSERT_EQ(reader.current(old), CKR_OK);

    // Objects made and destroyed until the dead records are copied away.
    uintmax_t largest = 0;
    bool shrank = false;
    // Up to 100 rounds, each adding and destroying a 200000-byte object, so dead records pile up.
    // A size below the largest seen means the file was rewritten.
    for (int i = 0; i < 100 && !shrank; ++i) {
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(addData(writer, "churn", 200000, h), CKR_OK);
        ASSERT_EQ(destroy(writer, h), CKR_OK);
        const uintmax_t size = fs::file_size(file);
        shrank = size < largest;
        largest = std::max(largest, size);
    }
    ASSERT_TRUE(shrank);
    // Under 2 MiB: the rewritten file kept the live object, not the dead churn.
    EXPECT_LT(fs::file_size(file), 2u << 20);
    // No temporary is left behind after the rewrite.
    EXPECT_FALSE(fs::exists(dir.path() / "state.tmp"));

    // A state read from the file before it was replaced still reads its values.
    EXPECT_EQ(valueOf(old->tokens.at(0).objects.at(kept)), Bytes(3000, 0x5a));
    std::shared_ptr<const State> now;
    ASSERT_EQ(reader.current(now), CKR_OK);
    EXPECT_EQ(now->tokens.at(0).objects.handles(), std::vector<CK_OBJECT_HANDLE>{kept});
    EXPECT_EQ(valueOf(now->tokens.at(0).objects.at(kept)), Bytes(3000, 0x5a));
    // The memory count is the same before and after the rewrite.
    EXPECT_EQ(now->tokens.at(0).usedMemory(), old->tokens.at(0).usedMemory());
    CK_OBJECT_HANDLE more = 0;
    // The reader writes after the rewrite and the writer then sees two objects, so both stores
    // moved on to the new file.
    ASSERT_EQ(addData(reader, "more", 10, more), CKR_OK);
    ASSERT_EQ(writer.current(now), CKR_OK);
    EXPECT_EQ(now->tokens.at(0).objects.size(), 2u);
}

// A whole state from encodeState is written as a file of the older form. The first open must
// convert it to the log form, and every field, PIN, object and fault must read back the same.
TEST(StoreLog, AStateFileOfTheOlderFormIsCarriedOverWhole) {
    cv5test::TempDir dir;
    const fs::path file = dir.path() / "state.bin";
    State s;
    s.slotCount = 3;
    s.nextHandle = 77;
    s.generation = 12;
    Token t;
    t.serial = "OLD-1";
    t.label = "Old";
    t.slot = 2;
    t.totalMemory = 1 << 20;
    // setPin fills the user PIN's hash and salt, which are compared after the conversion.
    ASSERT_TRUE(setPin(t.user, "12345678", 6));
    t.objects.put(Object{40, {{CKA_CLASS, ulongBytes(CKO_CERTIFICATE)}, {CKA_VALUE, Bytes(1500, 0x30)}}});
    t.objects.put(
        Object{41, {{CKA_CLASS, ulongBytes(CKO_PRIVATE_KEY)}, {CKA_PRIVATE_EXPONENT, Bytes(256, 7)}}});
    // usedBytes is set by hand to the two objects' sizes, the figure usedMemory must match after
    // the conversion.
    t.usedBytes = t.objects.at(40).size() + t.objects.at(41).size();
    s.tokens.push_back(t);
    s.faults.push_back(Fault{"C_Sign", CKR_DEVICE_ERROR, 1, 0});
    const Bytes old = encodeState(s);
    writeText(file, std::string(old.begin(), old.end()));

    Store store(dir.path());
    ASSERT_EQ(store.open(), CKR_OK) << store.lastError();
    const std::string now = readText(file);
    // After open, the file starts with the log form's 8-byte mark.
    EXPECT_EQ(now.substr(0, 8), "CV5VTLOG");
    // nullptr stands for a fresh store opened inside the loop, so the checks run once on the
    // converting store and once on a new one.
    for (Store* reading : {&store, static_cast<Store*>(nullptr)}) {
        Store other(dir.path());
        if (!reading) {
            ASSERT_EQ(other.open(), CKR_OK);
            reading = &other;
        }
        std::shared_ptr<const State> seen;
        ASSERT_EQ(reading->current(seen), CKR_OK) << reading->lastError();
        EXPECT_EQ(seen->slotCount, 3u);
        EXPECT_EQ(seen->nextHandle, 77u);
        EXPECT_EQ(seen->generation, 12u);
        ASSERT_EQ(seen->tokens.size(), 1u);
        const Token& carried = seen->tokens[0];
        EXPECT_EQ(carried.serial, "OLD-1");
        EXPECT_EQ(carried.slot, 2u);
        EXPECT_EQ(carried.user.hash, t.user.hash);
        EXPECT_EQ(carried.user.salt, t.user.salt);
        EXPECT_EQ(carried.usedMemory(), t.usedBytes);
        EXPECT_EQ(valueOf(carried.objects.at(40)), Bytes(1500, 0x30));
        Object key;
        ASSERT_TRUE(loadObject(carried.objects.at(41), key));
        EXPECT_EQ(*key.find(CKA_PRIVATE_EXPONENT), Bytes(256, 7));
        ASSERT_EQ(seen->faults.size(), 1u);
        EXPECT_EQ(seen->faults[0].function, "C_Sign");
    }
    // Carried over once: the next open leaves the file as it is.
    Store again(dir.path());
    ASSERT_EQ(again.open(), CKR_OK);
    // Byte for byte unchanged.
    EXPECT_EQ(readText(file), now);
}

// The table a transaction copies: every read agrees with a plain map whatever mix of changes and
// foldings came before, and changesSince names exactly the handles whose object differs.
TEST(ObjectTable, AgreesWithAPlainMapAndNamesWhatChanged) {
    // A fixed seed makes the sequence of operations, and any failure, the same on every run.
    std::mt19937 random(4242);
    ObjectTable table;
    std::map<CK_OBJECT_HANDLE, const Object*> expected;
    for (int step = 0; step < 3000; ++step) {
        // Handles stay within 1 to 200, so puts often replace an object and erases often hit an
        // existing handle.
        const CK_OBJECT_HANDLE h = 1 + random() % 200;
        // About one step in three erases; erasing an absent handle must be harmless in both the
        // table and the map.
        if (random() % 3 == 0) {
            table.erase(h);
            expected.erase(h);
        } else {
            // Each put gets a new object, and expected keeps its address, so find is checked for
            // that very object, not an equal one.
            auto object = std::make_shared<const Object>(Object{h, {{CKA_LABEL, {uint8_t(step)}}}});
            expected[h] = object.get();
            table.put(object);
        }
        if (random() % 50 == 0)
            table.settle(random() % 2 ? 0 : 64);
        // Full comparisons at steps 499, 999 and so on, up to 2999.
        if (step % 500 != 499)
            continue;
        ASSERT_EQ(table.size(), expected.size());
        std::vector<CK_OBJECT_HANDLE> handles;
        for (const auto& [handle, object] : expected) {
            handles.push_back(handle);
            ASSERT_EQ(table.find(handle), object) << handle;
        }
        // handles() must list in ascending order, as the map iterates.
        EXPECT_EQ(table.handles(), handles);
        // 999 lies outside 1 to 200, so it is never present.
        EXPECT_EQ(table.find(999), nullptr);

        // A copy changed as a transaction changes it, with and without a folding in between.
        for (bool fold : {false, true}) {
            // The copy then changes three handles: the smallest is erased, the largest replaced,
            // and 500, which never occurs otherwise, added.
            ObjectTable copy = table;
            if (fold)
                copy.settle(0);
            copy.erase(handles.front());
            copy.put(Object{handles.back(), {}});
            copy.put(Object{500, {}});
            std::map<CK_OBJECT_HANDLE, bool> named; // handle, still there
            copy.changesSince(
                table, [&](CK_OBJECT_HANDLE h, const ObjectTable::Ptr& now) { named[h] = now != nullptr; });
            const std::map<CK_OBJECT_HANDLE, bool> want{
                {handles.front(), false}, {handles.back(), true}, {500, true}};
            // Exactly the three touched handles are named, each with whether it is still present.
            EXPECT_EQ(named, want) << "fold " << fold;
        }
    }
}
