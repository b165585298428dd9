/*
 * Turns ENet host events into a per-frame inbound queue of copied payloads, which
 * process_server_commands dispatches by message type once per command phase; entries whose
 * connection ended, or whose slot now holds another connection, are skipped. Login requests from
 * connections that are not logged in take turns: one is handled per connection and phase, and the
 * rest are copied into a waiting list that later phases drain, capped per connection, with drops
 * reported once per frame. The send helpers wrap Packet bytes in reliable transport packets. Chunk
 * subscriptions are a flat list kept in step with three indexes by every addition and removal.
 */
#include "server/adapters/network_intake.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "engine/assert.h"
#include "engine/lifetime.h"
#include "engine/context.h"
#include "engine/definitions.h"
#include "engine/format.h"
#include "game/protocol/player_contract.h"
#include "game/protocol/debug_snapshot.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/player.h"
#include "server/adapters/login.h"
#include "server/adapters/packet_trace.h"
#include "server/adapters/peer_limits.h"
#include "server/adapters/player_sessions.h"
#include "server/runtime_state.h"

namespace tamrik {

namespace {

// Entries point into temporary storage and are cleared at the end of process_server_commands, so
// their data is only valid within the frame that queued them.
std::vector<QueuedServerPacket>& inbound_queue() {
    static std::vector<QueuedServerPacket> queue;
    return queue;
}

// Payload bytes in the inbound queue (copies in temporary storage).
s64 inbound_queue_bytes = 0;

// A removal moves the last entry into the freed place, so places change; the indexes below store
// these places and must follow each move.
std::vector<ChunkSubscription>& subscriptions() {
    static std::vector<ChunkSubscription> list;
    return list;
}

// The subscription list's index, so no check walks the list: each (player,
// chunk) pair's place in the list, and each player's number of entries.
struct SubscriptionPair {
    u64 player = 0;
    s64 x = 0;
    s64 y = 0;
    // The defaulted equality compares all three fields, matching what SubscriptionPairHash mixes.
    bool operator==(const SubscriptionPair&) const = default;
};
struct SubscriptionPairHash {
    // Mixes the player hash with x and then y by multiply-and-xor, so the parts' order matters:
    // (p, 1, 2) and (p, 2, 1) usually land in different buckets.
    std::size_t operator()(const SubscriptionPair& pair) const {
        std::size_t hash = std::hash<u64>{}(pair.player);
        for (const s64 part : {pair.x, pair.y}) hash = hash * 1000003u ^ std::hash<s64>{}(part);
        return hash;
    }
};
SubscriptionPair subscription_pair(player_id id, chunk_key chunk) { return {id.value, chunk.x, chunk.y}; }

// Maps each (player, chunk) pair to its place in subscriptions(); because add_chunk_subscription
// uses try_emplace, a pair never appears twice.
std::unordered_map<SubscriptionPair, std::size_t, SubscriptionPairHash>& subscription_places() {
    static std::unordered_map<SubscriptionPair, std::size_t, SubscriptionPairHash> places;
    return places;
}
// An entry is erased when its count reaches zero, so contains(id) means the player has at least
// one subscription; remove_chunk_subscriptions_for_player stops on that.
std::unordered_map<player_id, s64>& subscription_counts() {
    static std::unordered_map<player_id, s64> counts;
    return counts;
}

// Each chunk's subscribers as their places in the list, ascending: the order
// in which a walk over the list meets them, so sends to a chunk's
// subscribers go out in the list's order without walking it.
std::unordered_map<chunk_key, std::vector<std::size_t>>& chunk_subscriber_places() {
    static std::unordered_map<chunk_key, std::vector<std::size_t>> places;
    return places;
}

// The chunk's places after the list's entry at `from` moved to `to`
// (to < from, and from was the chunk's last place: the list's last entry).
void move_chunk_subscriber_place(chunk_key chunk, std::size_t from, std::size_t to) {
    // The assertion requires the chunk to already have places ending at `from`. Example: places
    // [1,4,9] with 9 moved to 3 become [1,4] and then [1,3,4].
    std::vector<std::size_t>& places = chunk_subscriber_places()[chunk];
    tamrik_assert(!places.empty() && places.back() == from, "chunk subscriber index lost place % of chunk %", from,
                  chunk);
    places.pop_back();
    places.insert(std::lower_bound(places.begin(), places.end(), to), to);
}

// Erases the chunk's key once its last place is gone, so chunk_subscription_places returns an
// empty span and the map holds only chunks that have subscribers.
void drop_chunk_subscriber_place(chunk_key chunk, std::size_t place) {
    const auto found = chunk_subscriber_places().find(chunk);
    tamrik_assert(found != chunk_subscriber_places().end(), "chunk subscriber index lost chunk %", chunk);
    std::vector<std::size_t>& places = found->second;
    const auto at = std::lower_bound(places.begin(), places.end(), place);
    tamrik_assert(at != places.end() && *at == place, "chunk subscriber index lost place % of chunk %", place, chunk);
    places.erase(at);
    if (places.empty()) chunk_subscriber_places().erase(found);
}

// Takes the entry at the place out by moving the last entry into it.
void remove_subscription_at(std::size_t place) {
    auto& list = subscriptions();
    // Copied because list[place] is overwritten by the last entry below.
    const ChunkSubscription gone = list[place];
    subscription_places().erase(subscription_pair(gone.player_id, gone.chunk));
    // The removed place leaves its chunk's index before the last entry moves, because the move
    // asserts that `last` ends its chunk's places. Example: one chunk with places [2,5] in a list
    // of 6; removing place 2 gives [5], and the move then gives [2].
    drop_chunk_subscriber_place(gone.chunk, place);
    auto count = subscription_counts().find(gone.player_id);
    // Every list entry is counted for its player, so the lookup finds the player's count here.
    if (--count->second == 0) subscription_counts().erase(count);
    const std::size_t last = list.size() - 1;
    // When the removed entry was the last one, nothing moves and only the pop remains.
    if (place != last) {
        list[place] = list.back();
        subscription_places()[subscription_pair(list[place].player_id, list[place].chunk)] = place;
        move_chunk_subscriber_place(list[place].chunk, last, place);
    }
    list.pop_back();
}

// Ties the header's byte constants to the real term size, and makes sure a maximal login request
// and a debug query both fit within the request limit.
static_assert(RPC_CONTRACT_TERM_BYTES == sizeof(PlayerContractTerm));
static_assert(SERVER_MAX_REQUEST_BYTES >= PACKET_TYPE_BYTES + PACKET_COUNT_BYTES + PACKET_MAX_READ_COUNT);  // login
static_assert(SERVER_MAX_REQUEST_BYTES >= PACKET_TYPE_BYTES + DEBUG_QUERY_GAME_STATE_BYTES);

// ENet reuses peer slots, so a pointer alone is not enough: a different connectID means a new
// connection now holds the slot.
bool connection_alive(const ENetPeer* peer, u32 connect_id) {
    return peer != nullptr && peer->state == ENET_PEER_STATE_CONNECTED && peer->connectID == connect_id;
}

bool connection_alive(const QueuedServerPacket& entry) { return connection_alive(entry.peer, entry.connect_id); }

// ---- login requests, one per connection and frame ----

struct WaitingLogin {
    // Holds its own copy of the payload, type byte included, because inbound queue data lasts only
    // one frame.
    ENetPeer* peer = nullptr;
    u32 connect_id = 0;
    std::vector<u8> bytes;  // the whole payload
};

// A connection's turn: the last command phase that handled one of its
// logins, its requests waiting, and those dropped this frame.
struct LoginTurn {
    // Compared by login_turn so a reused slot starts with a fresh turn.
    u32 connect_id = 0;
    // A phase counter value; a match with the current command_phase means this connection already
    // had its login for this phase.
    u64 handled_in = 0;
    // Number of this connection's entries in LoginTurns::waiting, capped at
    // LOGIN_REQUESTS_WAITING_MAX.
    s64 waiting = 0;
    s64 dropped = 0;
};

struct LoginTurns {
    // Incremented at the start of every process_server_commands, so the first phase is 1 and a
    // fresh turn's handled_in of 0 never matches it.
    u64 command_phase = 0;
    std::vector<WaitingLogin> waiting;  // arrival order, across connections
    // Filled before any login is handled, so the waiting list is compacted before handlers run
    // that may end connections.
    std::vector<WaitingLogin> due;      // this phase's turns of waiting requests
    std::unordered_map<const ENetPeer*, LoginTurn> turns;  // at most one per slot
    std::vector<ENetPeer*> dropping;  // connections that dropped requests this phase
};

LoginTurns& login_turns() {
    static LoginTurns turns;
    return turns;
}

// operator[] creates a turn for a new slot; if the slot now holds a different connection, its turn
// is replaced by a zeroed one, so it inherits no waits or drops.
LoginTurn& login_turn(const ENetPeer* peer, u32 connect_id) {
    LoginTurn& turn = login_turns().turns[peer];
    if (turn.connect_id != connect_id) turn = LoginTurn{connect_id};
    return turn;
}

void reset_login_turns() {
    LoginTurns& turns = login_turns();
    turns.waiting.clear();
    turns.due.clear();
    turns.turns.clear();
    turns.dropping.clear();
}
// Clears every piece of login-turn state through the CONNECTIONS lifetime reset.
LIFETIME_RESET(Lifetime::CONNECTIONS, LIFETIME_ORDER_TABLES, reset_login_turns);

void handle_login(ENetPeer* peer, Packet* reader) {
    handle_login_request(reader, peer);
    // After the handler, a peer that is still unbound and not waiting per login_waits_on is
    // reported to the peer limits as refused.
    if (peer->data == nullptr && !login_waits_on(peer)) peer_limits_login_refused(peer);
}

// True when the login request may be handled now: the connection is logged
// in, or it is its first of the phase with none waiting before it.
// Otherwise the request waits its turn, or is dropped past the connection's
// cap.
bool login_turn_now(const QueuedServerPacket& entry) {
    // Logged-in connections skip the turns completely.
    if (entry.peer->data != nullptr) return true;
    LoginTurns& turns = login_turns();
    LoginTurn& turn = login_turn(entry.peer, entry.connect_id);
    // Example: in phase 5, a connection's first request with none waiting is handled. A second one
    // in the same phase waits (waiting 1). Once 8 are waiting, each further request is dropped.
    if (turn.handled_in != turns.command_phase && turn.waiting == 0) {
        turn.handled_in = turns.command_phase;
        return true;
    }
    if (turn.waiting < LOGIN_REQUESTS_WAITING_MAX) {
        turns.waiting.push_back(
            WaitingLogin{entry.peer, entry.connect_id, std::vector<u8>(entry.data, entry.data + entry.count)});
        turn.waiting += 1;
        return false;
    }
    // The peer is listed only on its first drop of the frame, so report_dropped_logins writes at
    // most one line per connection.
    if (turn.dropped == 0) turns.dropping.push_back(entry.peer);
    turn.dropped += 1;
    return false;
}

// Each connection's oldest waiting login request, in arrival order.
void handle_waiting_logins() {
    // Compacts the waiting list in place: `kept` counts the entries that stay. The first live
    // entry of each connection takes that connection's turn for this phase, and its later entries
    // stay. Entries of ended connections are discarded; their turn is replaced when the slot's
    // next connection calls login_turn.
    LoginTurns& turns = login_turns();
    turns.due.clear();
    size_t kept = 0;
    for (WaitingLogin& waiting : turns.waiting) {
        // Gone with its connection.
        if (!connection_alive(waiting.peer, waiting.connect_id)) continue;
        LoginTurn& turn = login_turn(waiting.peer, waiting.connect_id);
        if (turn.handled_in == turns.command_phase) {
            turns.waiting[kept++] = std::move(waiting);
            continue;
        }
        turn.handled_in = turns.command_phase;
        turn.waiting -= 1;
        turns.due.push_back(std::move(waiting));
    }
    turns.waiting.resize(kept);
    for (WaitingLogin& due : turns.due) {
        // A login handled before it may have ended the connection.
        if (!connection_alive(due.peer, due.connect_id)) continue;
        Packet reader{};
        packet_reader_init(&reader, due.bytes.data(), static_cast<s64>(due.bytes.size()));
        u8 type = 0;
        (void)packet_read_checked(&reader, &type);
        handle_login(due.peer, &reader);
        // reader.failed is set by the handler's reads of a short or malformed body.
        if (reader.failed && peer_warning_allowed(due.peer)) {
            log_warning(LOG_TOPIC_NETWORK, "Dropped malformed packet of type %.", PACKET_TYPE::LOGIN_REQUEST);
        }
    }
    turns.due.clear();
}

void report_dropped_logins() {
    LoginTurns& turns = login_turns();
    for (ENetPeer* peer : turns.dropping) {
        LoginTurn& turn = turns.turns[peer];
        if (turn.dropped > 0 && connection_alive(peer, turn.connect_id) && peer_warning_allowed(peer)) {
            char address[PEER_ADDRESS_TEXT_BYTES] = {};
            // An address that cannot be formatted is written as empty text; strnlen keeps the view
            // within the buffer.
            if (enet_address_get_host_ip(&peer->address, address, sizeof(address)) != 0) address[0] = '\0';
            log_warning(LOG_TOPIC_NETWORK, "Dropped % login requests from %:%: % already wait.", turn.dropped,
                        std::string_view(address, strnlen(address, sizeof(address))), peer->address.port,
                        LOGIN_REQUESTS_WAITING_MAX);
        }
        // Reset for every listed peer, even when no line was written because the connection ended
        // or its warning budget was spent.
        turn.dropped = 0;
    }
    turns.dropping.clear();
}

}  // namespace

ServerThreadContext& server_thread_context() {
    // thread_local: each thread has its own snapshot counters and request context.
    thread_local ServerThreadContext server_context;
    return server_context;
}

// ---- host events and the queue ----

void process_network(ENetEvent& event) {
    switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT: {
            // The limits first: they decide whether the connection's lines are written.
            peer_limits_connected(server_host, event.peer, server_state.server_time);
            log_connection("CONNECT", event.peer);
            if (peer_churn_lines_allowed(event.peer)) {
                char address[PEER_ADDRESS_TEXT_BYTES] = {};
                if (enet_address_get_host_ip(&event.peer->address, address, sizeof(address)) != 0) address[0] = '\0';
                log_info(LOG_TOPIC_NETWORK, "A new client connected from %:%",
                         std::string_view(address, strnlen(address, sizeof(address))), event.peer->address.port);
            }
            // Admission comes after the log lines, which the limits set up above have already
            // allowed or suppressed.
            peer_limits_admit(server_host, event.peer);
            break;
        }
        case ENET_EVENT_TYPE_RECEIVE: {
            ENetPacket* packet = event.packet;
            const s64 length = static_cast<s64>(packet->dataLength);
            log_packet("IN", event.peer, event.channelID, packet->data, length);
            Packet reader{};
            packet_reader_init(&reader, packet->data, length);
            u8 type = 0;
            // A payload whose type byte cannot be read is never queued; it is answered with
            // MALFORMED_REQUEST.
            if (packet_read_checked(&reader, &type)) {
                queue_server_packet(event.peer, packet->data, length);
                // Only LOGIN_REQUEST payloads are reported to the peer limits, and only after they
                // are queued.
                if (type == static_cast<u8>(PACKET_TYPE::LOGIN_REQUEST)) peer_limits_login_queued(event.peer);
            } else {
                if (peer_warning_allowed(event.peer)) log_warning(LOG_TOPIC_NETWORK, "Dropping malformed network packet.");
                send_protocol_error(event.peer, ERROR_CODE::MALFORMED_REQUEST, PACKET_TYPE::NONE);
            }
            // The payload was copied by queue_server_packet, so the transport packet is released
            // here, and the event is cleared so it no longer refers to it.
            enet_packet_destroy(packet);
            event.packet = nullptr;
            break;
        }
        case ENET_EVENT_TYPE_DISCONNECT:
            log_connection("DISCONNECT", event.peer);
            handle_logout_request(event.peer);
            peer_limits_disconnected(server_host, event.peer);
            break;
        default: break;
    }
}

