#include "server/adapters/login.h"

#include <algorithm>
#include <charconv>

#include "engine/lifetime.h"
#include "engine/assert.h"
#include "engine/definitions.h"
#include "engine/logging.h"
#include "engine/format.h"
#include "engine/utf8.h"
#include "game/world/chunk.h"
#include "game/world/home_claims.h"
#include "game/player.h"
#include "generated/rpc_events.h"
#include "generated/wire_records.h"
#include "server/adapters/account_creation_limits.h"
#include "server/adapters/chunk_generation_workers.h"
#include "server/adapters/exchange_subscriptions.h"
#include "server/adapters/peer_limits.h"
#include "server/adapters/persistence/account_persistence.h"
#include "server/adapters/persistence/camera_persistence.h"
#include "server/adapters/persistence/timetable_persistence.h"
#include "server/adapters/player_contract_projection.h"
#include "server/adapters/player_sessions.h"
#include "server/database/user_records.h"
#include "server/runtime_state.h"

namespace tamrik {

namespace {

// Lower-case hexadecimal digits of value, in temporary storage.
std::string_view hex_text(u32 value) {
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value, 16).ptr;
    return temp_copy(std::string_view(digits, static_cast<size_t>(end - digits)));
}

// The player id a logged-in peer carries, or null.
player_id* peer_player_id(ENetPeer* peer) { return peer == nullptr ? nullptr : static_cast<player_id*>(peer->data); }

void set_peer_player_id(ENetPeer* peer, player_id id) {
    delete peer_player_id(peer);
    peer->data = new player_id(id);
}

void clear_peer_player_id(ENetPeer* peer) {
    delete peer_player_id(peer);
    peer->data = nullptr;
}

enum class Home_Claim_Outcome : u8 { OK, CLAIM_FAILED, CHUNK_TABLE_FULL };

struct Home_Claim_Result {
    Home_Claim_Outcome outcome = Home_Claim_Outcome::CLAIM_FAILED;
    chunk_key home{};  // the home chunk, also the one that did not fit
};

// Claims the home chunk and makes room for its record first: the chunk
// record is made (EMPTY) before a new claim is written, so a full chunk
// table refuses the login before anything is claimed and no player ever
// holds a claim without its home chunk. A record made here for a claim that
// then fails is removed again.
Home_Claim_Result claim_home_chunk_with_room(player_id id) {
    const HomeClaimAllocation preview = preview_home_chunk_claim(id);
    bool reserved = false;
    if (preview.ok && get_chunk(preview.claim.key) == nullptr) {
        if (init_chunk(preview.claim.key) == nullptr) return {Home_Claim_Outcome::CHUNK_TABLE_FULL, preview.claim.key};
        reserved = true;
    }
    const HomeClaimAllocation claim = allocate_home_chunk_claim(id);
    if (!claim.ok) {
        if (reserved) (void)remove_chunk(preview.claim.key);
        return {Home_Claim_Outcome::CLAIM_FAILED, preview.claim.key};
    }
    tamrik_assert(claim.claim.key == preview.claim.key, "home claim of player % at % differs from its preview %", id,
                  claim.claim.key, preview.claim.key);
    return {Home_Claim_Outcome::OK, claim.claim.key};
}

// The home claim of a full login. Its account's row is stored (the login
// waited for it), so the claim's row, queued into the frame's batch and
// written again from memory when handed back, never goes out before the row
// it refers to; nothing here waits for the database.
Home_Claim_Result ensure_home_claim_for_login(player_id id) {
    const Home_Claim_Result claim = claim_home_chunk_with_room(id);
    if (claim.outcome != Home_Claim_Outcome::OK) return claim;
    queue_starter_state_if_needed(id, claim.home);
    // A starter state already pending skips the generation request; the
    // record made above must still be generated.
    const Chunk* home = get_chunk(claim.home);
    if (home != nullptr && home->generation_state == ChunkGenerationState::EMPTY) {
        (void)ensure_server_chunk_generation(claim.home, id, true);
    }
    return claim;
}

// Undoes the steps of a full login that is refused after the bind; the
// account stays, as after any refused login.
void undo_full_login(ENetPeer* peer, Player* player) {
    clear_peer_player_id(peer);
    (void)unbind_server_player_session(player->id, peer);
    player->logged_in = false;
    if (logged_in_player_count > 0) logged_in_player_count -= 1;
}

// ---- logins waiting for their account's row ----

struct PendingLogin {
    ENetPeer* peer = nullptr;
    // The connection the request came on: a slot taken over since gets no
    // answer.
    u32 connect_id = 0;
    player_id id{};
    // Later requests of the same name on the peer, answered after it.
    s64 repeats = 0;
};

// At most one per peer of the client host.
std::vector<PendingLogin>& pending_logins() {
    static std::vector<PendingLogin> list;
    return list;
}

PendingLogin* pending_login_of(const ENetPeer* peer) {
    for (PendingLogin& pending : pending_logins()) {
        if (pending.peer == peer) return &pending;
    }
    return nullptr;
}

bool login_pending_for(player_id id) {
    for (const PendingLogin& pending : pending_logins()) {
        if (pending.id == id) return true;
    }
    return false;
}

void drop_pending_login(const ENetPeer* peer) {
    std::erase_if(pending_logins(), [peer](const PendingLogin& pending) { return pending.peer == peer; });
}

bool pending_peer_connected(const PendingLogin& pending) {
    return pending.peer->state == ENET_PEER_STATE_CONNECTED && pending.peer->connectID == pending.connect_id;
}

// Full login, in the order of the login sequence: bind, home claim and
// starter state, the initial state, the reply, the clock, the arrival.
// False when it was refused (and undone).
bool full_login(ENetPeer* peer, Player* player) {
    const player_id id = player->id;
    set_peer_player_id(peer, id);
    const bool bound = bind_server_player_session(id, peer);
    tamrik_assert(bound, "could not bind server player session id=%", id);
    logged_in_player_count += 1;
    player->logged_in = true;

    const Home_Claim_Result home = ensure_home_claim_for_login(id);
    switch (home.outcome) {
        case Home_Claim_Outcome::OK: break;
        case Home_Claim_Outcome::CLAIM_FAILED:
            log_error(LOG_TOPIC_CONTENT, "Login: failed to ensure home chunk claim for player %.", id);
            break;
        case Home_Claim_Outcome::CHUNK_TABLE_FULL:
            log_error(LOG_TOPIC_CONTENT,
                      "Login: home chunk % of player % cannot be made: the chunk table is full (% chunks); "
                      "login refused.",
                      home.home, id, server_tilemap_chunk_count());
            undo_full_login(peer, player);
            send_login_reply(peer, LOGIN_RESULT::UNKNOWN_ACCOUNT, player_id{}, vec2{});
            return false;
    }

    send_init_players(peer);
    send_init_player_contracts(peer, id);
    const LoginStateSenders& state_senders = login_state_senders();
    if (state_senders.send_init_stockpiles != nullptr) state_senders.send_init_stockpiles(peer);
    // Every player's tasks, logged in or not, so players already online get
    // them again too.
    if (state_senders.send_init_tasks != nullptr) {
        for (auto& [player_key, table_player] : player_table()) state_senders.send_init_tasks(&table_player);
    }
    send_login_reply(peer, LOGIN_RESULT::OK, id, player_login_camera_position(player));
    send_world_clock_snapshot(peer);
    broadcast_rpc_player_login(id);
    return true;
}

// An account whose row the database refuses on its own: never stored, so
// nothing in the world refers to it (a claim is only made for a stored
// account). Its registration is undone, so a later login of the name makes
// the account anew instead of being refused for as long as the process runs.
void refuse_unstored_account(ENetPeer* peer, Player* player) {
    const player_id id = player->id;
    log_error(LOG_TOPIC_DATABASE, "Login: account '%' (id=%) has no stored row; login refused.",
              log_escape_text(player->username), id);
    account_persistence_forget(id);
    if (!home_claims().chunk_claims_by_player.contains(id)) (void)remove_player(id);
    send_login_reply(peer, LOGIN_RESULT::UNKNOWN_ACCOUNT, player_id{}, vec2{});
}

// The requests of the same name that came while the login waited get what a
// request on the peer gets now: OK and the clock when it is bound, the
// waiting login's refusal otherwise.
void answer_repeated_requests(ENetPeer* peer, s64 repeats, LOGIN_RESULT refusal) {
    for (s64 i = 0; i < repeats; ++i) {
        const player_id* bound_id = peer_player_id(peer);
        if (bound_id == nullptr) {
            send_login_reply(peer, refusal, player_id{}, vec2{});
            continue;
        }
        send_login_reply(peer, LOGIN_RESULT::OK, *bound_id, player_login_camera_position(get_player(*bound_id)));
        send_world_clock_snapshot(peer);
    }
}

// A waiting login whose account's row is known now.
void answer_pending_login(const PendingLogin& pending, AccountRowState state) {
    ENetPeer* peer = pending.peer;
    Player* player = get_player(pending.id);
    LOGIN_RESULT refusal = LOGIN_RESULT::UNKNOWN_ACCOUNT;
    if (player == nullptr) {
        send_login_reply(peer, refusal, player_id{}, vec2{});
    } else if (state == AccountRowState::REFUSED) {
        refuse_unstored_account(peer, player);
    } else if (player->logged_in && server_player_session_peer(player) != nullptr) {
        // Logged in elsewhere meanwhile.
        refusal = LOGIN_RESULT::ALREADY_LOGGED_IN;
        send_login_reply(peer, refusal, player_id{}, vec2{});
    } else {
        (void)full_login(peer, player);
    }
    answer_repeated_requests(peer, pending.repeats, refusal);
}

void reset_pending_logins() { pending_logins().clear(); }
LIFETIME_RESET(Lifetime::CONNECTIONS, LIFETIME_ORDER_FIRST, reset_pending_logins);

}  // namespace

