#include "tests/support/test_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

namespace tamrik::test {

namespace {

// Up to 32 simultaneous connections, dialled and accepted together.
constexpr size_t NODE_PEER_COUNT = 32;
constexpr size_t NODE_CHANNEL_COUNT = 2;
constexpr u8 NODE_CHANNEL = 0;
constexpr const char* LOOPBACK = "127.0.0.1";

using Clock = std::chrono::steady_clock;

void ensure_enet() {
    // Initialised once per process and never deinitialised; if enet_initialize throws, the static
    // stays uninitialised and the next call tries again.
    static const bool initialised = [] {
        if (enet_initialize() != 0) throw std::runtime_error("enet_initialize failed");
        return true;
    }();
    (void)initialised;
}

template <class T>
void append_value(Node_Bytes& bytes, T value) {
    const size_t at = bytes.size();
    bytes.resize(at + sizeof(T));
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

void append_string(Node_Bytes& bytes, std::string_view text) {
    // s64 length, then the characters with no terminator: "ab" takes 8 + 2 = 10 bytes.
    append_value<s64>(bytes, static_cast<s64>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
}

void append_entry(Node_Bytes& bytes, const Node_Entry& entry) {
    // Same field order that Cursor::entry() reads back.
    append_string(bytes, entry.id);
    append_string(bytes, entry.host);
    append_value<u16>(bytes, entry.port);
}

// A plain cursor over a message; any read past the end fails it.
struct Cursor {
    // Held by reference, so the message must outlive the cursor.
    const Node_Bytes& bytes;
    size_t at = 0;
    bool failed = false;

    template <class T>
    T value() {
        T result{};
        // Once failed, every later read returns a zero value; writing the size check as a
        // subtraction cannot overflow, because `at` never passes the end.
        if (failed || bytes.size() - at < sizeof(T)) {
            failed = true;
            return result;
        }
        std::memcpy(&result, bytes.data() + at, sizeof(T));
        at += sizeof(T);
        return result;
    }

    std::string text() {
        const s64 count = value<s64>();
        // A negative length or one longer than the bytes left fails the cursor instead of
        // allocating.
        if (failed || count < 0 || static_cast<u64>(count) > bytes.size() - at) {
            failed = true;
            return {};
        }
        std::string result(reinterpret_cast<const char*>(bytes.data() + at), static_cast<size_t>(count));
        at += static_cast<size_t>(count);
        return result;
    }

    Node_Entry entry() {
        Node_Entry result;
        result.id = text();
        result.host = text();
        result.port = value<u16>();
        return result;
    }

    // Rejects a message that failed partway or has bytes left over.
    bool whole() const { return !failed && at == bytes.size(); }
};

}  // namespace

// ---- builders ----

Node_Bytes node_string_bytes(std::string_view text) {
    Node_Bytes bytes;
    append_string(bytes, text);
    return bytes;
}

Node_Bytes node_hello_bytes(u16 version, std::string_view id, std::string_view host, u16 port) {
    // Layout: type, u16 version, then id, host and port in the same order as an entry, so
    // decode_node_hello() reads them with entry().
    Node_Bytes bytes{NODE_TYPE_HELLO};
    append_value<u16>(bytes, version);
    append_string(bytes, id);
    append_string(bytes, host);
    append_value<u16>(bytes, port);
    return bytes;
}

Node_Bytes node_membership_bytes(s64 count, const std::vector<Node_Entry>& entries) {
    Node_Bytes bytes{NODE_TYPE_MEMBERSHIP};
    // The count is written separately from the entries, so a test can send a count that does not
    // match them.
    append_value<s64>(bytes, count);
    for (const Node_Entry& entry : entries) append_entry(bytes, entry);
    return bytes;
}

Node_Bytes node_membership_bytes(const std::vector<Node_Entry>& entries) {
    return node_membership_bytes(static_cast<s64>(entries.size()), entries);
}

Node_Bytes node_heartbeat_bytes(std::string_view id) {
    Node_Bytes bytes{NODE_TYPE_HEARTBEAT};
    append_string(bytes, id);
    return bytes;
}

Node_Bytes node_rpc_bytes(u16 id, const Node_Bytes& arguments) {
    Node_Bytes bytes{NODE_TYPE_NODE_RPC};
    append_value<u16>(bytes, id);
    bytes.insert(bytes.end(), arguments.begin(), arguments.end());
    return bytes;
}

Node_Bytes node_debug_ping_bytes(std::string_view message) {
    // The ping argument is a single length-prefixed string.
    return node_rpc_bytes(NODE_RPC_DEBUG_PING, node_string_bytes(message));
}

// ---- decoders ----

std::optional<Node_Hello> decode_node_hello(const Node_Bytes& message) {
    Cursor cursor{message};
    // A failed read gives 0 here, and whole() rejects the message in any case.
    if (cursor.value<u8>() != NODE_TYPE_HELLO) return std::nullopt;
    Node_Hello hello;
    hello.version = cursor.value<u16>();
    hello.node = cursor.entry();
    if (!cursor.whole()) return std::nullopt;
    return hello;
}

std::optional<std::vector<Node_Entry>> decode_node_membership(const Node_Bytes& message) {
    Cursor cursor{message};
    if (cursor.value<u8>() != NODE_TYPE_MEMBERSHIP) return std::nullopt;
    const s64 count = cursor.value<s64>();
    if (cursor.failed || count < 0) return std::nullopt;
    std::vector<Node_Entry> entries;
    // Stops once the cursor fails, so a huge count over a short message does not loop count times.
    for (s64 i = 0; i < count && !cursor.failed; ++i) entries.push_back(cursor.entry());
    if (!cursor.whole()) return std::nullopt;
    return entries;
}

std::optional<std::string> decode_node_heartbeat(const Node_Bytes& message) {
    Cursor cursor{message};
    if (cursor.value<u8>() != NODE_TYPE_HEARTBEAT) return std::nullopt;
    std::string id = cursor.text();
    if (!cursor.whole()) return std::nullopt;
    return id;
}

// ---- the node ----

Test_Node::Test_Node(bool listen) {
    ensure_enet();
    ENetAddress address{};
    // Without listen, the host is created with no address and can only dial out; port_ is left as
    // it was.
    if (listen) {
        enet_address_set_host_ip(&address, LOOPBACK);
        address.port = 0;
    }
    host_ = enet_host_create(listen ? &address : nullptr, NODE_PEER_COUNT, NODE_CHANNEL_COUNT, 0, 0);
    if (host_ == nullptr) throw std::runtime_error("could not create the test node host");
    if (listen) {
        sockaddr_in bound{};
        socklen_t length = sizeof(bound);
        // Reads back the port the system chose for port 0.
        if (getsockname(host_->socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            // The destructor does not run when a constructor throws, so the host is destroyed
            // here.
            enet_host_destroy(host_);
            throw std::runtime_error("could not read the test node port");
        }
        port_ = ntohs(bound.sin_port);
    }
}

Test_Node::~Test_Node() {
    for (Connection& connection : connections_) {
        if (connection.open && connection.peer != nullptr) enet_peer_reset(connection.peer);
    }
    enet_host_destroy(host_);
}

void Test_Node::answer_with_hello(std::string id, std::string host, u16 port) {
    // The version is always 1; service() sends this hello on each connection as it is established.
    hello_ = Node_Hello{1, Node_Entry{std::move(id), std::move(host), port}};
}

void Test_Node::send_heartbeats(std::string id, std::chrono::milliseconds interval) {
    heartbeat_id_ = std::move(id);
    heartbeat_interval_ = interval;
    // Starts the interval now, so the first heartbeat goes out one interval later; an empty id
    // leaves heartbeats off.
    last_heartbeat_ = Clock::now();
}

int Test_Node::dial(u16 port) {
    ENetAddress address{};
    enet_address_set_host_ip(&address, LOOPBACK);
    address.port = port;
    ENetPeer* peer = enet_host_connect(host_, &address, NODE_CHANNEL_COUNT, 0);
    if (peer == nullptr) return -1;
    const int index = static_cast<int>(connections_.size());
    // Recorded before the connection is made, as an outgoing entry that service() marks
    // established on CONNECT.
    connections_.push_back(Connection{peer, false, false, true, {}});
    // index + 1, so a zero tag means the peer has no entry.
    peer->data = reinterpret_cast<void*>(static_cast<intptr_t>(index + 1));
    // Flushed so the connect request leaves now; dial() itself does not wait.
    enet_host_flush(host_);
    return index;
}

int Test_Node::connect(u16 port, std::chrono::milliseconds timeout) {
    const int index = dial(port);
    if (index < 0) return -1;
    ENetPeer* peer = connections_[static_cast<size_t>(index)].peer;
    const bool established = wait_for([&] { return connections_[static_cast<size_t>(index)].established; }, timeout);
    if (!established) {
        Connection& connection = connections_[static_cast<size_t>(index)];
        if (connection.open) {
            // The tag is cleared before the reset so that a new connection in this peer slot is
            // not routed to the failed entry.
            peer->data = nullptr;
            enet_peer_reset(peer);
        }
        // The entry stays in the list with a null peer, so the indices of the other connections do
        // not change.
        connection.open = false;
        connection.peer = nullptr;
        return -1;
    }
    // Acknowledge the server's verify at once (see Test_Client::connect).
    enet_host_flush(host_);
    return index;
}

bool Test_Node::disconnect(int index, std::chrono::milliseconds timeout) {
    Connection& connection = connections_.at(static_cast<size_t>(index));
    if (!connection.open || connection.peer == nullptr) return false;
    enet_peer_disconnect(connection.peer, 0);
    // Returns once service() sees the DISCONNECT event; on timeout it returns false without
    // resetting the peer.
    return wait_for([&] { return !connections_[static_cast<size_t>(index)].open; }, timeout);
}

void Test_Node::close(int index) {
    Connection& connection = connections_.at(static_cast<size_t>(index));
    if (!connection.open || connection.peer == nullptr) return;
    // Requests the disconnect and flushes it without waiting for the answer.
    enet_peer_disconnect(connection.peer, 0);
    enet_host_flush(host_);
}

void Test_Node::send_raw(int index, const Node_Bytes& bytes) {
    const Connection& connection = connections_.at(static_cast<size_t>(index));
    // A dialled connection counts only after its CONNECT event has been seen.
    if (!connection.open || !connection.established) throw std::runtime_error("send on a closed node connection");
    send_on(connection.peer, bytes);
}

void Test_Node::send_on(ENetPeer* peer, const Node_Bytes& bytes) {
    ENetPacket* packet =
        enet_packet_create(bytes.empty() ? nullptr : bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    if (enet_peer_send(peer, NODE_CHANNEL, packet) != 0) {
        enet_packet_destroy(packet);
        throw std::runtime_error("enet_peer_send refused the node message");
    }
    // Flushed at once so a message is out before the caller goes on.
    enet_host_flush(host_);
}

void Test_Node::send_heartbeats_if_due() {
    // Checked only from service(), so heartbeats go out only while the node is pumped.
    if (heartbeat_id_.empty() || Clock::now() - last_heartbeat_ < heartbeat_interval_) return;
    last_heartbeat_ = Clock::now();
    // Built once and sent to every open, established connection.
    const Node_Bytes bytes = node_heartbeat_bytes(heartbeat_id_);
    for (const Connection& connection : connections_) {
        if (connection.open && connection.established) send_on(connection.peer, bytes);
    }
}

void Test_Node::service(u32 wait_ms) {
    ENetEvent event;
    int result = enet_host_service(host_, &event, wait_ms);
    while (result > 0) {
        // Read before the switch, while the peer's data still holds its tag.
        const intptr_t tag = reinterpret_cast<intptr_t>(event.peer->data);
        switch (event.type) {
            case ENET_EVENT_TYPE_CONNECT: {
                size_t index = 0;
                // A peer with no tag is one that connected to this node; it gets a new entry and a
                // tag.
                if (tag == 0) {
                    index = connections_.size();
                    connections_.push_back(Connection{event.peer, true, false, true, {}});
                    event.peer->data = reinterpret_cast<void*>(static_cast<intptr_t>(index + 1));
                } else {
                    index = static_cast<size_t>(tag - 1);
                }
                connections_[index].established = true;
                // The hello goes out on dialled and accepted connections alike.
                if (hello_) {
                    send_on(event.peer,
                            node_hello_bytes(hello_->version, hello_->node.id, hello_->node.host, hello_->node.port));
                }
                break;
            }
            case ENET_EVENT_TYPE_DISCONNECT:
                // The entry is kept closed with a null peer so indices stay valid; an untagged
                // peer has no entry to update.
                if (tag != 0) {
                    Connection& connection = connections_[static_cast<size_t>(tag - 1)];
                    connection.open = false;
                    connection.peer = nullptr;
                }
                // Cleared so that ENet reusing this peer slot starts with no tag.
                event.peer->data = nullptr;
                break;
            case ENET_EVENT_TYPE_RECEIVE:
                // Messages from a peer without an entry are thrown away, but the packet is still
                // destroyed.
                if (tag != 0) {
                    connections_[static_cast<size_t>(tag - 1)].messages.emplace_back(
                        event.packet->data, event.packet->data + event.packet->dataLength);
                }
                enet_packet_destroy(event.packet);
                break;
            default: break;
        }
        result = enet_host_check_events(host_, &event);
    }
    send_heartbeats_if_due();
}

void Test_Node::pump(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    // do-while, so even a zero duration services the host once.
    do {
        service(5);
    } while (Clock::now() < deadline);
}

bool Test_Node::wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Checked before servicing, so a condition already true returns without waiting.
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        service(5);
    }
    return true;
}

size_t Test_Node::incoming_count() const {
    size_t count = 0;
    // Entries are never removed, so accepted connections that have since closed still count.
    for (const Connection& connection : connections_) count += connection.incoming ? 1 : 0;
    return count;
}

std::vector<Node_Bytes> Test_Node::messages_of_type(int index, u8 type) const {
    std::vector<Node_Bytes> found;
    for (const Node_Bytes& message : connection(index).messages) {
        // Matches on the first byte and skips empty messages; the result holds copies.
        if (!message.empty() && message[0] == type) found.push_back(message);
    }
    return found;
}

}  // namespace tamrik::test
