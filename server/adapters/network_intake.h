// The server's side of the client connection: host events, the inbound
// packet queue, dispatch by message type, the ERROR reply, the send helpers,
// chunk subscriptions, the client context of a request and the two debug
// messages (game-state query, chunk-group statistics).
//
// Framing: one ENet payload is one message, byte 0 its PACKET_TYPE, the body
// after it, little-endian. Every message the server sends is reliable, on
// channel 0.
//
// Lifetimes: received payloads are copied into the main thread's temporary
// storage by the receive phase and handled by the command phase of the same
// frame; a queue entry never outlives its frame, except a login request that
// waits its turn (below), which is copied out. The send helpers copy the
// message bytes into the transport packet and never keep the Packet. A peer
// handle is only used while its connection lasts: a queued packet whose
// connection is gone (or whose slot now holds another connection) is dropped.
//
// Login requests: a connection that is not logged in has one handled per
// frame; the others wait, in arrival order, for later command phases (at
// most LOGIN_REQUESTS_WAITING_MAX a connection; past them a request is
// dropped, counted in one line per connection and frame), so a flood of
// logins from a few connections neither holds the frame nor delays another
// connection's login. A logged-in connection's requests are answered from
// its binding at once, as cheaply as any request.
//
// Log lines: the warnings about one peer's malformed or refused requests go
// through that peer's warning budget (peer_limits.h); the ERROR replies do
// not depend on it.
//
// Threads: main thread only; nothing here locks. Chunk-group threads never
// send.
#pragma once

#include <enet/enet.h>

#include <span>
#include <string_view>
#include <vector>

#include "engine/math.h"
#include "game/protocol/debug_snapshot.h"
#include "engine/types.h"
#include "game/object/object.h"
#include "game/protocol/client_protocol.h"
#include "game/protocol/packet_game.h"