// ---- login and logout ----

bool login_username_acceptable(std::string_view name) {
    if (name.size() > LOGIN_USERNAME_MAX_BYTES) return false;
    if (name.find('\0') != std::string_view::npos) return false;
    return utf8_valid(name);
}

void handle_login_request(Packet* reader, ENetPeer* peer) {
    std::string name;
    (void)packet_read(reader, &name);
    if (server_packet_failed(reader, peer, PACKET_TYPE::LOGIN_REQUEST)) return;

    // A peer bound to a player, or waiting to be, is answered from that
    // before any account is looked up or made: one connection cannot make
    // accounts by the thousand.
    if (const player_id* bound_id = peer_player_id(peer)) {
        const Player* bound = get_player(*bound_id);
        if (bound != nullptr && bound->username == name) {
            send_login_reply(peer, LOGIN_RESULT::OK, *bound_id, player_login_camera_position(bound));
            send_world_clock_snapshot(peer);
        } else {
            send_login_reply(peer, LOGIN_RESULT::ALREADY_AUTHENTICATED, player_id{}, vec2{});
        }
        return;
    }
    if (PendingLogin* pending = pending_login_of(peer)) {
        const Player* waiting = get_player(pending->id);
        if (waiting == nullptr || waiting->username != name) {
            send_login_reply(peer, LOGIN_RESULT::ALREADY_AUTHENTICATED, player_id{}, vec2{});
        } else if (pending->repeats < LOGIN_PENDING_REPEATS_MAX) {
            pending->repeats += 1;
        } else if (peer_warning_allowed(peer)) {
            log_warning(LOG_TOPIC_NETWORK, "Login: dropping a repeated request for '%' while its login waits.",
                        log_escape_text(name));
        }
        return;
    }

    if (!login_username_acceptable(name)) {
        if (peer_warning_allowed(peer)) {
            log_warning(LOG_TOPIC_NETWORK, "Login: refusing user name '%' that no account can hold.",
                        log_escape_text_clipped(name, LOGIN_LOGGED_REFUSED_NAME_MAX_BYTES));
        }
        send_login_reply(peer, LOGIN_RESULT::UNKNOWN_ACCOUNT, player_id{}, vec2{});
        return;
    }

    Player* player = get_player(name);
    if (player == nullptr) {
        // Past its address's allowance nothing is made: the answer of an
        // account that cannot be created.
        if (!new_account_allowed(peer)) {
            send_login_reply(peer, LOGIN_RESULT::UNKNOWN_ACCOUNT, player_id{}, vec2{});
            return;
        }
        u64 subscription_id = 0;
        const DbRead<player_id> created = db_create_user(server_db, name, &subscription_id);
        if (!created.ok()) {
            // The database's message may quote the name back, so it is escaped too.
            log_error(LOG_TOPIC_DATABASE, "Login: could not create account '%': %", log_escape_text(name),
                      log_escape_text(created.error()));
            send_login_reply(peer, LOGIN_RESULT::UNKNOWN_ACCOUNT, player_id{}, vec2{});
            return;
        }
        account_persistence_track_create(server_db, created.value(), subscription_id, name);
        player = register_new_player(created.value(), name);
        log_info(LOG_TOPIC_DATABASE, "Created account '%' (id=%).", log_escape_text(name), created.value());
    }
    const player_id id = player->id;

    // The world-owner account is never bound to a session.
    if (id.value == 0) {
        if (peer_warning_allowed(peer)) {
            log_warning(LOG_TOPIC_NETWORK, "Login: refusing the world-owner account '%'.", log_escape_text(name));
        }
        send_login_reply(peer, LOGIN_RESULT::UNKNOWN_ACCOUNT, player_id{}, vec2{});
        return;
    }

    ENetPeer* bound_peer = server_player_session_peer(player);
    if (player->logged_in && bound_peer == peer) {
        set_peer_player_id(peer, id);
        send_login_reply(peer, LOGIN_RESULT::OK, id, player_login_camera_position(player));
        send_world_clock_snapshot(peer);
        return;
    }
    // Logged in through another peer, or about to be.
    if ((player->logged_in && bound_peer != nullptr) || login_pending_for(id)) {
        send_login_reply(peer, LOGIN_RESULT::ALREADY_LOGGED_IN, player_id{}, vec2{});
        return;
    }

    switch (account_row_state(server_db, id)) {
        case AccountRowState::STORED: (void)full_login(peer, player); return;
        case AccountRowState::PENDING:
            pending_logins().push_back(PendingLogin{peer, peer->connectID, id, 0});
            peer_limits_login_waits(peer, true);
            return;
        case AccountRowState::REFUSED: refuse_unstored_account(peer, player); return;
    }
}

