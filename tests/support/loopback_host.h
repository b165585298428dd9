// A server host on a free loopback port, installed as `server_host`, and raw
// ENet client hosts connected to it, for tests that drive the server's
// network code in process and look at what reaches the clients.
//
//     test::LoopbackHost loopback;
//     ASSERT_TRUE(loopback.open(8));
//     test::LoopbackClient& client = loopback.connect(std::chrono::seconds(2));
//     ... send to client.server_side ...
//     ASSERT_TRUE(loopback.settle(std::chrono::seconds(5)));
//     EXPECT_EQ(client.received.size(), 1u);
//
// Pumping services the server host (every event goes to the server-event
// handler given to open(): by default a received packet is dropped) and then
// every client host; a client keeps each payload it receives, whole, in
// arrival order, except the settle marker.
//
// Ownership: the LoopbackHost owns the server host and every client host.
// open() saves `server_host` and installs its own; close() (or the
// destructor) destroys the clients and the host and puts the saved one back.
// A LoopbackClient reference stays valid until close() or drop_clients();
// a server-side peer pointer until close().
//
// Threads: one test thread; nothing here locks.
#pragma once

#include <enet/enet.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/types.h"

namespace tamrik::test {

using Bytes = std::vector<u8>;

// Ends every settle; no sender of the server writes this type byte.
constexpr u8 LOOPBACK_SETTLE_MARKER = 0xEE;

struct LoopbackClient {
    ENetHost* host = nullptr;
    // This connection's peer on the server host; null until connected.
    ENetPeer* server_side = nullptr;
    bool connected = false;
    // The data of the last disconnect event the client heard.
    u32 disconnect_data = 0;
    std::vector<Bytes> received;
    bool settled = false;
};

class LoopbackHost {
public:
    using Clock = std::chrono::steady_clock;
    using ServerEventHandler = std::function<void(ENetEvent&)>;

    LoopbackHost() = default;
    ~LoopbackHost();
    LoopbackHost(const LoopbackHost&) = delete;
    LoopbackHost& operator=(const LoopbackHost&) = delete;

    // Starts ENet and a host with peer_count slots on 127.0.0.1, port chosen
    // by the system; false when either fails. on_server_event sees every
    // event of the server host (and must destroy a received packet).
    bool open(size_t peer_count, ServerEventHandler on_server_event = {});
    void close();

    ENetHost* host() const { return host_; }

    // A new client, connected: pumps until the client has heard of its
    // connection and the server host has a connected peer not handed out
    // before, or until timeout (a test failure; server_side may then be null).
    // `from` is the loopback address the client host is bound to (127.0.0.2,
    // 127.0.1.x, ...); null for 127.0.0.1.
    LoopbackClient& connect(Clock::duration timeout, const char* from = nullptr);
    // A new client whose connection is started, not waited for (one the
    // server may refuse); server_side stays null. Should the server keep
    // it, a later connect() may take its peer for its own: a test lets such
    // a connection end first.
    LoopbackClient& start_client(const char* from = nullptr);

    // Pumps the server and every client until done holds (true) or timeout
    // passes (false).
    bool pump_until(const std::function<bool()>& done, Clock::duration timeout);
    // Pumps for the whole of duration, so stragglers arrive.
    void pump_for(Clock::duration duration);
    // Everything sent so far has arrived: a marker goes to every client
    // behind it on the server's reliable send channel. False when a marker
    // cannot be sent or timeout passes first.
    bool settle(Clock::duration timeout);

    size_t client_count() const { return clients_.size(); }
    LoopbackClient& client(size_t index) { return *clients_.at(index); }
    // Destroys every client host and forgets the clients; their server-side
    // connections stay known, so a later connect() still finds its own.
    void drop_clients();

private:
    void pump_once();
    ENetPeer* unknown_connected_peer() const;

    ENetHost* host_ = nullptr;
    ENetHost* saved_server_host_ = nullptr;
    bool enet_started_ = false;
    ServerEventHandler on_server_event_;
    std::vector<std::unique_ptr<LoopbackClient>> clients_;
    // Every server-side connection handed out (its peer and connectID, as a
    // slot serves many connections), also of clients dropped since.
    std::vector<std::pair<ENetPeer*, u32>> known_connections_;
};

}  // namespace tamrik::test