void server_disconnect_peer_now(ENetPeer* peer, u32 data) {
    if (peer == nullptr) return;
    // The transport reports no event for a disconnect made here, so what its
    // event would do is done now.
    log_connection("DISCONNECT", peer);
    handle_logout_request(peer);
    peer_limits_disconnected(server_host, peer);
    // The handlers run while the peer is still connected. After this call connection_alive fails
    // for it, so its queued packets are skipped.
    enet_peer_disconnect_now(peer, data);
}

void queue_server_packet(ENetPeer* peer, const void* data, s64 count) {
    if (count <= 0) return;
    // The copy goes to temporary storage at alignment 1. connect_id is recorded at arrival; a null
    // peer gets 0, and connection_alive rejects it anyway.
    u8* copy = static_cast<u8*>(talloc(static_cast<size_t>(count), 1));
    std::memcpy(copy, data, static_cast<size_t>(count));
    inbound_queue().push_back(QueuedServerPacket{peer, copy, count, peer != nullptr ? peer->connectID : 0});
    inbound_queue_bytes += count;
}

void process_server_commands() {
    login_turns().command_phase += 1;
    // Runs before the queue walk, so a connection's oldest waiting request uses this phase's turn
    // and its newly queued requests wait behind it.
    handle_waiting_logins();
    auto& queue = inbound_queue();
    for (size_t i = 0; i < queue.size(); ++i) {
        const QueuedServerPacket entry = queue[i];
        // A connection that ended (or whose slot was taken over) since the
        // packet arrived: nothing it asked for may reach a later connection.
        if (!connection_alive(entry)) continue;
        Packet reader{};
        packet_reader_init(&reader, entry.data, entry.count);
        PACKET_TYPE type{};
        if (!packet_read_checked(&reader, &type)) {
            if (peer_warning_allowed(entry.peer)) {
                log_warning(LOG_TOPIC_NETWORK, "Dropping malformed packet before packet type.");
            }
            continue;
        }
        switch (type) {
            case PACKET_TYPE::LOGIN_REQUEST:
                // A login that is not on its turn is copied or dropped by login_turn_now; the
                // reader stays untouched, so the failed check below stays false.
                if (login_turn_now(entry)) handle_login(entry.peer, &reader);
                break;
            case PACKET_TYPE::REPLICATION: handle_replication(&reader); break;
            case PACKET_TYPE::RPC: dispatch_rpc_client(&reader, entry.peer); break;
            case PACKET_TYPE::DEBUG_QUERY_GAME_STATE: handle_debug_query_game_state(entry.peer, &reader); break;
            default: break;
        }
        if (reader.failed && peer_warning_allowed(entry.peer)) {
            log_warning(LOG_TOPIC_NETWORK, "Dropped malformed packet of type %.", type);
        }
    }
    // The queue and its byte count reset together every phase.
    queue.clear();
    inbound_queue_bytes = 0;
    // Runs after the whole queue, so one line covers all of the phase's drops for a connection.
    report_dropped_logins();
    peer_limits_logins_handled();
}