namespace tamrik {

class Text_Builder;
struct ServerNode;

// Every message is sent on this channel.
constexpr u8 SERVER_SEND_CHANNEL = 0;
// Longest peer address text.
constexpr size_t PEER_ADDRESS_TEXT_BYTES = 64;
// Login requests of one connection that wait for a later frame.
constexpr s64 LOGIN_REQUESTS_WAITING_MAX = 8;
// Environment switch that lets logged-in players use the debug requests.
constexpr const char* DEBUG_REQUESTS_ENVIRONMENT_VARIABLE = "TAMRIK_DEBUG_REQUESTS";

// ---- request sizes ----

// The type byte, an RPC request id, the count of a string or counted array.
constexpr s64 PACKET_TYPE_BYTES = 1;
constexpr s64 RPC_ID_BYTES = 2;
constexpr s64 PACKET_COUNT_BYTES = 8;
// A debug game-state query after its type byte: two corners and an owner.
constexpr s64 DEBUG_QUERY_GAME_STATE_BYTES = 40;
// PROPOSE_PLAYER_CONTRACT after its id: liege and vassal, the counted terms
// (one PlayerContractTerm each), the superseded contract id.
constexpr s64 RPC_CONTRACT_PARTIES_BYTES = 16;
constexpr s64 RPC_CONTRACT_TERM_BYTES = 288;
constexpr s64 RPC_CONTRACT_SUPERSEDES_BYTES = 8;
// The largest request the protocol allows: a contract proposal with as many
// terms as a counted array may hold (1179683 bytes). Every other request is
// smaller (checked beside the generated argument table, in
// server/adapters/rpc/). The client host refuses
// larger payloads before buffering them.
constexpr s64 SERVER_MAX_REQUEST_BYTES = PACKET_TYPE_BYTES + RPC_ID_BYTES + RPC_CONTRACT_PARTIES_BYTES +
                                         PACKET_COUNT_BYTES + PACKET_MAX_READ_COUNT * RPC_CONTRACT_TERM_BYTES +
                                         RPC_CONTRACT_SUPERSEDES_BYTES;

// ---- records ----

// One entry of the inbound queue. connect_id is the connection's id when
// the packet arrived; a different id at dispatch means the slot was reused.
struct QueuedServerPacket {
    ENetPeer* peer = nullptr;
    const u8* data = nullptr;  // the whole payload, in temporary storage
    s64 count = 0;
    u32 connect_id = 0;
};

struct ChunkSubscription {
    ::tamrik::player_id player_id{};
    chunk_key chunk{};
};

// Who sent a client request.
struct Client_Context {
    ENetPeer* peer = nullptr;
    player_id id{};
    Player* player = nullptr;
};

// The server's fields of the per-thread context: the optional snapshot
// counters that server_send_packet adds to, the client whose request is
// being handled, and the node whose node RPC is being handled (set by node
// discovery for the one dispatch only, else null).
struct ServerThreadContext {
    s64* chunk_snapshot_packet_count = nullptr;
    s64* chunk_snapshot_byte_count = nullptr;
    Client_Context network_client{};
    ServerNode* network_node = nullptr;
};
ServerThreadContext& server_thread_context();

// ---- host events and the queue ----

// The connect event starts the peer's limits (peer_limits.h), which may
// refuse it or disconnect an older peer to make room for it; a received
// login request keeps the peer from being disconnected for room until the
// command phase has handled it; the disconnect event logs the player out
// and ends the limits. The connection lines of a peer that has not logged
// in are written within its address's connection budget.
void process_network(ENetEvent& event);
// Ends the connection at once (the slot is free on return) and does what its
// disconnect event would have done: the connection line, the logout, the end
// of its limits. Its queued packets are dropped by the command phase.
void server_disconnect_peer_now(ENetPeer* peer, u32 data);
// Nothing for count <= 0.
void queue_server_packet(ENetPeer* peer, const void* data, s64 count);
void process_server_commands();
s64 queued_server_packet_count();
// Login requests waiting for a later frame.
s64 waiting_login_request_count();
// Payload bytes queued this frame (copies in temporary storage).
s64 queued_server_packet_bytes();

// ---- handlers ----

void handle_replication(Packet* reader);
void handle_replication_update(Packet* reader);
void handle_debug_query_game_state(ENetPeer* peer, Packet* reader);
// Fills a zeroed snapshot with what lies between the corners (in any order,
// bounds included): wheat and exchange blocks that are not destroyed, elf
// workers by the tile of their position, each list up to its capacity.
void collect_debug_game_state(world_tile corner_a, world_tile corner_b, player_id owner,
                              DebugGameStateSnapshot& snapshot);
// The client requests (`reader` right after the RPC type byte): generated
// from the request table (generated/rpc_dispatch.cpp, the rpc layer), which
// calls the request's handler in server/adapters/rpc/.
void dispatch_rpc_client(Packet* reader, ENetPeer* peer);
// TAMRIK_DEBUG_REQUESTS=1 in the environment (read once).
bool debug_requests_enabled();

// ---- sending ----

// False for a null peer or a packet without bytes, and when the transport
// refuses it (the packet made for it is released then).
bool server_send_packet(ENetPeer* peer, const Packet* packet, u8 channel);
void send_protocol_error(ENetPeer* peer, ERROR_CODE code, PACKET_TYPE packet_type);
// True when the reader has failed: logs (within the peer's warning budget),
// answers with ERROR.
bool server_packet_failed(const Packet* reader, ENetPeer* peer, PACKET_TYPE packet_type);
bool packet_send_to_player_id(const Packet* packet, player_id id);
s64 packet_send_to_chunk_subscribers(const Packet* packet, chunk_key chunk);
// One shared transport packet for every logged-in player with a session
// peer; released when nobody took it.
void packet_broadcast(const Packet* packet);
void send_debug_group_stats();

// ---- client context ----

Client_Context make_client_context(ENetPeer* peer);
bool client_context_valid(const Client_Context& client);

// ---- chunk subscriptions ----

// The list is indexed by (player, chunk), counted per player and indexed by
// chunk: a check, an addition and a removal cost O(1) (a removal also
// re-sorts the places of one or two chunks); a removal moves the list's last
// entry into the freed place. Finding a chunk's subscribers walks only
// theirs, in the list's order.
bool is_chunk_subscribed(player_id id, chunk_key chunk);
s64 player_chunk_subscription_count(player_id id);
void add_chunk_subscription(player_id id, chunk_key chunk);
void remove_chunk_subscription(player_id id, chunk_key chunk);
void remove_chunk_subscriptions_for_player(player_id id);
const std::vector<ChunkSubscription>& chunk_subscriptions();
void clear_chunk_subscriptions();
// The places in chunk_subscriptions() of the chunk's subscribers, ascending;
// any addition or removal of a subscription invalidates the view.
std::span<const std::size_t> chunk_subscription_places(chunk_key chunk);
// Calls f(player_id) for each subscriber of exactly that chunk, in the
// list's order. f must not add or remove subscriptions.
template <typename F>
void for_each_chunk_subscriber(chunk_key chunk, F&& f) {
    const std::vector<ChunkSubscription>& list = chunk_subscriptions();
    for (const std::size_t place : chunk_subscription_places(chunk)) f(list[place].player_id);
}

}  // namespace tamrik