void process_pending_logins() {
    auto& list = pending_logins();
    for (size_t i = 0; i < list.size();) {
        const AccountRowState state = account_row_state(server_db, list[i].id);
        if (state == AccountRowState::PENDING && pending_peer_connected(list[i])) {
            i += 1;
            continue;
        }
        const PendingLogin pending = list[i];
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        // A connection that ended meanwhile was dropped by its logout; a slot
        // taken over by another connection gets nothing.
        if (pending_peer_connected(pending)) {
            answer_pending_login(pending, state);
            peer_limits_login_waits(pending.peer, false);
        }
    }
}

bool login_waits_on(const ENetPeer* peer) { return pending_login_of(peer) != nullptr; }

void handle_logout_request(ENetPeer* peer) {
    const player_id* stored = peer_player_id(peer);
    if (stored == nullptr) {
        // A login waiting for its account's row leaves nothing behind.
        drop_pending_login(peer);
        if (peer_churn_lines_allowed(peer)) log_info("player disconnected before logging in");
        return;
    }
    const player_id id = *stored;
    Player* player = get_player(id);
    clear_peer_player_id(peer);
    const bool unbound = unbind_server_player_session(id, peer);
    if (player == nullptr) return;
    if (!unbound) {
        log_info(LOG_TOPIC_NETWORK, "Ignoring disconnect from stale peer for %.", log_escape_text(player->username));
        return;
    }
    log_info("% disconnected.", log_escape_text(player->username));
    player->logged_in = false;
    if (logged_in_player_count > 0) logged_in_player_count -= 1;
    remove_chunk_subscriptions_for_player(id);
    server_remove_exchange_subscriptions_for_player(id);
    broadcast_rpc_player_logout(id);
}

