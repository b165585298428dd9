// The player session table: which ENet peer each logged-in player uses.
//
// The table maps a player id to one peer; player 0 (the world-owner account)
// is never bound. It holds nothing but these pairs: the peer's own user-data
// pointer (set by login, cleared by logout) and the player's `logged_in` flag
// are kept by login.h. A peer handle in the table is only valid while the
// host has not reused its slot; logout unbinds it on the disconnect event.
//
// Threads: main thread only, no lock.
#pragma once

#include <enet/enet.h>

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

// False for id 0 or a null peer; otherwise binds the id to the peer,
// replacing an earlier binding.
bool bind_server_player_session(player_id id, ENetPeer* peer);
// False when nothing is bound to the id, or when a non-null peer is given
// and another peer is bound (that newer binding stays); otherwise removes it.
bool unbind_server_player_session(player_id id, ENetPeer* peer);
// Null for id 0 and for an id without a binding.
ENetPeer* server_player_session_peer(player_id id);
// The same for the player's id; null for a null player.
ENetPeer* server_player_session_peer(const Player* player);
s64 server_player_session_count();
void reset_server_player_sessions();

}  // namespace tamrik