s64 queued_server_packet_count() { return static_cast<s64>(inbound_queue().size()); }

s64 waiting_login_request_count() { return static_cast<s64>(login_turns().waiting.size()); }

s64 queued_server_packet_bytes() { return inbound_queue_bytes; }

// ---- handlers ----

void handle_replication(Packet* reader) {
    REPLICATION_TYPE operation{};
    // Only UPDATE is handled; other operations are read and ignored.
    if (!packet_read(reader, &operation)) return;
    if (operation == REPLICATION_TYPE::UPDATE) handle_replication_update(reader);
}

void handle_replication_update(Packet* reader) {
    // Reads the object type and discards it.
    OBJECT_TYPE object{};
    (void)packet_read(reader, &object);
}

bool debug_requests_enabled() {
    // Evaluated once, on first call; only the exact value "1" enables debug requests, and later
    // changes to the environment are not seen.
    static const bool enabled = [] {
        const char* value = std::getenv(DEBUG_REQUESTS_ENVIRONMENT_VARIABLE);
        return value != nullptr && std::string_view(value) == "1";
    }();
    return enabled;
}

void handle_debug_query_game_state(ENetPeer* peer, Packet* reader) {
    world_tile a{};
    world_tile b{};
    player_id owner{};
    // All three fields are read before any check, so a short query returns with the reader failed
    // and the dispatcher logs it.
    if (!packet_read(reader, &a) || !packet_read(reader, &b) || !packet_read(reader, &owner)) return;

    const Client_Context client = make_client_context(peer);
    // A refusal sends no reply, only a warning within the peer's budget; an unbound peer shows the
    // default player id.
    if (!debug_requests_enabled() || !client_context_valid(client)) {
        if (!peer_warning_allowed(peer)) return;
        log_warning(LOG_TOPIC_NETWORK, "Refused debug game-state query from player % (debug requests %).", client.id,
                    debug_requests_enabled() ? "enabled" : "disabled");
        return;
    }

    DebugGameStateSnapshot snapshot{};
    // The value-initialised snapshot supplies the zero counts and zeroed name bytes that
    // collect_debug_game_state relies on.
    collect_debug_game_state(a, b, owner, snapshot);

    Packet packet{};
    packet_write(&packet, PACKET_TYPE::DEBUG_GAME_STATE_SNAPSHOT);
    packet_write(&packet, snapshot);
    (void)server_send_packet(peer, &packet, SERVER_SEND_CHANNEL);
}

