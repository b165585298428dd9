// The generated event packers against the protocol's byte examples, the
// senders' null-peer and no-recipient cases, the contract-terms reader, and
// the node call dispatch for a sender that is no known node.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/context.h"
#include "game/protocol/player_contract.h"
#include "game/protocol/rpc_arguments.h"
#include "generated/rpc_events.h"
#include "generated/rpc_node.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_node.h"

namespace tamrik {
namespace {

using Bytes = std::vector<u8>;

// Copies the packet's first count bytes.
Bytes bytes_of(const Packet& packet) { return Bytes(packet.data, packet.data + packet.count); }

// Appends the value's eight bytes in host order, the same low-byte-first order that the login
// example below shows for id 0x0102.
void append_s64(Bytes& bytes, s64 value) {
    u8 raw[sizeof(value)];
    std::memcpy(raw, &value, sizeof(value));
    bytes.insert(bytes.end(), raw, raw + sizeof(raw));
}

// Three header bytes: the RPC event type 10, the event id, and a zero byte.
Bytes head(u8 id) { return Bytes{10, id, 0}; }

// Header, then tile x, tile y and the exchange id as s64 each: 3 + 24 = 27 bytes.
Bytes exchange_head(u8 id, world_tile tile, u64 exchange) {
    Bytes bytes = head(id);
    append_s64(bytes, tile.x);
    append_s64(bytes, tile.y);
    append_s64(bytes, static_cast<s64>(exchange));
    return bytes;
}

TEST(RpcEvents, PackedBytesMatchTheProtocolExamples) {
    Bytes chunk_ready = head(4);
    for (const s64 value : {s64{-1}, s64{2}, s64{3}, s64{0}}) append_s64(chunk_ready, value);
    // 3 header bytes plus four s64 (key x and y, group, player) gives 35.
    ASSERT_EQ(chunk_ready.size(), 35u);

    Bytes no_items = exchange_head(7, {5, -3}, 77);
    append_s64(no_items, 0);
    append_s64(no_items, 0);

    Bytes no_fills = exchange_head(14, {5, -3}, 77);
    append_s64(no_fills, 0);
    // The 27-byte exchange head plus one s64 count of zero gives 35.
    ASSERT_EQ(no_fills.size(), 35u);

    Bytes no_bids = exchange_head(2, {-4, 9}, 1);
    append_s64(no_bids, 0);

    Bytes refused = exchange_head(6, {5, -3}, 77);
    // A single result byte, 1 for INVALID_REQUEST.
    refused.push_back(1);

    Bytes camera = head(3);
    const vec2 position{1.5f, -2.0f};
    camera.resize(camera.size() + sizeof(position));
    // The vec2's raw bytes go right after the three-byte header.
    std::memcpy(camera.data() + 3, &position, sizeof(position));

    Bytes update_result = head(13);
    // One result byte, 2 for INVALID_TIMETABLE, then the s64 41.
    update_result.push_back(2);
    append_s64(update_result, 41);

    struct Case {
        const char* what;
        Packet packet;
        Bytes expected;
    };
    // The world clock case is written out in full: the header and two f64 values, 19 bytes.
    const std::vector<Case> cases = {
        {"world clock", pack_rpc_world_clock_snapshot(21600.0, 1.0),
         Bytes{0x0A, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0xD5, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
               0xF0, 0x3F}},
        {"chunk ready", pack_rpc_chunk_ready(chunk_key{-1, 2}, chunk_group_id{3}, player_id{0}), chunk_ready},
        {"empty exchange items", pack_rpc_exchange_items_snapshot({5, -3}, block_id{77}, {}, {}), no_items},
        {"empty transactions", pack_rpc_transactions_snapshot({5, -3}, block_id{77}, {}), no_fills},
        {"empty bids", pack_rpc_bid_orders_snapshot({-4, 9}, block_id{1}, {}), no_bids},
        {"exchange action", pack_rpc_exchange_action_result({5, -3}, block_id{77}, EXCHANGE_ACTION_RESULT::INVALID_REQUEST),
         refused},
        {"camera", pack_rpc_camera_position_snapshot(position), camera},
        {"timetable result",
         pack_rpc_player_timetable_update_result(PLAYER_TIMETABLE_UPDATE_RESULT::INVALID_TIMETABLE, 41), update_result},
        {"login", pack_rpc_player_login(player_id{0x0102}), Bytes{10, 10, 0, 2, 1, 0, 0, 0, 0, 0, 0}},
        {"logout", pack_rpc_player_logout(player_id{7}), Bytes{10, 11, 0, 7, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(bytes_of(c.packet), c.expected) << c.what;
    // Runs after every packet has been compared.
    reset_temporary_storage();
}

// A contract's image goes whole, whatever its term count.
TEST(RpcEvents, ContractUpsertIsTheWholeImage) {
    for (const s64 terms : {s64{0}, s64{3}, PLAYER_CONTRACT_MAX_TERMS}) {
        PlayerContract contract{};
        contract.id = player_contract_id{12};
        contract.term_count = terms;
        const Packet packet = pack_rpc_player_contract_upsert(contract);
        // The size is the three-byte header plus the whole PlayerContract for 0, 3 and the maximum
        // term count, so term_count never trims the image.
        ASSERT_EQ(packet.count, 3 + static_cast<s64>(sizeof(PlayerContract))) << terms;
        EXPECT_EQ(packet.data[1], 9);
        // The bytes after the header are the struct's own memory, byte for byte.
        EXPECT_EQ(std::memcmp(packet.data + 3, &contract, sizeof(contract)), 0) << terms;
    }
    reset_temporary_storage();
}

// Nothing is sent to a null peer, nor to a chunk nobody watches, nor as a
// broadcast when nobody is logged in; none of them fails.
TEST(RpcEvents, SendersWithoutRecipientsSendNothing) {
    // Each sender finds no recipient (a null peer, an unwatched chunk, no logged-in player) and
    // must simply return.
    send_rpc_player_login(nullptr, player_id{1});
    send_rpc_chunk_ready_to_chunk(chunk_key{1, 1}, chunk_key{1, 1}, chunk_group_id{1}, player_id{1});
    broadcast_rpc_world_clock_snapshot(0.0, 1.0);
    reset_temporary_storage();
}

// Wire form of a term list: an s64 count, then `present` raw term images, each with value_a set to
// its index. A `present` below `count` makes the input end early.
Bytes term_bytes(s64 count, s64 present, char marker) {
    Bytes bytes;
    append_s64(bytes, count);
    for (s64 i = 0; i < present; ++i) {
        PlayerContractTerm term{};
        term.value_a = i;
        term.text[0] = marker;
        const u8* raw = reinterpret_cast<const u8*>(&term);
        bytes.insert(bytes.end(), raw, raw + sizeof(term));
    }
    return bytes;
}

TEST(RpcArguments, ContractTermsKeepSixteenAndCheckEveryTerm) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
        s64 kept;
        s64 read_after;  // read position after a good read
    };
    const s64 term = RPC_CONTRACT_TERM_WIRE_BYTES;
    // Counts up to 4096 are read in full but only 16 are kept, and the read position moves past
    // every term. A count of 4097 or -1, a missing term, or a count cut to 3 of its 8 bytes fails.
    // The read_after values assume each term's raw image is RPC_CONTRACT_TERM_WIRE_BYTES long.
    const std::vector<Case> cases = {
        {"none", term_bytes(0, 0, 'a'), true, 0, 8},
        {"three", term_bytes(3, 3, 'a'), true, 3, 8 + 3 * term},
        {"twenty", term_bytes(20, 20, 'a'), true, 16, 8 + 20 * term},
        {"4096", term_bytes(4096, 4096, 'a'), true, 16, 8 + 4096 * term},
        {"4097", term_bytes(4097, 4097, 'a'), false, 0, 0},
        {"negative", term_bytes(-1, 0, 'a'), false, 0, 0},
        {"one term missing", term_bytes(20, 19, 'a'), false, 0, 0},
        {"count cut", Bytes{1, 0, 0}, false, 0, 0},
    };
    for (const Case& c : cases) {
        Packet reader{};
        packet_reader_init(&reader, c.bytes.data(), static_cast<s64>(c.bytes.size()));
        RpcContractTerms terms{};
        EXPECT_EQ(rpc_read_contract_terms(&reader, &terms), c.ok) << c.what;
        // A failed read must mark the reader failed and leave kept_count at 0.
        EXPECT_EQ(reader.failed != 0, !c.ok) << c.what;
        EXPECT_EQ(terms.kept_count, c.kept) << c.what;
        if (c.ok) {
            EXPECT_EQ(reader.read_pos, c.read_after) << c.what;
            // The kept terms are the first ones read, so their value_a runs 0 to kept - 1.
            for (s64 i = 0; i < c.kept; ++i) EXPECT_EQ(terms.terms[i].value_a, i) << c.what;
        }
    }
}

// Node calls: the generated packer gives the bytes a node sends, and a ping
// from no known node names "<unknown>"; a cut one is dropped with the warning.
TEST(RpcNode, PingFromNoNodeAndItsBytes) {
    const Packet packet = pack_node_rpc_debug_ping("hi");
    const test::Node_Bytes expected = test::node_debug_ping_bytes("hi");
    // The packer's bytes must match what the test support builds for a node ping.
    EXPECT_EQ(test::Node_Bytes(packet.data, packet.data + packet.count), expected);

    struct Case {
        const char* what;
        test::Node_Bytes bytes;
        std::vector<std::string> lines;
    };
    // A whole ping logs its text with "<unknown>" as the sender; two bytes too short to hold the
    // call id drop the packet with one warning; call id 7 logs nothing.
    const std::vector<Case> cases = {
        {"ping", expected, {"Node RPC debug ping from <unknown>: hi"}},
        {"cut id", test::Node_Bytes{4, 1}, {"Dropping malformed node packet type=NODE_RPC from node=<unknown>."}},
        {"id 7", test::node_rpc_bytes(7, {1, 2}), {}},
    };
    for (const Case& c : cases) {
        test::LogCapture capture;
        Packet reader{};
        packet_reader_init(&reader, c.bytes.data(), static_cast<s64>(c.bytes.size()));
        reader.read_pos = 1;  // after the NODE_PACKET_TYPE byte
        // The null node makes every sender unknown.
        dispatch_rpc_node(&reader, nullptr);
        EXPECT_EQ(capture.texts(), c.lines) << c.what;
    }
    reset_temporary_storage();
}

}  // namespace
}  // namespace tamrik