void send_login_reply(ENetPeer* peer, LOGIN_RESULT result, player_id id, vec2 camera) {
    Packet packet{};
    packet_write(&packet, PACKET_TYPE::LOGIN_REPLY);
    packet_write(&packet, result);
    if (result == LOGIN_RESULT::OK) {
        packet_write(&packet, id);
        packet_write(&packet, camera);
    }
    if (peer_warning_allowed(peer)) {
        log_info(LOG_TOPIC_NETWORK, "Sending login reply: result=% player_id=% camera=%", result, id, camera);
    }
    (void)server_send_packet(peer, &packet, SERVER_SEND_CHANNEL);
}

// ---- players ----

Player* register_new_player(player_id id, std::string_view username) {
    Player player;
    player.id = id;
    player.username = std::string(username);
    player.colour = NEW_PLAYER_COLOUR;
    initialize_player_timetable(&player);
    log_info(LOG_TOPIC_NETWORK, "Registered new player id=% username='%' colour=%", id, log_escape_text(username),
             player.colour);
    player.task_manager = new TaskManager;
    init_task_manager(player.task_manager, id);
    store_player(player);
    Player* stored = get_player(id);
    if (stored != nullptr && !player_timetable_persist_authoritative(stored)) {
        queue_player_timetable_persistence_retry(id);
    }
    return stored;
}