void collect_debug_game_state(world_tile corner_a, world_tile corner_b, player_id owner,
                              DebugGameStateSnapshot& snapshot) {
    // Orders the corners. Example: a=(5,2) and b=(1,7) give low (1,2) and high (5,7), both bounds
    // included.
    const world_tile low{std::min(corner_a.x, corner_b.x), std::min(corner_a.y, corner_b.y)};
    const world_tile high{std::max(corner_a.x, corner_b.x), std::max(corner_a.y, corner_b.y)};
    const auto inside = [&](world_tile tile) {
        return tile.x >= low.x && tile.x <= high.x && tile.y >= low.y && tile.y <= high.y;
    };
    Tilemap& tilemap = world_tilemap();
    for (Chunk& chunk : tilemap.chunk_storage) {
        // A chunk that is not READY may be filled by a generation worker right
        // now; only READY chunks are the main thread's to read.
        if (chunk.generation_state != ChunkGenerationState::READY) continue;
        for (Wheat& wheat : chunk.blocks._wheat) {
            if (has_flag(wheat.state, BLOCK_STATE::DESTROYED) || !inside(wheat.pos)) continue;
            // Once a list is full, the break ends this chunk's loop, and in every later chunk the
            // same check breaks at the first match.
            if (snapshot.wheat_count >= DEBUG_SNAPSHOT_MAX_WHEATS) break;
            DebugWheatEntry& entry = snapshot.wheats[snapshot.wheat_count++];
            entry.tile_x = wheat.pos.x;
            entry.tile_y = wheat.pos.y;
            entry.wheatstate = static_cast<s64>(wheat.wheatstate);
        }
        for (Exchange& exchange : chunk.blocks._exchange) {
            if (has_flag(exchange.state, BLOCK_STATE::DESTROYED) || !inside(exchange.pos)) continue;
            if (snapshot.exchange_count >= DEBUG_SNAPSHOT_MAX_EXCHANGES) break;
            DebugBlockEntry& entry = snapshot.exchanges[snapshot.exchange_count++];
            entry.id = exchange.id.value;
            entry.tile_x = exchange.pos.x;
            entry.tile_y = exchange.pos.y;
        }
    }
    // The owner's live stacks of every group's item pool, wherever they lie.
    for (const ChunkGroup* group : tilemap.active_groups) {
        for (const ItemStack& stack : group->item_pool.stacks) {
            // Items are filtered by owner only, not by the area.
            if (has_flag(stack.state, ITEM_STATE::DESTROYED) || stack.owner_id != owner) continue;
            if (snapshot.item_count >= DEBUG_SNAPSHOT_MAX_ITEMS) break;
            DebugItemEntry& entry = snapshot.items[snapshot.item_count++];
            entry.owner_id = stack.owner_id.value;
            entry.count = stack.count;
            // A stack without an item type gets an empty name; bytes past `length` keep their
            // zero.
            const std::string_view name = stack.item_type ? stack.item_type->name : std::string_view{};
            // The last byte stays zero.
            const std::size_t length = std::min<std::size_t>(name.size(), DEBUG_SNAPSHOT_ITEM_NAME_BYTES - 1);
            std::memcpy(entry.item_name, name.data(), length);
        }
    }
    for (ChunkGroup* group : tilemap.active_groups) {
        for (Elf& elf : group->entities._elf) {
            // Elves are placed by the tile of their position and have no destroyed check.
            if (!inside(world_to_tile(elf.p))) continue;
            if (snapshot.elf_count >= DEBUG_SNAPSHOT_MAX_ELVES) break;
            DebugElfEntry& entry = snapshot.tamrik[snapshot.elf_count++];
            entry.id = elf.id.value;
            entry.state = static_cast<s64>(elf.state);
        }
    }
}

