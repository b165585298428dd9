/*
 * Exercises Packet, a byte buffer used for writing and, after packet_reader_init, for reading.
 * Writers append little-endian values with no padding and grow the buffer from temporary storage,
 * doubling from 64 bytes. Readers check bounds before each value and keep a sticky failed flag
 * that makes every later read fail without consuming anything. Strings and arrays go out as an s64
 * count followed by their data; readers enforce a 4096 limit and a presence check before
 * allocating. The fixture points context().allocator at temporary storage and resets that storage
 * after each test.
 */
#include "engine/protocol/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <time.h>
#include <string>
#include <vector>

#include "engine/apollo_time.h"
#include "engine/context.h"

namespace tamrik {
namespace {

using Bytes = std::vector<u8>;

// Copies the written bytes [data, data + count) so they can be compared with expected vectors.
Bytes written(const Packet& packet) {
    return Bytes(packet.data, packet.data + packet.count);
}

// Builds a read-side Packet over the vector's bytes; every caller keeps the vector alive while the
// reader is in use.
Packet reader_over(const Bytes& bytes) {
    Packet packet{};
    packet_reader_init(&packet, bytes.data(), static_cast<s64>(bytes.size()));
    return packet;
}

// Appends the value's in-memory bytes, which matches the little-endian wire form on a
// little-endian host; used to build counts and ids by hand.
template <class T>
void append_raw(Bytes* bytes, const T& value) {
    const u8* p = reinterpret_cast<const u8*>(&value);
    bytes->insert(bytes->end(), p, p + sizeof(T));
}

// Strings read into views belong to the caller's allocator; the tests read
// them into temporary storage, which TearDown resets.
struct Temporary_Allocator : Allocator {
    void* allocate(std::size_t size, std::size_t alignment) override { return talloc(size, alignment); }
    // Blocks are never freed one by one; reset_temporary_storage in TearDown releases them all.
    void deallocate(void*, std::size_t, std::size_t) override {}
};

class PacketTest : public ::testing::Test {
protected:
    // Reads that allocate, such as a string into a view, draw from temporary storage unless a test
    // installs its own allocator.
    void SetUp() override { context().allocator = &temporary_; }
    void TearDown() override { reset_temporary_storage(); }

private:
    Context_Scope scope_;
    Temporary_Allocator temporary_;
};

// ---- growth ----------------------------------------------------------------

TEST_F(PacketTest, GrowthDoublesFrom64AndOnlyWhenTheWriteDoesNotFit) {
    // writes lists the sizes of successive pw_bytes calls; count and capacity are the expected
    // state after all of them.
    struct Case {
        std::vector<s64> writes;
        s64 count;
        s64 capacity;
    };
    // Capacity starts at 64 on the first write and doubles until the total fits: for {100, 200,
    // 300} the totals 100, 300 and 600 need 128, 512 and 1024.
    const Case cases[] = {
        {{0}, 0, 64},          // a zero-byte write still allocates the first buffer
        {{64}, 64, 64},        // exactly full does not grow
        {{65}, 65, 128},
        {{1, 4992}, 4993, 8192},  // type byte then the debug snapshot: 64, 128, ..., 8192
        {{63, 1, 1}, 65, 128},
        {{100, 200, 300}, 600, 1024},
    };
    for (const Case& c : cases) {
        Packet packet{};
        // 5000 bytes cover the largest single write in the table, 4992.
        std::vector<u8> payload(5000, 0xAB);
        for (s64 n : c.writes) pw_bytes(&packet, payload.data(), n);
        ASSERT_NE(packet.data, nullptr);
        EXPECT_EQ(packet.count, c.count);
        EXPECT_EQ(packet.capacity, c.capacity);
        EXPECT_EQ(packet.read_pos, 0);
        EXPECT_EQ(packet.failed, 0);
    }
}

TEST_F(PacketTest, GrowthKeepsEarlierBytesEvenWhenOtherAllocationsInterleave) {
    Packet packet{};
    Bytes expected;
    // 700 one-byte writes grow the buffer through 64, 128, 256, 512 and 1024.
    for (int i = 0; i < 700; ++i) {
        // i * 7 wraps at 256, giving a varied pattern that a wrong copy offset would break.
        const u8 byte = static_cast<u8>(i * 7);
        pw_bytes(&packet, &byte, 1);
        expected.push_back(byte);
        // Something else taking temporary storage stops in-place growth.
        if (i % 50 == 0) talloc(24);
    }
    // Matching every byte shows that each move to a new block kept what was already written.
    EXPECT_EQ(written(packet), expected);
    EXPECT_EQ(packet.capacity, 1024);
}

TEST_F(PacketTest, GrowthUsesTemporaryStorageWhateverAllocatorIsInstalled) {
    // Returns null and counts every call, so any use of it by the writer would show in calls.
    struct Refusing_Allocator : Allocator {
        int calls = 0;
        void* allocate(std::size_t, std::size_t) override {
            ++calls;
            return nullptr;
        }
        void deallocate(void*, std::size_t, std::size_t) override { ++calls; }
    } refusing;
    Context_Scope scope;
    context().allocator = &refusing;
    Packet packet{};
    Bytes big(300, 1);
    // 300 bytes need 64, 128, 256 and then 512, all taken from temporary storage.
    pw_bytes(&packet, big.data(), 300);
    EXPECT_EQ(refusing.calls, 0);
    EXPECT_EQ(packet.capacity, 512);
    EXPECT_EQ(written(packet), big);
}

// ---- fixed-size values -------------------------------------------------------

enum class Small_Enum : u8 { A = 0, B = 200 };
// Enums of three widths show that each goes out at the size of its underlying type: 1, 2 or 8
// bytes.
enum class Wide_Enum : u64 { X = 0, Y = 0x0102030405060708ull };
enum class Rpc_Like : u16 { Z = 0, W = 0x1234 };

TEST_F(PacketTest, FixedValuesAreLittleEndianAtTheirWidthWithNoPadding) {
    Packet packet{};
    packet_write(&packet, u8{0x7F});
    packet_write(&packet, Rpc_Like::W);
    packet_write(&packet, s32{-2});
    packet_write(&packet, 1.0f);
    packet_write(&packet, true);
    packet_write(&packet, false);
    packet_write(&packet, s64{-3});
    packet_write(&packet, u64{0x1122334455667788ull});
    packet_write(&packet, -1.0);
    packet_write(&packet, Small_Enum::B);
    packet_write(&packet, Wide_Enum::Y);
    packet_write(&packet, vec2{96.0f, 160.0f});
    packet_write(&packet, world_tile{-3, 7});

    // 70 bytes in all; vec2 takes 8 and world_tile 16, with no gap between any two values.
    const Bytes expected = {
        0x7F,                                            // u8
        0x34, 0x12,                                      // u16 enum
        0xFE, 0xFF, 0xFF, 0xFF,                          // s32 -2
        0x00, 0x00, 0x80, 0x3F,                          // f32 1.0
        0x01, 0x00,                                      // bools
        0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // s64 -3
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // u64
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0xBF,  // f64 -1.0
        0xC8,                                            // one-byte enum
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // eight-byte enum
        0x00, 0x00, 0xC0, 0x42, 0x00, 0x00, 0x20, 0x43,  // vec2 (96, 160)
        0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // tile x -3
        0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // tile y 7
    };
    ASSERT_EQ(written(packet), expected);

    // Reads must follow the write order and types exactly, because nothing on the wire marks what
    // a value is.
    Packet reader = reader_over(expected);
    u8 a = 0;
    Rpc_Like b{};
    s32 c = 0;
    f32 d = 0;
    // f starts true so that reading the false byte proves it was overwritten.
    bool e = false, f = true;
    s64 g = 0;
    u64 h = 0;
    f64 i = 0;
    Small_Enum j{};
    Wide_Enum k{};
    vec2 l{};
    world_tile m{};
    // packet_read_checked and packet_read both report success here, and the reader ends at byte
    // 70.
    EXPECT_TRUE(packet_read_checked(&reader, &a));
    EXPECT_TRUE(packet_read(&reader, &b));
    EXPECT_TRUE(packet_read(&reader, &c));
    EXPECT_TRUE(packet_read(&reader, &d));
    EXPECT_TRUE(packet_read(&reader, &e));
    EXPECT_TRUE(packet_read(&reader, &f));
    EXPECT_TRUE(packet_read(&reader, &g));
    EXPECT_TRUE(packet_read(&reader, &h));
    EXPECT_TRUE(packet_read(&reader, &i));
    EXPECT_TRUE(packet_read(&reader, &j));
    EXPECT_TRUE(packet_read(&reader, &k));
    EXPECT_TRUE(packet_read(&reader, &l));
    EXPECT_TRUE(packet_read(&reader, &m));
    EXPECT_EQ(reader.failed, 0);
    EXPECT_EQ(reader.read_pos, static_cast<s64>(expected.size()));
    EXPECT_EQ(a, 0x7F);
    EXPECT_EQ(b, Rpc_Like::W);
    EXPECT_EQ(c, -2);
    EXPECT_EQ(d, 1.0f);
    EXPECT_TRUE(e);
    EXPECT_FALSE(f);
    EXPECT_EQ(g, -3);
    EXPECT_EQ(h, 0x1122334455667788ull);
    EXPECT_EQ(i, -1.0);
    EXPECT_EQ(j, Small_Enum::B);
    EXPECT_EQ(k, Wide_Enum::Y);
    EXPECT_EQ(l.x, 96.0f);
    EXPECT_EQ(l.y, 160.0f);
    EXPECT_EQ(m.x, -3);
    EXPECT_EQ(m.y, 7);
    // The reader never writes.
    EXPECT_EQ(reader.count, 0);
}

// Only values with a wire form can be written: a pointer passed by mistake
// must not compile (it would otherwise go out as a one-byte bool).
template <class T>
concept Packet_Writable = requires(Packet* packet, const T& value) { packet_write(packet, value); };
// A const char* is accepted as a string (the "ab" case below), while pointers to records or bytes
// and nullptr have no overload.
static_assert(Packet_Writable<bool>);
static_assert(Packet_Writable<const char*>);
static_assert(Packet_Writable<world_tile>);
static_assert(!Packet_Writable<const world_tile*>);
static_assert(!Packet_Writable<u8*>);
static_assert(!Packet_Writable<std::nullptr_t>);

TEST_F(PacketTest, AnyNonzeroByteReadsAsTrue) {
    const Bytes bytes = {0, 1, 2, 255};
    Packet reader = reader_over(bytes);
    // Each starts opposite to its expected value, so a read that changed nothing would be caught.
    bool values[4] = {true, false, false, false};
    for (bool& v : values) ASSERT_TRUE(packet_read(&reader, &v));
    EXPECT_FALSE(values[0]);
    EXPECT_TRUE(values[1]);
    EXPECT_TRUE(values[2]);
    EXPECT_TRUE(values[3]);
}

// ---- bounds and the sticky flag ----------------------------------------------

TEST_F(PacketTest, ReadsFailWithoutPayloadAndOnAShortPayload) {
    {
        // A zero-initialised Packet has no payload, so the first read fails, sets failed and
        // leaves the output as it was.
        Packet never_initialised{};
        u8 v = 9;
        EXPECT_FALSE(packet_read_checked(&never_initialised, &v));
        EXPECT_EQ(never_initialised.failed, 1);
        EXPECT_EQ(v, 9);
    }
    {
        const Bytes empty;
        Packet reader{};
        packet_reader_init(&reader, empty.data(), 0);
        u8 v = 9;
        // With zero bytes the message header cannot be read, and the call fails the same way.
        EXPECT_FALSE(read_message_header_checked(&reader, &v));
        EXPECT_EQ(reader.failed, 1);
        EXPECT_EQ(v, 9);
    }
    {
        const Bytes three = {1, 2, 3};
        Packet reader = reader_over(three);
        u32 v = 77;
        // Four bytes are needed and three are present: the read fails and neither the output nor
        // read_pos moves.
        EXPECT_FALSE(packet_read(&reader, &v));
        EXPECT_EQ(v, 77u);
        EXPECT_EQ(reader.read_pos, 0);
    }
}

TEST_F(PacketTest, AReadEndingAtTheLastByteFitsAndTheNextFails) {
    const Bytes bytes = {1, 2, 3, 4};
    Packet reader = reader_over(bytes);
    u32 v = 0;
    EXPECT_TRUE(packet_read(&reader, &v));
    // Little-endian: bytes 1, 2, 3, 4 read as 0x04030201.
    EXPECT_EQ(v, 0x04030201u);
    // At the end a zero-sized read still fits, since read_pos + 0 equals count.
    EXPECT_TRUE(packet_can_read(&reader, 0));
    u8 next = 5;
    EXPECT_FALSE(packet_read(&reader, &next));
    EXPECT_EQ(next, 5);
    EXPECT_EQ(reader.read_pos, 4);
}

TEST_F(PacketTest, FailureIsStickyAndLaterReadsConsumeNothing) {
    const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Packet reader = reader_over(bytes);
    u8 first = 0;
    ASSERT_TRUE(packet_read(&reader, &first));
    world_tile tile{5, 6};
    // A world_tile needs 16 bytes and only 9 remain, so this read fails and sets the flag.
    EXPECT_FALSE(packet_read(&reader, &tile));
    EXPECT_EQ(tile.x, 5);
    EXPECT_EQ(reader.read_pos, 1);
    u8 small = 99;
    EXPECT_FALSE(packet_read(&reader, &small));  // would fit, but the packet has failed
    EXPECT_EQ(small, 99);
    EXPECT_EQ(reader.read_pos, 1);
    // Once the packet has failed, even a zero-sized check is refused.
    EXPECT_FALSE(packet_can_read(&reader, 0));
    EXPECT_EQ(reader.failed, 1);
}

TEST_F(PacketTest, CanReadRefusesNegativeSizesAndOverflowingOnes) {
    const Bytes bytes(16, 0);
    Packet reader = reader_over(bytes);
    // Negative sizes are refused, and INT64_MAX cannot be added to read_pos without overflow.
    EXPECT_FALSE(packet_can_read(&reader, -1));
    EXPECT_FALSE(packet_can_read(&reader, INT64_MAX));
    reader.read_pos = 8;
    // 8 + (INT64_MAX - 4) would overflow; 8 more bytes end exactly at 16, while 9 would go past
    // it.
    EXPECT_FALSE(packet_can_read(&reader, INT64_MAX - 4));
    EXPECT_TRUE(packet_can_read(&reader, 8));
    EXPECT_FALSE(packet_can_read(&reader, 9));
    // A negative read position is refused as well.
    reader.read_pos = -1;
    EXPECT_FALSE(packet_can_read(&reader, 1));
    // can_read itself never sets the flag.
    EXPECT_EQ(reader.failed, 0);
}

// ---- strings -----------------------------------------------------------------

TEST_F(PacketTest, StringsAreACountAndTheBytesWithNoLimitOnWriting) {
    Packet packet{};
    // An empty string is just an 8-byte zero count.
    packet_write(&packet, std::string_view());
    EXPECT_EQ(written(packet), Bytes(8, 0));

    Packet ab{};
    packet_write(&ab, "ab");
    // Count 2 as an s64, then 'a' and 'b' with no terminator on the wire.
    EXPECT_EQ(written(ab), (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}));

