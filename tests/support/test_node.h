// A raw server node for black-box and in-process tests of node discovery:
// its own ENet host (listening on 127.0.0.1 when asked, so a server can dial
// it), connections it dials or accepts, chosen bytes or typed node messages
// sent on them, and every message received, kept per connection in arrival
// order (whole payloads, type byte included).
//
// The message builders and decoders below write and read the node protocol
// by hand, independently of the server's own code: little-endian, a string
// is an s64 byte count and the bytes, an endpoint a host string and a u16
// port.
//
// A node answers nothing unless told to: answer_with_hello makes it send a
// HELLO on every connection as soon as it is established (as a server
// does), send_heartbeats a HEARTBEAT on every open connection at an
// interval while it is pumped.
//
// Threads: one node is driven from one thread; several nodes (and clients)
// may be pumped in turn by that thread.
#pragma once

#include <enet/enet.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/types.h"

namespace tamrik::test {

using Node_Bytes = std::vector<u8>;

constexpr u8 NODE_TYPE_HELLO = 1;
constexpr u8 NODE_TYPE_MEMBERSHIP = 2;
constexpr u8 NODE_TYPE_HEARTBEAT = 3;
constexpr u8 NODE_TYPE_NODE_RPC = 4;
constexpr u16 NODE_RPC_DEBUG_PING = 1;

constexpr std::chrono::milliseconds node_default_timeout{10000};

struct Node_Entry {
    std::string id;
    std::string host;
    u16 port = 0;

    bool operator==(const Node_Entry&) const = default;
};

struct Node_Hello {
    u16 version = 0;
    Node_Entry node;
};

// ---- builders ----

Node_Bytes node_string_bytes(std::string_view text);
Node_Bytes node_hello_bytes(u16 version, std::string_view id, std::string_view host, u16 port);
// The count written is `count`, whatever the number of entries.
Node_Bytes node_membership_bytes(s64 count, const std::vector<Node_Entry>& entries);
Node_Bytes node_membership_bytes(const std::vector<Node_Entry>& entries);
Node_Bytes node_heartbeat_bytes(std::string_view id);
// NODE_RPC: the u16 id, then the argument bytes.
Node_Bytes node_rpc_bytes(u16 id, const Node_Bytes& arguments = {});
Node_Bytes node_debug_ping_bytes(std::string_view message);

// ---- decoders (nullopt when the payload is not that message, whole) ----

std::optional<Node_Hello> decode_node_hello(const Node_Bytes& message);
std::optional<std::vector<Node_Entry>> decode_node_membership(const Node_Bytes& message);
std::optional<std::string> decode_node_heartbeat(const Node_Bytes& message);

class Test_Node {
public:
    // listen: bound to 127.0.0.1 on a free port others can dial.
    explicit Test_Node(bool listen = false);
    ~Test_Node();
    Test_Node(const Test_Node&) = delete;
    Test_Node& operator=(const Test_Node&) = delete;

    // The bound port (0 when not listening).
    u16 port() const { return port_; }

    void answer_with_hello(std::string id, std::string host, u16 port);
    void send_heartbeats(std::string id, std::chrono::milliseconds interval);
    void stop_heartbeats() { heartbeat_id_.clear(); }

    struct Connection {
        ENetPeer* peer = nullptr;  // while open
        bool incoming = false;
        bool established = false;
        bool open = false;
        std::vector<Node_Bytes> messages;
    };

    // Dials 127.0.0.1:port; the connection's index once established, -1 when
    // it was not established in time.
    int connect(u16 port, std::chrono::milliseconds timeout = node_default_timeout);
    // Starts dialling and returns the connection's index at once (-1 when
    // ENet has no free peer); it counts as established once a service round
    // saw it (for a caller that serves the other side in the same thread).
    int dial(u16 port);
    // Graceful disconnect; true once acknowledged.
    bool disconnect(int connection, std::chrono::milliseconds timeout = node_default_timeout);
    // Starts a graceful disconnect and returns at once (for a caller that
    // serves the other side in the same thread).
    void close(int connection);
    // One reliable message on channel 0 (an empty vector sends an empty payload).
    void send_raw(int connection, const Node_Bytes& bytes);

    void pump(std::chrono::milliseconds duration);
    // Pumps until done() holds (true) or the time-out passes (false).
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = node_default_timeout);

    const std::vector<Connection>& connections() const { return connections_; }
    const Connection& connection(int index) const { return connections_.at(static_cast<size_t>(index)); }
    size_t incoming_count() const;
    void clear_messages(int connection) { connections_.at(static_cast<size_t>(connection)).messages.clear(); }
    // The messages of a connection whose first byte is `type`.
    std::vector<Node_Bytes> messages_of_type(int connection, u8 type) const;

    // One service round without waiting (for callers that interleave it
    // with other work).
    void service(u32 wait_ms = 0);

private:
    void send_on(ENetPeer* peer, const Node_Bytes& bytes);
    void send_heartbeats_if_due();

    ENetHost* host_ = nullptr;
    u16 port_ = 0;
    std::vector<Connection> connections_;
    std::optional<Node_Hello> hello_;
    std::string heartbeat_id_;
    std::chrono::milliseconds heartbeat_interval_{1000};
    std::chrono::steady_clock::time_point last_heartbeat_{};
};

}  // namespace tamrik::test