// ---- sending ----

bool server_send_packet(ENetPeer* peer, const Packet* packet, u8 channel) {
    if (peer == nullptr || packet == nullptr || packet->data == nullptr) return false;
    log_packet("OUT", peer, channel, packet->data, packet->count);
    ENetPacket* transport =
        enet_packet_create(packet->data, static_cast<size_t>(packet->count), ENET_PACKET_FLAG_RELIABLE);
    if (transport == nullptr) return false;
    if (enet_peer_send(peer, channel, transport) != 0) {
        // The transport only owns packets it has queued.
        if (transport->referenceCount == 0) enet_packet_destroy(transport);
        return false;
    }
    ServerThreadContext& server_context = server_thread_context();
    // Counted only when the transport accepted the packet; each send adds one packet and its byte
    // count to whichever counters are set.
    if (server_context.chunk_snapshot_packet_count != nullptr) *server_context.chunk_snapshot_packet_count += 1;
    if (server_context.chunk_snapshot_byte_count != nullptr) *server_context.chunk_snapshot_byte_count += packet->count;
    return true;
}

// ERROR layout: the type byte, then the error code, then the type of the offending request.
void send_protocol_error(ENetPeer* peer, ERROR_CODE code, PACKET_TYPE packet_type) {
    Packet packet{};
    packet_write(&packet, PACKET_TYPE::ERROR);
    packet_write(&packet, code);
    packet_write(&packet, packet_type);
    (void)server_send_packet(peer, &packet, SERVER_SEND_CHANNEL);
}