vec2 player_login_camera_position(const Player* player) {
    if (player == nullptr) return vec2{};
    if (player->saved_camera_pos_set) return player->saved_camera_pos;
    const auto& claims = home_claims().chunk_claims_by_player;
    const auto found = claims.find(player->id);
    if (found == claims.end()) return vec2{};
    const chunk_key key = found->second.key;
    return vec2{static_cast<f32>(key.x) * LOGIN_CHUNK_WORLD_SIZE + LOGIN_CHUNK_CENTRE_OFFSET,
                static_cast<f32>(key.y) * LOGIN_CHUNK_WORLD_SIZE + LOGIN_CHUNK_CENTRE_OFFSET};
}

bool save_player_camera_position(player_id id, vec2 position) {
    if (Player* player = get_player(id)) {
        player->saved_camera_pos = position;
        player->saved_camera_pos_set = true;
    }
    return player_camera_persist(id, position);
}

bool load_accounts() {
    const DbRead<std::vector<Account>> read = db_read_accounts(server_db);
    if (!read.ok()) {
        log_error(LOG_TOPIC_DATABASE, "Failed to load account records from the database: %", read.error());
        return false;
    }
    log_info("Loaded % account records from the database.", static_cast<s64>(read->size()));
    for (const Account& account : read.value()) {
        Player player;
        player.id = player_id{account.id};
        player.username.assign(reinterpret_cast<const char*>(account.username), account.username_length);
        player.colour = unpack_player_colour(account.colour);
        player.timetable = account.timetable;
        log_info(LOG_TOPIC_NETWORK, "Loaded player account id=% username='%' packed_colour=0x% decoded_colour=%",
                 player.id, log_escape_text(player.username), hex_text(account.colour),
                 player.colour);
        player.saved_camera_pos = vec2{account.camera_x, account.camera_y};
        player.saved_camera_pos_set = account.camera_position_set;
        player.task_manager = new TaskManager;
        init_task_manager(player.task_manager, player.id);
        store_player(player);
        if (account.timetable_needs_repair) queue_player_timetable_persistence_retry(player.id);
    }
    return true;
}

void disconnect_player_sessions(u32 disconnect_data) {
    for (const PendingLogin& pending : pending_logins()) {
        if (pending_peer_connected(pending)) enet_peer_disconnect(pending.peer, disconnect_data);
    }
    for (auto& [id, player] : player_table()) {
        if (ENetPeer* peer = server_player_session_peer(&player)) {
            clear_peer_player_id(peer);
            enet_peer_disconnect(peer, disconnect_data);
        }
        player.logged_in = false;
    }
}

void release_peer_player_ids(ENetHost* host) {
    if (host == nullptr) return;
    for (size_t i = 0; i < host->peerCount; ++i) clear_peer_player_id(&host->peers[i]);
}

// ---- home claim and starter state ----

bool ensure_player_home_claim_and_starter_state(player_id id) {
    return ensure_home_claim_for_login(id).outcome == Home_Claim_Outcome::OK;
}

// ---- messages of the login sequence ----

LoginStateSenders& login_state_senders() {
    static LoginStateSenders senders;
    return senders;
}

void send_init_players(ENetPeer* peer) {
    log_info(LOG_TOPIC_NETWORK, "Sending init players: count=%", player_table_count());
    for (const auto& [id, player] : player_table()) {
        log_info(LOG_TOPIC_NETWORK, "Sending init player id=% username='%' colour=% logged_in=%", player.id,
                 log_escape_text(player.username), player.colour, player.logged_in);
        Packet packet{};
        packet_write(&packet, PACKET_TYPE::REPLICATION);
        packet_write(&packet, REPLICATION_TYPE::UPSERT);
        packet_write(&packet, OBJECT_TYPE::PLAYER);
        packet_write(&packet, player);
        (void)server_send_packet(peer, &packet, SERVER_SEND_CHANNEL);
    }
}

void send_world_clock_snapshot(ENetPeer* peer) {
    if (peer == nullptr) return;
    send_rpc_world_clock_snapshot(peer, server_state.world_clock.elapsed_game_seconds,
                                                server_state.world_clock.rate);
}


vec3 unpack_player_colour(u32 packed) {
    const auto channel = [packed](int shift) {
        return static_cast<f32>((packed >> shift) & 0xFFu) / LOGIN_COLOUR_CHANNEL_MAX;
    };
    return vec3{channel(24), channel(16), channel(8)};
}

}  // namespace tamrik
