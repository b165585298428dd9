// Node discovery: the servers of one cluster find each other and keep in
// touch. A node with an advertised endpoint opens a second ENet host (the
// node host) on the advertised port, dials its seeds, introduces itself with
// a HELLO, learns the other members from the MEMBERSHIP lists its peers send
// back, dials every member it does not know yet, sends a HEARTBEAT every
// second, marks a node silent for ten seconds stale and redials lost nodes
// every two seconds. Nodes can call each other's node RPCs over the same
// connections. No game state travels. A server without an advertised
// endpoint stays a single node and opens nothing.
//
// Trust: the node port has no authentication; a node is taken at its word
// and the port belongs on a private network. What a peer sends counts only
// once this server accepted a HELLO on that connection: MEMBERSHIP,
// HEARTBEAT and NODE_RPC from any other connection are dropped. HELLO ids
// must be valid node ids with a non-empty host, and the node table holds at
// most NODE_TABLE_CAPACITY records, so a stranger can neither make this
// server dial hosts of its choosing nor grow its memory.
//
// Connections: a record has at most one connection of its own at a time (an
// attempt pending or a connection open, in `peer`); it is dialled again at
// the first reconnect cycle after that connection ends. Host names are
// looked up off the main thread (node_resolver.h); the answer is dialled by
// the next reconnect cycle. Dotted addresses need no lookup.
//
// Ownership and lifetime: one process-wide NodeDiscoveryState, reset by
// server_nodes_start (init) and closed by server_nodes_shutdown (the first
// step of shutdown). Records of the node table never move and are never
// removed while the state lives, so a ServerNode pointer (an ENet peer's
// user data, the context's network_node) stays valid until the next
// server_nodes_start. Strings handed in are copied.
//
// Threads: main thread only, without locks: start-up, the receive phase of
// each frame, shutdown. The node host is served only by server_nodes_update.
#pragma once

#include <enet/enet.h>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/packet.h"
#include "engine/types.h"
#include "game/protocol/client_protocol.h"
#include "game/server_config.h"
#include "server/adapters/nodes/node_packets.h"

