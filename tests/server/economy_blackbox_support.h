// The economy snapshot as a client asks for it over the wire: the request,
// the answer read whole with the generated record reader. Main test thread
// only, like the client it uses.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "engine/protocol/packet.h"
#include "generated/wire_records.h"
#include "tests/support/test_client.h"

namespace tamrik::test {

inline constexpr u16 GET_ECONOMY_SNAPSHOT_ID = 15;
inline constexpr u16 ECONOMY_SNAPSHOT_EVENT = 5;

// Asks for the snapshot and reads the answer; nullopt when none came within
// the client's wait or it did not read whole. Clears the client's messages.
inline std::optional<EconomySnapshot> ask_economy_snapshot(Test_Client& client) {
    client.clear_messages();
    client.send_rpc(GET_ECONOMY_SNAPSHOT_ID);
    const auto is_snapshot = [](const Bytes& m) {
        const auto event = decode_rpc_event(m);
        return event && event->id == ECONOMY_SNAPSHOT_EVENT;
    };
    if (!client.wait_for([&](const std::vector<Bytes>& got) { return find_message(got, is_snapshot) >= 0; })) {
        return std::nullopt;
    }
    const Bytes body =
        decode_rpc_event(client.messages()[static_cast<size_t>(find_message(client.messages(), is_snapshot))])->body;
    Packet reader{};
    packet_reader_init(&reader, body.data(), static_cast<s64>(body.size()));
    EconomySnapshot snapshot;
    if (!packet_read(&reader, &snapshot)) return std::nullopt;
    EXPECT_EQ(reader.read_pos, reader.capacity) << "bytes after the snapshot";
    return snapshot;
}

}  // namespace tamrik::test