    Packet big{};
    const std::string five_thousand(5000, 'x');
    // The writer takes 5000 bytes even though a reader accepts at most 4096: 8 + 5000 = 5008.
    packet_write(&big, five_thousand);
    ASSERT_EQ(big.count, 5008);
    s64 count = 0;
    std::memcpy(&count, big.data, 8);
    EXPECT_EQ(count, 5000);
}

// The count may differ from the letters that follow (cycling a..z), so headers can claim more than
// is present.
Bytes string_payload(s64 count, s64 bytes_present) {
    Bytes bytes;
    append_raw(&bytes, count);
    for (s64 i = 0; i < bytes_present; ++i) bytes.push_back(static_cast<u8>('a' + i % 26));
    return bytes;
}

TEST_F(PacketTest, StringReaderLimitsAndPresence) {
    struct Case {
        const char* name;
        s64 count;
        s64 present;
        bool ok;
        s64 read_pos_after;
    };
    // On success read_pos moves past the count and the text; on any failure it stays at 8, with
    // only the count consumed. 4096 is the largest count accepted.
    const Case cases[] = {
        {"one byte", 1, 1, true, 9},
        {"count beyond payload", 2, 1, false, 8},
        {"empty", 0, 0, true, 8},
        {"at the limit", 4096, 4096, true, 8 + 4096},
        {"over the limit", 4097, 4097, false, 8},
        {"negative", -1, 0, false, 8},
        {"huge", INT64_MAX, 16, false, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = string_payload(c.count, c.present);
        {
            Packet reader = reader_over(bytes);
            // Both outputs start as "stale" to show that a failed read clears them.
            std::string_view text = "stale";
            EXPECT_EQ(packet_read(&reader, &text), c.ok);
            EXPECT_EQ(reader.failed, c.ok ? 0 : 1);
            EXPECT_EQ(reader.read_pos, c.read_pos_after);
            if (c.ok) {
                ASSERT_EQ(static_cast<s64>(text.size()), c.count);
                ASSERT_NE(text.data(), nullptr);
                // The storage holds count + 1 bytes with a zero after the text, although no zero
                // is on the wire.
                EXPECT_EQ(text.data()[text.size()], '\0');  // terminator beyond the count
                EXPECT_EQ(std::memcmp(text.data(), bytes.data() + 8, text.size()), 0);
            } else {
                EXPECT_TRUE(text.empty());
                // A failed view read leaves an empty view with null data, not the old text.
                EXPECT_EQ(text.data(), nullptr);
            }
        }
        {
            // A std::string output keeps the same limits and is left empty on failure.
            Packet reader = reader_over(bytes);
            std::string text = "stale";
            EXPECT_EQ(packet_read(&reader, &text), c.ok);
            EXPECT_EQ(reader.read_pos, c.read_pos_after);
            if (c.ok) {
                EXPECT_EQ(text, std::string(reinterpret_cast<const char*>(bytes.data() + 8),
                                            static_cast<std::size_t>(c.count)));
            } else {
                EXPECT_TRUE(text.empty());
            }
        }
    }
}

TEST_F(PacketTest, StringReaderAllocatesFromTheCallersAllocatorAndFailsEmptyOnAFailedPacket) {
    // Records each requested size and keeps every block alive until the test ends, so the views
    // stay valid.
    struct Counting_Allocator : Allocator {
        std::vector<std::size_t> sizes;
        std::vector<std::unique_ptr<char[]>> blocks;
        void* allocate(std::size_t size, std::size_t) override {
            sizes.push_back(size);
            blocks.emplace_back(new char[size]);
            return blocks.back().get();
        }
        void deallocate(void*, std::size_t, std::size_t) override {}
    } counting;
    Context_Scope scope;
    context().allocator = &counting;

    Bytes bytes = string_payload(0, 0);
    const Bytes three = string_payload(3, 3);
    bytes.insert(bytes.end(), three.begin(), three.end());
    Packet reader = reader_over(bytes);
    std::string_view empty, abc;
    ASSERT_TRUE(packet_read(&reader, &empty));
    ASSERT_TRUE(packet_read(&reader, &abc));
    EXPECT_EQ(abc, "abc");
    // Each allocation is count + 1: 0 + 1 and 3 + 1.
    EXPECT_EQ(counting.sizes, (std::vector<std::size_t>{1, 4}));  // the empty string still holds its zero

    std::string_view after_failure = "stale";
    // The payload is used up, so this read fails, sets the flag and clears the view without asking
    // the allocator for anything.
    EXPECT_FALSE(packet_read(&reader, &after_failure));
    EXPECT_TRUE(after_failure.empty());
    EXPECT_EQ(counting.sizes.size(), 2u);
}

// ---- counted arrays ------------------------------------------------------------

// A record that is not plain: a one-byte tag and a string, at least 9 bytes.
struct Tagged_Name {
    u8 tag = 0;
    std::string name;
    u64 local_only = 0;  // never on the wire
};

// Writes only tag and name, so local_only never reaches the wire.
void packet_write(Packet* packet, const Tagged_Name& value) {
    packet_write(packet, value.tag);
    packet_write(packet, value.name);
}

// Stops at the first failing field; the name is read only after the tag succeeded.
bool packet_read(Packet* packet, Tagged_Name* out) {
    if (!packet_read(packet, &out->tag)) return false;
    return packet_read(packet, &out->name);
}

}  // namespace

// The array reader checks the announced count times this minimum against the bytes left; 9 is one
// tag byte plus the 8-byte count of an empty name. It sits outside the anonymous namespace because
// it specialises a template of the enclosing namespace.
template <>
struct Packet_Wire_Min_Size<Tagged_Name> {
    static constexpr s64 value = 9;
};

namespace {

TEST_F(PacketTest, ArrayWriterWritesCountThenElementsWithoutLimit) {
    Packet empty{};
    // An empty vector is only its 8-byte zero count.
    packet_write(&empty, std::vector<u64>{});
    EXPECT_EQ(written(empty), Bytes(8, 0));

    Packet ids{};
    packet_write(&ids, std::vector<u64>{1, 0x0200});
    EXPECT_EQ(written(ids), (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}));