// On true the request is already answered, so the caller only has to stop reading.
bool server_packet_failed(const Packet* reader, ENetPeer* peer, PACKET_TYPE packet_type) {
    if (!reader->failed) return false;
    if (peer_warning_allowed(peer)) log_warning(LOG_TOPIC_NETWORK, "Malformed % request.", packet_type);
    send_protocol_error(peer, ERROR_CODE::MALFORMED_REQUEST, packet_type);
    return true;
}

bool packet_send_to_player_id(const Packet* packet, player_id id) {
    const Player* player = get_player(id);
    // Requires a logged-in player that has a session peer.
    if (player == nullptr || !player->logged_in) return false;
    ENetPeer* peer = server_player_session_peer(id);
    if (peer == nullptr) return false;
    return server_send_packet(peer, packet, SERVER_SEND_CHANNEL);
}

s64 packet_send_to_chunk_subscribers(const Packet* packet, chunk_key chunk) {
    // Counts only the sends the transport accepted; a subscriber without a session peer is
    // skipped.
    s64 sent = 0;
    for_each_chunk_subscriber(chunk, [&](player_id subscriber) {
        if (packet_send_to_player_id(packet, subscriber)) sent += 1;
    });
    return sent;
}

void packet_broadcast(const Packet* packet) {
    if (packet == nullptr || packet->data == nullptr) return;
    // One transport packet is shared by every send, and ENet's reference count keeps it alive
    // while queued; each recipient still gets its own log line.
    ENetPacket* transport =
        enet_packet_create(packet->data, static_cast<size_t>(packet->count), ENET_PACKET_FLAG_RELIABLE);
    if (transport == nullptr) return;
    for (const auto& [id, player] : player_table()) {
        if (!player.logged_in) continue;
        ENetPeer* peer = server_player_session_peer(id);
        if (peer == nullptr) continue;
        log_packet("BROADCAST", peer, SERVER_SEND_CHANNEL, packet->data, packet->count);
        (void)enet_peer_send(peer, SERVER_SEND_CHANNEL, transport);
    }
    // Nobody took it (no one logged in, or every send refused).
    if (transport->referenceCount == 0) enet_packet_destroy(transport);
}

