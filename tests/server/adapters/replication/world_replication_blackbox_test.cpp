// Chunk snapshots against the real server: a burst of subscriptions to one
// chunk while its snapshot is pending is served once.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/server/network_blackbox_support.h"
#include "tests/support/test_client.h"

namespace tamrik {
namespace {

using Bytes = std::vector<u8>;
using test::Test_Client;

constexpr u8 GROUP_STATS_TYPE = 6;
constexpr u8 RPC_EVENT_TYPE = 10;
constexpr u8 RPC_REQUEST_TYPE = 9;
constexpr u8 CHUNK_READY_EVENT = 4;
constexpr u16 SUBSCRIBE_CHUNK_REQUEST = 36;
constexpr int SUBSCRIPTION_BURST = 1000;
// How long the server may take to handle the whole burst on a loaded
// machine under the sanitizers.
constexpr int BURST_TAKEN_SECONDS = 60;
// The server's answer to an RPC request cut before its id.
const Bytes CUT_REQUEST_ERROR{1, 1, RPC_REQUEST_TYPE};
// A chunk far from every home chunk, so it is generated for this request.
constexpr s64 FAR_CHUNK_X = 40;
constexpr s64 FAR_CHUNK_Y = -40;

Bytes subscribe_chunk(s64 x, s64 y) {
    Bytes request{RPC_REQUEST_TYPE, static_cast<u8>(SUBSCRIBE_CHUNK_REQUEST & 0xFF),
                  static_cast<u8>(SUBSCRIBE_CHUNK_REQUEST >> 8)};
    request.resize(request.size() + 2 * sizeof(s64));
    std::memcpy(request.data() + 3, &x, sizeof x);
    std::memcpy(request.data() + 3 + sizeof x, &y, sizeof y);
    return request;
}

bool is_chunk_ready_of(const Bytes& m, s64 x, s64 y) {
    if (m.size() < 3 + 2 * sizeof(s64) || m[0] != RPC_EVENT_TYPE || m[1] != CHUNK_READY_EVENT || m[2] != 0) return false;
    s64 kx = 0, ky = 0;
    std::memcpy(&kx, m.data() + 3, sizeof kx);
    std::memcpy(&ky, m.data() + 3 + sizeof kx, sizeof ky);
    return kx == x && ky == y;
}

long count_chunk_ready(const std::vector<Bytes>& got, s64 x, s64 y) {
    long n = 0;
    for (const Bytes& m : got) n += is_chunk_ready_of(m, x, y) ? 1 : 0;
    return n;
}

bool logged_in(Test_Client& client, const std::string& name) {
    client.send_login(name);
    const auto is_reply = [](const Bytes& m) { return test::decode_login_reply(m).has_value(); };
    if (!client.wait_for([&](const std::vector<Bytes>& got) { return test::find_message(got, is_reply) >= 0; })) {
        return false;
    }
    const long at = test::find_message(client.messages(), is_reply);
    return test::decode_login_reply(client.messages()[static_cast<size_t>(at)])->result == 1;
}

// Pumps the client for a while, draining the server's output meanwhile.
void pump_draining(Test_Client& client, test::Running_Server& server, std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
        client.pump(std::chrono::milliseconds(50));
        server.process().read_available_output();
    }
}

TEST(WorldReplicationBlackbox, SubscriptionBurstGivesOneSnapshotAndOneChunkReady) {
    test::Running_Server server;
    Test_Client client;
    client.drop_type(GROUP_STATS_TYPE);
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(logged_in(client, "burst"));

    // The home chunk first, so that only the far chunk is generated below.
    ASSERT_TRUE(client.wait_for([](const std::vector<Bytes>& got) {
        for (const Bytes& m : got) {
            if (m.size() >= 3 && m[0] == RPC_EVENT_TYPE && m[1] == CHUNK_READY_EVENT && m[2] == 0) return true;
        }
        return false;
    }, std::chrono::seconds(20)));
    client.clear_messages();

    // The far chunk's stored-row read waits behind a lock held here, so the
    // whole burst reaches the server while the chunk's snapshot is pending.
    PGconn* holder = PQconnectdb(server.url().c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
    PGresult* locked = PQexec(holder, "BEGIN; LOCK TABLE blocks IN ACCESS EXCLUSIVE MODE");
    ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQresultErrorMessage(locked);
    PQclear(locked);
    for (int sent = 0; sent < SUBSCRIPTION_BURST; ++sent) client.send_raw(subscribe_chunk(FAR_CHUNK_X, FAR_CHUNK_Y));
    // A cut request after the burst: its error answer means the server has
    // taken every request before it (one peer's requests are handled in
    // order), however slow the machine.
    client.send_raw({RPC_REQUEST_TYPE});
    const auto burst_taken = [](const std::vector<Bytes>& got) {
        return std::find(got.begin(), got.end(), CUT_REQUEST_ERROR) != got.end();
    };
    const auto burst_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(BURST_TAKEN_SECONDS);
    while (!burst_taken(client.messages()) && std::chrono::steady_clock::now() < burst_deadline) {
        pump_draining(client, server, std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(burst_taken(client.messages())) << "the burst was not taken";
    EXPECT_EQ(count_chunk_ready(client.messages(), FAR_CHUNK_X, FAR_CHUNK_Y), 0) << "the read should still wait";
    PQclear(PQexec(holder, "COMMIT"));
    PQfinish(holder);
    ASSERT_TRUE(client.wait_for(
        [](const std::vector<Bytes>& got) { return count_chunk_ready(got, FAR_CHUNK_X, FAR_CHUNK_Y) >= 1; },
        std::chrono::seconds(20)));
    // Late duplicates would arrive within a few frames.
    pump_draining(client, server, std::chrono::milliseconds(1000));
    EXPECT_EQ(count_chunk_ready(client.messages(), FAR_CHUNK_X, FAR_CHUNK_Y), 1);

    // Once served, asking again is a new snapshot.
    client.clear_messages();
    client.send_raw(subscribe_chunk(FAR_CHUNK_X, FAR_CHUNK_Y));
    ASSERT_TRUE(client.wait_for(
        [](const std::vector<Bytes>& got) { return count_chunk_ready(got, FAR_CHUNK_X, FAR_CHUNK_Y) >= 1; }));
    pump_draining(client, server, std::chrono::milliseconds(300));
    EXPECT_EQ(count_chunk_ready(client.messages(), FAR_CHUNK_X, FAR_CHUNK_Y), 1);
    // The snapshot's contents come before its acknowledgement.
    ASSERT_FALSE(client.messages().empty());
    EXPECT_EQ(client.messages().front()[0], static_cast<u8>(4)) << "a REPLICATION message first";

    client.disconnect();
    test::stop_cleanly(server, "subscription burst");
}

}  // namespace
}  // namespace tamrik