    Packet records{};
    packet_write(&records, std::vector<Tagged_Name>{{7, "x", 99}, {8, "", 98}});
    // Count 2, then for each record its tag, its name's 8-byte count and the name's bytes; the
    // local_only values 99 and 98 do not appear.
    EXPECT_EQ(written(records), (Bytes{2, 0, 0, 0, 0, 0, 0, 0,                //
                                       7, 1, 0, 0, 0, 0, 0, 0, 0, 'x',         //
                                       8, 0, 0, 0, 0, 0, 0, 0, 0}));

    Packet many{};
    packet_write(&many, std::vector<u64>(5000, 1));
    // 5000 elements exceed the reader's limit but are written anyway: 8 + 40000 bytes.
    EXPECT_EQ(many.count, 8 + 5000 * 8);
}

// Writes a count and then ids 1, 2, ... for as many as are present, so count and payload can
// disagree.
Bytes id_array_payload(s64 count, s64 ids_present) {
    Bytes bytes;
    append_raw(&bytes, count);
    for (s64 i = 0; i < ids_present; ++i) append_raw(&bytes, static_cast<u64>(i + 1));
    return bytes;
}

TEST_F(PacketTest, ArrayReaderCountLimitsAndThePresenceCheckBeforeAllocating) {
    struct Case {
        const char* name;
        s64 count;
        s64 present;
        bool ok;
        s64 read_pos_after;
    };
    // On failure read_pos stays at 8 and the vector keeps its content and capacity; at the limit,
    // 4096 ids take 8 + 32768 bytes.
    const Case cases[] = {
        {"empty", 0, 0, true, 8},
        {"two", 2, 2, true, 24},
        {"at the limit", 4096, 4096, true, 8 + 4096 * 8},
        {"over the limit", 4097, 4097, false, 8},
        {"negative", -1, 0, false, 8},
        // A 40-byte request announcing 4000 ids: refused before any allocation.
        {"more than the payload holds", 4000, 4, false, 8},
        {"one short", 3, 2, false, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = id_array_payload(c.count, c.present);
        Packet reader = reader_over(bytes);
        // Starting with one element tells a failed read that left it alone apart from one that
        // cleared it.
        std::vector<u64> ids = {55};
        const std::size_t capacity_before = ids.capacity();
        EXPECT_EQ(packet_read(&reader, &ids), c.ok);
        EXPECT_EQ(reader.failed, c.ok ? 0 : 1);
        EXPECT_EQ(reader.read_pos, c.read_pos_after);
        if (c.ok) {
            ASSERT_EQ(static_cast<s64>(ids.size()), c.count);
            for (s64 i = 0; i < c.count; ++i) ASSERT_EQ(ids[static_cast<std::size_t>(i)], static_cast<u64>(i + 1));
        } else {
            EXPECT_EQ(ids, std::vector<u64>{55});  // untouched
            EXPECT_EQ(ids.capacity(), capacity_before);
        }
    }
}

TEST_F(PacketTest, ArrayReaderUsesTheElementsSmallestSizeForThePresenceCheck) {
    // 3 records announced, 27 bytes present: enough for three empty names.
    Packet packet{};
    // A count of 3, then three records each made of a tag and a zero name count: 9 bytes each, 27
    // after the count.
    packet_write(&packet, s64{3});
    for (u8 tag = 1; tag <= 3; ++tag) packet_write(&packet, Tagged_Name{tag, "", 0});
    Bytes bytes = written(packet);
    {
        Packet reader = reader_over(bytes);
        std::vector<Tagged_Name> out;
        EXPECT_TRUE(packet_read(&reader, &out));
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[2].tag, 3);
    }
    bytes.pop_back();  // 26 bytes cannot hold three records
    {
        Packet reader = reader_over(bytes);
        std::vector<Tagged_Name> out;
        // 3 x 9 = 27 is more than 26, so the read fails at the presence check before any element,
        // with read_pos just past the count.
        EXPECT_FALSE(packet_read(&reader, &out));
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(reader.read_pos, 8);
    }
}

TEST_F(PacketTest, AFailedElementLeavesOnlyTheElementsReadWhole) {
    // Passes the presence check (3 x 9 bytes) but the second name is cut short.
    Packet packet{};
    // After the count, the first record takes 14 bytes (1 + 8 + 5), then come tag 2, a name count
    // of 40 and 21 more bytes; 44 bytes pass the 27-byte presence check.
    packet_write(&packet, s64{3});
    packet_write(&packet, Tagged_Name{1, "first", 0});
    packet_write(&packet, u8{2});
    // The 40-byte name runs past the 21 bytes that follow, so the second element fails.
    packet_write(&packet, s64{40});
    packet_write(&packet, "short");
    packet_write(&packet, u64{0});
    const Bytes bytes = written(packet);

    Packet reader = reader_over(bytes);
    // Elements already present are read over in place; what is not on the wire survives.
    std::vector<Tagged_Name> out = {{9, "old", 1234}, {9, "old", 5678}, {9, "old", 0}, {9, "old", 0}};
    EXPECT_FALSE(packet_read(&reader, &out));
    EXPECT_EQ(reader.failed, 1);
    // The vector is cut back to the one element read whole, and that element's local_only keeps
    // its old value.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tag, 1);
    EXPECT_EQ(out[0].name, "first");
    EXPECT_EQ(out[0].local_only, 1234u);
}

TEST_F(PacketTest, ArrayOfPlainRecordsRoundTrips) {
    const std::vector<world_tile> tiles = {{-1, 2}, {3, -4}, {INT64_MIN, INT64_MAX}};
    Packet packet{};
    packet_write(&packet, tiles);
    // Three 16-byte tiles after the count make 8 + 48 = 56 bytes, and the extreme values come back
    // unchanged.
    EXPECT_EQ(packet.count, 8 + 3 * 16);
    const Bytes bytes = written(packet);
    Packet reader = reader_over(bytes);
    std::vector<world_tile> back;
    ASSERT_TRUE(packet_read(&reader, &back));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[2].x, INT64_MIN);
    EXPECT_EQ(back[2].y, INT64_MAX);
    EXPECT_EQ(back[1].y, -4);
}

