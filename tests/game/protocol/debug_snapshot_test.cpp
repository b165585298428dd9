// The debug snapshot crosses the wire as the image of the record itself.

#include "game/protocol/debug_snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/context.h"

namespace tamrik {
namespace {

using Bytes = std::vector<u8>;

// Starts a reader at the first byte of the buffer, with the buffer's size as the readable length.
Packet reader_over(const Bytes& bytes) {
    Packet packet{};
    packet_reader_init(&packet, bytes.data(), static_cast<s64>(bytes.size()));
    return packet;
}

// The packet grows in temporary storage; TearDown hands it back.
class DebugSnapshot : public ::testing::Test {
protected:
    void TearDown() override { reset_temporary_storage(); }
};

// One leading message-type byte plus the 4992-byte snapshot image gives 4993. The capacity check
// shows the buffer grew to 8192 to hold it.
TEST_F(DebugSnapshot, TravelsAsItsZeroFilled4992ByteImage) {
    DebugGameStateSnapshot snapshot{};
    snapshot.wheat_count = 1;
    snapshot.wheats[0] = DebugWheatEntry{-2, 3, 2};
    snapshot.item_count = 1;
    snapshot.items[0].owner_id = 7;
    snapshot.items[0].count = 4;
    std::memcpy(snapshot.items[0].item_name, "Log", 3);
    snapshot.exchange_count = 1;
    snapshot.exchanges[0] = DebugBlockEntry{9, 10, 11};

    Packet packet{};
    packet_write(&packet, u8{8});  // DEBUG_GAME_STATE_SNAPSHOT
    packet_write(&packet, snapshot);
    ASSERT_EQ(packet.count, 4993);
    EXPECT_EQ(packet.capacity, 8192);
    const Bytes bytes(packet.data + 1, packet.data + packet.count);
    Bytes expected(4992, 0);
    // Places an 8-byte value at a byte offset in host byte order, matching how the record's own
    // memory is laid out.
    auto put = [&](std::size_t offset, s64 value) { std::memcpy(expected.data() + offset, &value, 8); };
    put(0, 1);
    put(8, -2);
    put(16, 3);
    put(24, 2);
    put(1544, 1);
    put(1552, 7);
    put(1560, 4);
    std::memcpy(expected.data() + 1568, "Log", 3);
    put(4888, 1);
    put(4896, 9);
    put(4904, 10);
    put(4912, 11);
    EXPECT_EQ(bytes, expected);

    Packet reader = reader_over(bytes);
    DebugGameStateSnapshot back{};
    ASSERT_TRUE(packet_read(&reader, &back));
    EXPECT_EQ(back.exchanges[0].tile_y, 11);
    EXPECT_STREQ(back.items[0].item_name, "Log");
    // One byte short of the full image, the read reports failure.
    Packet short_reader = reader_over(Bytes(bytes.begin(), bytes.end() - 1));
    EXPECT_FALSE(packet_read(&short_reader, &back));
}

}  // namespace
}  // namespace tamrik
