// A small game client for black-box tests: one ENet connection to a real
// server, raw or typed requests, and every message the server sends, kept in
// arrival order.
//
// Each Test_Client owns its own ENet client host (one peer, two channels),
// bound to a loopback source address: by default one of its own
// (next_loopback_source), as players come from hosts of their own, so the
// limits the server keeps per source address meet each client alone; a test
// that needs clients behind one address names that address. Messages are
// collected while the client is pumped (pump, wait_for,
// connect, disconnect); `messages()` holds the payload of each, whole (type
// byte included). Decoders turn payloads into typed values through the
// generated record readers.
//
// Threads: one client is driven from one thread. Several clients may live
// in one thread (pump each in turn).
#pragma once

#include <enet/enet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/math.h"
#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik::test {

using Bytes = std::vector<u8>;

constexpr std::chrono::milliseconds client_default_timeout{10000};

// A loopback address no other client of this process had: 127.1.1.1,
// 127.1.1.2, ... (127.0.x.x stays free for the addresses tests name, the
// attackers' among them).
std::string next_loopback_source();

class Test_Client {
public:
    // source_host: the dotted loopback address the client sends from; empty
    // for one of its own.
    explicit Test_Client(std::string_view source_host = {});
    ~Test_Client();
    Test_Client(const Test_Client&) = delete;
    Test_Client& operator=(const Test_Client&) = delete;

    // Connects to 127.0.0.1:port; true once the connection is established.
    bool connect(u16 port, std::chrono::milliseconds timeout = client_default_timeout);
    // Graceful disconnect; true once the server acknowledged it.
    bool disconnect(std::chrono::milliseconds timeout = client_default_timeout);
    bool connected() const { return peer_ != nullptr && connected_; }

    // Sends the bytes as one reliable message (an empty vector sends an
    // empty payload).
    void send_raw(const Bytes& bytes, u8 channel = 0);
    // LOGIN_REQUEST with the name.
    void send_login(std::string_view username);
    // RPC: the u16 id, then the argument bytes.
    void send_rpc(u16 id, const Bytes& arguments = {});

    // Services the host for about the given time, collecting messages.
    void pump(std::chrono::milliseconds duration);
    // Pumps until the test holds for the messages received so far (true),
    // or the time-out passes (false).
    bool wait_for(const std::function<bool(const std::vector<Bytes>&)>& done,
                  std::chrono::milliseconds timeout = client_default_timeout);
    // Pumps until at least count messages have arrived.
    bool wait_for_count(size_t count, std::chrono::milliseconds timeout = client_default_timeout);

    // Messages of this PACKET_TYPE are not kept from now on (the 10 Hz
    // DEBUG_GROUP_STATS broadcast, for tests that look at replies).
    void drop_type(u8 type) { dropped_types_.push_back(type); }
    // Chunk contents are not kept from now on: replication of anything but
    // players, and CHUNK_READY events (a login starts its home chunk).
    void drop_chunk_contents() { drop_chunk_contents_ = true; }
    // RPC events with this id are not kept from now on (the camera event the
    // starter state sends whenever the new player's home chunk is ready).
    void drop_rpc_event(u16 id) { dropped_events_.push_back(id); }

    const std::vector<Bytes>& messages() const { return messages_; }
    void clear_messages() { messages_.clear(); }

private:
    // One service call waiting at most wait_ms.
    void service(u32 wait_ms);
    bool keep(const u8* data, size_t count) const;

    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
    bool connected_ = false;
    std::vector<Bytes> messages_;
    std::vector<u8> dropped_types_;
    bool drop_chunk_contents_ = false;
    std::vector<u16> dropped_events_;
};

// ---- request builders ----

Bytes login_request_bytes(std::string_view username);

// ---- decoders (nullopt when the payload is not that message) ----

struct Login_Reply {
    u8 result = 0;
    u64 player_id = 0;  // OK only
    vec2 camera{};      // OK only
};
std::optional<Login_Reply> decode_login_reply(const Bytes& message);
// Sends LOGIN_REQUEST with the name on a cleared message list and waits for
// the reply (a test failure when none comes), then keeps pumping for `settle`
// so answers sent right after the reply are there too. The decoded reply, or
// a reply with result 0 when none came.
Login_Reply await_login(Test_Client& client, std::string_view name,
                   std::chrono::milliseconds settle = std::chrono::milliseconds(0));

// RPC_EVENT id and body (after the three header bytes).
struct Rpc_Event {
    u16 id = 0;
    Bytes body;
};
std::optional<Rpc_Event> decode_rpc_event(const Bytes& message);

// A REPLICATION UPSERT PLAYER message, read with the Player record reader.
std::optional<Player> decode_player_upsert(const Bytes& message);

// Index of the first message for which the test holds, or -1.
long find_message(const std::vector<Bytes>& messages, const std::function<bool(const Bytes&)>& test);

}  // namespace tamrik::test