// ---- time stamps ----------------------------------------------------------------

Bytes stamp_bytes(Apollo_Time t) {
    // Writes one time stamp and returns its 16 bytes.
    Packet packet{};
    packet_write(&packet, t);
    return written(packet);
}

TEST_F(PacketTest, TimeStampsMatchTheFixedVectors) {
    const Bytes unix_epoch = {0x00, 0x80, 0x7C, 0xDB, 0x0E, 0x7F, 0xD8, 0xDB,
                              0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const Bytes new_year_2026 = {0x00, 0x80, 0xFC, 0xCD, 0x8A, 0x24, 0xBB, 0x59,
                                 0x3A, 0x79, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(stamp_bytes(apollo_time_from_unix(0, 0)), unix_epoch);
    // Ticks run at 10'000'000 per second, so the tick form of the same instant writes the same
    // bytes.
    EXPECT_EQ(stamp_bytes(apollo_time_from_system_ticks(SYSTEM_TICK_ZERO_TO_UNIX_EPOCH_SECONDS * 10'000'000)),
              unix_epoch);
    // from_unix(0) is 14'182'941 seconds' worth of femtoseconds, so from_unix(-14'182'941) is 0,
    // and one second earlier the high word is -1.
    EXPECT_EQ(apollo_time_value(apollo_time_from_unix(0, 0)),
              static_cast<s128>(14'182'941) * APOLLO_FEMTOSECONDS_PER_SECOND);
    EXPECT_EQ(stamp_bytes(apollo_time_from_unix(1'767'225'600, 0)), new_year_2026);
    // The default Apollo_Time writes as 16 zero bytes.
    EXPECT_EQ(stamp_bytes(Apollo_Time{}), Bytes(16, 0));
    // The zero of the scale and a time before it.
    EXPECT_EQ(apollo_time_value(apollo_time_from_unix(-14'182'941, 0)), 0);
    EXPECT_EQ(apollo_time_from_unix(-14'182'942, 0).high, -1);
}

TEST_F(PacketTest, TimeStampsKeep100NanosecondTicks) {
    const s128 epoch = apollo_time_value(apollo_time_from_unix(0, 0));
    // 100 ns is one tick, which is 100'000'000 femtoseconds.
    EXPECT_EQ(apollo_time_value(apollo_time_from_unix(0, 100)) - epoch, 100'000'000);
    // 199 ns drops to the lower tick, so it also gives 100'000'000.
    EXPECT_EQ(apollo_time_value(apollo_time_from_unix(0, 199)) - epoch, 100'000'000);
    // Only whole ticks are kept: 999'999'999 ns becomes 999'999'900 ns, which is
    // 999'999'900'000'000 femtoseconds on top of the one second.
    EXPECT_EQ(apollo_time_value(apollo_time_from_unix(1, 999'999'999)) - epoch,
              APOLLO_FEMTOSECONDS_PER_SECOND + 999'999'900'000'000);
}

TEST_F(PacketTest, CurrentTimeStampFollowsTheSystemClock) {
    timespec before{}, after{};
    // The stamp must lie between two realtime clock samples taken just before and just after it.
    clock_gettime(CLOCK_REALTIME, &before);
    const Apollo_Time now = current_apollo_time();
    clock_gettime(CLOCK_REALTIME, &after);
    const s128 low = apollo_time_value(apollo_time_from_unix(before.tv_sec, before.tv_nsec));
    const s128 high = apollo_time_value(apollo_time_from_unix(after.tv_sec, after.tv_nsec));
    EXPECT_LE(low, apollo_time_value(now));
    EXPECT_LE(apollo_time_value(now), high);
    // high above 0 means the value needs more than 64 bits.
    EXPECT_GT(now.high, 0);  // does not fit in 64 bits
}

}  // namespace
}  // namespace tamrik
