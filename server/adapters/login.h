// Login, logout and player registration: turns a connected peer into a
// logged-in player and back, creates accounts on a first login, loads the
// stored accounts at start-up, and sends the messages of the login sequence
// (players, the player's contracts, LOGIN_REPLY, WORLD_CLOCK_SNAPSHOT,
// PLAYER_LOGIN / PLAYER_LOGOUT).
//
// Per-peer data: a logged-in peer's ENet user-data pointer holds a heap
// `player_id` (new'd by login, deleted by logout); nothing else is stored per
// peer. A player is logged out (logged_in false, no session) or logged in
// (logged_in true, bound in player_sessions.h to exactly one peer).
//
// Accounts are named by user name alone (the protocol has no credential).
// A peer that is logged in (or whose login waits) is answered from its
// binding before any account is looked up or made: OK and the clock for its
// own name, ALREADY_AUTHENTICATED for any other. Names that the users table
// cannot hold (over 20 bytes, not UTF-8, holding a NUL byte) and the
// world-owner account 0 are refused with UNKNOWN_ACCOUNT, and so is a new
// name past its address's allowance of new accounts
// (account_creation_limits.h); nothing is stored then.
//
// The login never waits for the database. A created account's row is only
// queued in the frame's batch, and kept until it committed
// (persistence/account_persistence.h): a full login of an account whose row
// is not known stored yet waits, as a pending login, and the command phase
// (process_pending_logins) answers it, with the whole login sequence, once
// the row committed; a row the database refuses on its own refuses the
// login and undoes the registration. A pending login whose connection ends
// leaves nothing behind; requests of the same name on its peer are answered
// after it (up to LOGIN_PENDING_REPEATS_MAX), another name is
// ALREADY_AUTHENTICATED, and the same account from another peer is
// ALREADY_LOGGED_IN meanwhile. The home claim's row is queued the same way
// and written again from memory when handed back. A full login whose home
// chunk cannot be made because the chunk table is full is refused with
// UNKNOWN_ACCOUNT and an error line before anything is claimed (the account
// stays).
//
// A connection given up while a login waits (lost, or silent for the stall
// limit) hands the account's row back and the new connection sends it
// again: the login waits on. While it waits, its peer is out of reach of the
// login grace and of a newcomer's eviction (peer_limits_login_waits).
//
// Log lines: client text is escaped (engine/logging.h); the refusals and the
// login replies go through the peer's warning budget (peer_limits.h).
//
// Threads: main thread only (logins in the command phase, logouts in the
// receive phase). Nothing here locks. The pending logins name their peers:
// an entry goes with its peer's logout (and any that outlives its
// connection is dropped unanswered).
#pragma once

#include <enet/enet.h>

#include <string_view>
#include <vector>

#include "engine/math.h"
#include "engine/types.h"
#include "game/object/object.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/starter_state.h"

namespace tamrik {

// Longest user name in bytes (the users column and the stored account).
constexpr size_t LOGIN_USERNAME_MAX_BYTES = 20;
// Bytes of a refused name that its log line quotes (a request may carry
// 4096); the line gives the whole length after them.
constexpr size_t LOGIN_LOGGED_REFUSED_NAME_MAX_BYTES = 64;
// Requests of the same name a peer may send while its login waits; they
// are answered after it, further ones are dropped.
constexpr s64 LOGIN_PENDING_REPEATS_MAX = 8;
// World units of one chunk side, and the offset of its centre.
constexpr f32 LOGIN_CHUNK_WORLD_SIZE = 1024.0f;
constexpr f32 LOGIN_CHUNK_CENTRE_OFFSET = 512.0f;
// Largest value of one packed colour channel.
constexpr f32 LOGIN_COLOUR_CHANNEL_MAX = 255.0f;
// The colour of a new player.
constexpr vec3 NEW_PLAYER_COLOUR{1.0f, 1.0f, 1.0f};

// ---- login and logout ----

void handle_login_request(Packet* reader, ENetPeer* peer);
// Command phase, before the queued requests: answers the logins whose
// account's row is known now (stored, or refused by the database).
void process_pending_logins();
void handle_logout_request(ENetPeer* peer);
// True while a login of the peer waits for its account's row.
bool login_waits_on(const ENetPeer* peer);
void send_login_reply(ENetPeer* peer, LOGIN_RESULT result, player_id id, vec2 camera);
// True for a name the users table can hold: at most 20 bytes, valid UTF-8,
// no NUL byte.
bool login_username_acceptable(std::string_view name);

// ---- players ----

Player* register_new_player(player_id id, std::string_view username);
// Red in bits 31..24, green 23..16, blue 15..8; the low byte is ignored.
vec3 unpack_player_colour(u32 packed);
vec2 player_login_camera_position(const Player* player);
// Remembers the position in the player's record and writes it
// (player_camera_persist, persistence/camera_persistence.h: a save that does
// not land is written again from the record). True when the write went out.
bool save_player_camera_position(player_id id, vec2 position);
// Start-up: every stored account becomes a Player (logged out).
bool load_accounts();
// World reset: disconnects every bound peer and every peer whose login
// waits, clears every logged_in flag.
void disconnect_player_sessions(u32 disconnect_data);
// Shutdown, before the host is destroyed: frees the player id every peer of
// the host still carries.
void release_peer_player_ids(ENetHost* host);

// ---- home claim and starter state (the starter state: starter_state.h) ----

bool ensure_player_home_claim_and_starter_state(player_id id);

// ---- messages of the login sequence ----

// One UPSERT PLAYER message per player of the table, to the peer.
void send_init_players(ENetPeer* peer);

// The stockpiles and the tasks of a full login's initial state, sent after
// the players and the player's contracts: the stockpiles to the new peer,
// then every player's tasks to every logged-in player. Their senders sit in
// the replication layer above, which installs them at start-up; a slot left
// null sends nothing. Main thread.
struct LoginStateSenders {
    void (*send_init_stockpiles)(ENetPeer* peer) = nullptr;
    void (*send_init_tasks)(Player* player) = nullptr;
};
LoginStateSenders& login_state_senders();
// The server's world clock to one peer; nothing for a null peer.
void send_world_clock_snapshot(ENetPeer* peer);
// The RPC events of the login sequence (WORLD_CLOCK_SNAPSHOT, PLAYER_LOGIN,
// PLAYER_LOGOUT) are the generated senders of generated/rpc_events.h.

}  // namespace tamrik