namespace tamrik {

// The node host: room for this many connections, this many channels; every
// message goes reliable on channel 0. Outgoing connections ask for the same
// channels and carry this connect data.
constexpr size_t NODE_HOST_PEER_COUNT = 64;
constexpr size_t NODE_HOST_CHANNEL_COUNT = 2;
constexpr u8 NODE_SEND_CHANNEL = 0;
constexpr u32 NODE_CONNECT_DATA = 0;
constexpr u32 NODE_DISCONNECT_REASON = 0;

constexpr f64 NODE_HEARTBEAT_INTERVAL_SECONDS = 1.0;
constexpr f64 NODE_STALE_AFTER_SECONDS = 10.0;
// Also the shortest time between two connection attempts to one node.
constexpr f64 NODE_RECONNECT_INTERVAL_SECONDS = 2.0;

// Records of the node table, this node excluded.
constexpr s64 NODE_TABLE_CAPACITY = 256;

// How a node is named in log lines when its id is not known.
constexpr std::string_view NODE_UNKNOWN_ID_TEXT = "<unknown>";

// Where the lookup of a record's advertised host stands.
enum class NODE_LOOKUP : u8 {
    NONE = 0,     // none asked, or its answer used
    PENDING = 1,  // asked, not answered yet
    ANSWERED = 2, // answered; the next connection attempt uses the answer
};

// One known node.
struct ServerNode {
    std::string id;              // empty while only its endpoint is known
    Cluster_Endpoint advertise;  // where to dial it; never changed once the record exists
    ENetPeer* peer = nullptr;    // its connection (open or being attempted), or null
    bool connected = false;      // a HELLO was accepted and that connection has not ended
    bool stale = false;          // silent for 10 s or more, or its connection ended
    f64 last_seen = 0.0;         // of the last HELLO, HEARTBEAT or MEMBERSHIP; 0 = never
    f64 last_connect_attempt = 0.0;
    NODE_LOOKUP lookup = NODE_LOOKUP::NONE;
    bool lookup_ok = false;
    u32 lookup_address = 0;      // IPv4, network byte order, when lookup_ok
};

struct NodeDiscoveryState {
    bool enabled = false;  // the configured advertise host is not empty
    NodeInfo self;
    std::vector<Cluster_Endpoint> seeds;
    // The node table: the first node_count records, in the order learnt.
    std::array<ServerNode, NODE_TABLE_CAPACITY> nodes{};
    s64 node_count = 0;
    ENetHost* host = nullptr;
    f64 last_heartbeat_at = 0.0;
    f64 last_reconnect_at = 0.0;
    s64 debug_ping_count = 0;
    // Per peer slot of the host: a HELLO was accepted on its current
    // connection. Cleared when a connection of the slot begins or ends.
    std::array<bool, NODE_HOST_PEER_COUNT> hello_accepted{};
};

NodeDiscoveryState& node_discovery_state();
// The records in use, in table order.
std::span<ServerNode> server_node_table();

// The time of the cycles and of last_seen; seconds_since_init unless a test
// replaces it (main thread, while nothing runs).
using Node_Clock_Proc = f64 (*)();
extern Node_Clock_Proc node_discovery_clock;

// ---- lifecycle ----

// False when the node host cannot be bound (start-up stops). Called once per
// process or after server_nodes_shutdown.
bool server_nodes_start(const Server_Config& config);
// Serves the node host without waiting, then the heartbeat, stale and
// reconnect cycles. Nothing while the host is closed.
void server_nodes_update();
// Drops every connection at once and closes the host; nothing while the host
// is closed.
void server_nodes_shutdown();

// ---- the node table ----

// True when the node at the endpoint is connected, a connection of its own
// is pending or open, or an attempt (a dial, or the lookup of its host) was
// started.
bool server_node_connect_endpoint(const Cluster_Endpoint& endpoint, f64 now);
// The node with that id, else the one at that endpoint (which takes the id
// when it has none), else a new record. Null only when a new record is
// needed and the table is full.
ServerNode* server_node_get_or_add(std::string_view id, const Cluster_Endpoint& endpoint);
ServerNode* server_node_find_by_id(std::string_view id);
ServerNode* server_node_find_by_endpoint(const Cluster_Endpoint& endpoint);
ServerNode* server_node_find_by_peer(const ENetPeer* peer);
bool server_node_is_self_endpoint(const Cluster_Endpoint& endpoint);
// Same port and the same host bytes (no case folding, no lookup).
bool cluster_endpoint_equals(const Cluster_Endpoint& a, const Cluster_Endpoint& b);
// This node (when it has an id), then every node with an id and a host that
// is not stale, in table order.
std::vector<NodeInfo> server_node_collect_membership();
void server_node_merge_membership(std::span<const NodeInfo> members);

// ---- messages ----

void server_node_process_event(ENetEvent& event);
// The node whose HELLO was accepted on this connection and which is still
// connected, else null.
ServerNode* server_node_of_accepted_connection(const ENetPeer* peer);

void server_node_send_hello(ENetPeer* peer);
void server_node_send_membership(ENetPeer* peer);
void server_node_send_heartbeat(ServerNode* node);
void server_node_handle_hello(ENetPeer* peer, Packet* reader);
void server_node_handle_membership(ServerNode* node, Packet* reader);
void server_node_handle_heartbeat(ServerNode* node, Packet* reader);
void server_node_handle_rpc(ServerNode* node, Packet* reader);

// True, after the warning, when the reader has failed.
bool server_node_packet_failed(const Packet* reader, const ServerNode* node, NODE_PACKET_TYPE type);
// A reliable channel-0 ENet packet of the bytes; false for a null peer or an
// empty packet, or when ENet refuses it (the ENet packet is released then).
bool server_node_packet_send(ENetPeer* peer, const Packet* packet);
// To the node's connection when it exists and the node is connected.
bool server_node_send_packet(ServerNode* node, const Packet* packet);
// To every node that is connected and not stale, in table order.
void node_packet_broadcast(const Packet* packet);

// The DEBUG_PING node RPC: counts it and logs the sender (the context's
// network_node) and the message.
void handle_node_rpc_debug_ping(std::string_view message);

// How a node is named in log lines: its id escaped, or "<unknown>".
std::string_view server_node_log_name(const ServerNode* node);

}  // namespace tamrik
