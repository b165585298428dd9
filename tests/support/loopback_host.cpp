/*
 * Runs a real ENet server host on a loopback port the system picks and installs it as the global
 * `server_host`, so the server's own send code can be driven in process against raw ENet client
 * hosts. open() saves the previous `server_host` and close() restores it, so the two must pair,
 * and close() runs again in the destructor. Each pump services the server host first, handing its
 * events to the handler, and then drains every client host into that client's state. connect()
 * works out which server-side peer belongs to a new client by comparing connected slots against
 * the (peer, connectID) pairs already handed out. settle() sends a one-byte marker to every client
 * and pumps until each has seen it.
 */
#include "tests/support/loopback_host.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/protocol/packet.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/peer_limits.h"
#include "server/runtime.h"
#include "server/runtime_state.h"

namespace tamrik::test {

namespace {

constexpr const char* LOOPBACK_ADDRESS = "127.0.0.1";
// A client host holds its one connection to the server host.
constexpr size_t CLIENT_PEER_COUNT = 1;
// How long one pump waits on the server host before it turns to the clients.
constexpr enet_uint32 SERVER_SERVICE_WAIT_MS = 1;

// Default server handler: destroys the packet of a receive event so nothing is left unfreed, and
// ignores every other event.
void drop_received_packet(ENetEvent& event) {
    if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
}

}  // namespace

LoopbackHost::~LoopbackHost() { close(); }

bool LoopbackHost::open(size_t peer_count, ServerEventHandler on_server_event) {
    // Closing first tears down an earlier host and restores its saved `server_host`, so a second
    // open() does not save this object's own host as the one to restore.
    close();
    // enet_started_ stays false on failure, so close() will not deinitialize a library this call
    // never started.
    if (enet_initialize() != 0) return false;
    enet_started_ = true;
    ENetAddress address{};
    enet_address_set_host(&address, LOOPBACK_ADDRESS);
    // Port 0 lets the system choose; start_client() reads the chosen port back from
    // host_->address.port.
    address.port = 0;
    host_ = enet_host_create(&address, peer_count, SERVER_HOST_CHANNEL_COUNT, 0, 0);
    if (host_ == nullptr) return false;
    // An empty handler is replaced by drop_received_packet, so received packets are always
    // destroyed.
    on_server_event_ = on_server_event ? std::move(on_server_event) : ServerEventHandler{drop_received_packet};
    saved_server_host_ = server_host;
    server_host = host_;
    return true;
}

void LoopbackHost::close() {
    drop_clients();
    // These peers belong to the host destroyed below, so their pairs would mean nothing to a later
    // host.
    known_connections_.clear();
    if (host_ != nullptr) {
        // No disconnect event will come for its connections.
        peer_limits_forget_host(host_);
        enet_host_destroy(host_);
        host_ = nullptr;
        server_host = saved_server_host_;
        saved_server_host_ = nullptr;
    }
    // Deinitializes only when open() succeeded in initializing, matching each enet_initialize with
    // one enet_deinitialize.
    if (enet_started_) {
        enet_deinitialize();
        enet_started_ = false;
    }
}

LoopbackClient& LoopbackHost::start_client(const char* from) {
    // Clients are held through unique_ptr, so the returned reference stays valid as the vector
    // grows.
    clients_.push_back(std::make_unique<LoopbackClient>());
    LoopbackClient& client = *clients_.back();
    ENetAddress bind{};
    // With no source address, the client host is created unbound below and the system picks its
    // address and port.
    if (from != nullptr) enet_address_set_host(&bind, from);
    client.host =
        enet_host_create(from != nullptr ? &bind : nullptr, CLIENT_PEER_COUNT, SERVER_HOST_CHANNEL_COUNT, 0, 0);
    // The client is kept even without a host: pump_once() and drop_clients() skip a null host, and
    // connect() returns it unconnected.
    if (client.host == nullptr) {
        ADD_FAILURE() << "no client host";
        return client;
    }
    ENetAddress address{};
    enet_address_set_host(&address, LOOPBACK_ADDRESS);
    address.port = host_->address.port;
    if (enet_host_connect(client.host, &address, SERVER_HOST_CHANNEL_COUNT, 0) == nullptr) {
        ADD_FAILURE() << "the client host could not start a connection";
    }
    return client;
}

LoopbackClient& LoopbackHost::connect(Clock::duration timeout, const char* from) {
    LoopbackClient& client = start_client(from);
    if (client.host == nullptr) return client;
    const bool connected = pump_until(
        [&] {
            // Searched again after every pump, since the server side may see the connection before
            // or after the client does.
            client.server_side = unknown_connected_peer();
            return client.connected && client.server_side != nullptr;
        },
        timeout);
    EXPECT_TRUE(connected) << "the client did not connect to the loopback host";
    if (client.server_side != nullptr) {
        // Recorded even when the wait timed out, as long as a peer was found, so no later
        // connect() claims this peer.
        known_connections_.emplace_back(client.server_side, client.server_side->connectID);
    }
    return client;
}

bool LoopbackHost::pump_until(const std::function<bool()>& done, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    // The predicate is checked before the deadline, so a condition that already holds returns true
    // without pumping.
    while (!done()) {
        if (Clock::now() > deadline) return false;
        pump_once();
    }
    return true;
}

void LoopbackHost::pump_for(Clock::duration duration) {
    const auto until = Clock::now() + duration;
    while (Clock::now() <= until) pump_once();
}

bool LoopbackHost::settle(Clock::duration timeout) {
    Packet marker{};
    packet_write(&marker, LOOPBACK_SETTLE_MARKER);
    for (auto& client : clients_) {
        // Cleared before sending, so a marker left from an earlier settle cannot end this one.
        client->settled = false;
        // Stops at the first client the marker cannot be sent to, returning false without pumping.
        if (!server_send_packet(client->server_side, &marker, SERVER_SEND_CHANNEL)) return false;
    }
    return pump_until(
        [&] {
            // With no clients, all_of is true and settle returns at once.
            return std::all_of(clients_.begin(), clients_.end(), [](const auto& client) { return client->settled; });
        },
        timeout);
}

void LoopbackHost::drop_clients() {
    for (auto& client : clients_) {
        if (client->host != nullptr) enet_host_destroy(client->host);
    }
    // known_connections_ is kept on purpose, so the server-side peers of dropped clients are not
    // handed out again.
    clients_.clear();
}

void LoopbackHost::pump_once() {
    ENetEvent event;
    while (enet_host_service(host_, &event, SERVER_SERVICE_WAIT_MS) > 0) on_server_event_(event);
    for (auto& client : clients_) {
        if (client->host == nullptr) continue;
        // Clients are polled with zero wait, so one pump costs about the server's wait.
        while (enet_host_service(client->host, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) client->connected = true;
            if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                client->connected = false;
                client->disconnect_data = event.data;
            }
            if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
            // Copied before the packet is destroyed on the next line.
            Bytes payload(event.packet->data, event.packet->data + event.packet->dataLength);
            enet_packet_destroy(event.packet);
            // Only a payload of exactly the marker byte is swallowed; a longer payload that starts
            // with it is kept in received.
            if (payload.size() == 1 && payload[0] == LOOPBACK_SETTLE_MARKER) {
                client->settled = true;
            } else {
                client->received.push_back(std::move(payload));
            }
        }
    }
}

// One connection is made at a time, so at most one connected peer is new.
ENetPeer* LoopbackHost::unknown_connected_peer() const {
    // Walks slots from the highest down; `slot-- > 0` also visits slot 0 and stops without
    // wrapping.
    for (size_t slot = host_->peerCount; slot-- > 0;) {
        ENetPeer* peer = &host_->peers[slot];
        if (peer->state != ENET_PEER_STATE_CONNECTED) continue;
        // The pair includes connectID because a slot freed by an earlier connection can serve a
        // new one with a new connectID.
        const std::pair<ENetPeer*, u32> connection{peer, peer->connectID};
        if (std::find(known_connections_.begin(), known_connections_.end(), connection) == known_connections_.end()) {
            return peer;
        }
    }
    return nullptr;
}

}  // namespace tamrik::test