void send_debug_group_stats() {
    const Tilemap& tilemap = world_tilemap();
    Packet packet{};
    packet_write(&packet, PACKET_TYPE::DEBUG_GROUP_STATS);
    // Layout: the group count, then for each group its id, chunk count, entity count and item
    // stack count.
    packet_write(&packet, static_cast<s64>(tilemap.active_groups.size()));
    for (const ChunkGroup* group : tilemap.active_groups) {
        packet_write(&packet, group->id);
        packet_write(&packet, static_cast<s64>(group->chunks.size()));
        packet_write(&packet, group->entities.count);
        packet_write(&packet, static_cast<s64>(group->item_pool.stacks.size()));
    }
    packet_broadcast(&packet);
}

// ---- client context ----

Client_Context make_client_context(ENetPeer* peer) {
    Client_Context client;
    client.peer = peer;
    // A bound peer's data holds its player_id. The player may still be null if get_player finds no
    // player for that id.
    if (peer != nullptr && peer->data != nullptr) {
        client.id = *static_cast<const player_id*>(peer->data);
        client.player = get_player(client.id);
    }
    return client;
}

bool client_context_valid(const Client_Context& client) {
    // The player's session peer must be this very peer, so a request from a connection that no
    // longer holds the player's session is rejected.
    return client.peer != nullptr && client.player != nullptr && client.player->logged_in &&
           server_player_session_peer(client.player) == client.peer;
}

// ---- chunk subscriptions ----

bool is_chunk_subscribed(player_id id, chunk_key chunk) {
    return subscription_places().contains(subscription_pair(id, chunk));
}

s64 player_chunk_subscription_count(player_id id) {
    const auto found = subscription_counts().find(id);
    return found == subscription_counts().end() ? 0 : found->second;
}

void add_chunk_subscription(player_id id, chunk_key chunk) {
    // The place is the current list size, stored before the push; a duplicate pair returns here,
    // leaving every index unchanged.
    const auto [place, added] = subscription_places().try_emplace(subscription_pair(id, chunk), subscriptions().size());
    if (!added) return;
    // The new entry's place is the list's largest, so it ends its chunk's places.
    chunk_subscriber_places()[chunk].push_back(subscriptions().size());
    subscriptions().push_back(ChunkSubscription{id, chunk});
    subscription_counts()[id] += 1;
}

void remove_chunk_subscription(player_id id, chunk_key chunk) {
    const auto found = subscription_places().find(subscription_pair(id, chunk));
    // A pair that is not subscribed is ignored.
    if (found != subscription_places().end()) remove_subscription_at(found->second);
}

// Logout: a walk over the list, once per session.
void remove_chunk_subscriptions_for_player(player_id id) {
    auto& list = subscriptions();
    std::size_t i = 0;
    // Stops as soon as the player's count is gone. After a removal, i does not advance, because
    // the last entry was moved into i. Example: [A,B,A] → remove at 0 → [A,B] → remove at 0 → [B]
    // → stop.
    while (i < list.size() && subscription_counts().contains(id)) {
        if (list[i].player_id == id) {
            remove_subscription_at(i);
        } else {
            ++i;
        }
    }
}

const std::vector<ChunkSubscription>& chunk_subscriptions() { return subscriptions(); }

std::span<const std::size_t> chunk_subscription_places(chunk_key chunk) {
    // The span views the vector stored in the map, so it lasts only until the next change to
    // subscriptions.
    const auto found = chunk_subscriber_places().find(chunk);
    if (found == chunk_subscriber_places().end()) return {};
    return found->second;
}

// All four structures are cleared together, so no index refers to a place that no longer exists.
void clear_chunk_subscriptions() {
    subscriptions().clear();
    subscription_places().clear();
    chunk_subscriber_places().clear();
    subscription_counts().clear();
}
// Registered on the WORLD lifetime, one order step after LIFETIME_ORDER_TABLES.
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_TABLES + 1, clear_chunk_subscriptions);

}  // namespace tamrik
