// The chunk-waiter table: which players asked for a chunk and are owed its
// snapshot when it becomes READY.
//
// A list holds each player at most once, in request order. An entry exists
// from its first waiter (or a lookup with create set) until
// `server_clear_chunk_waiters` removes it. A pointer returned by
// `server_chunk_waiter_list` stays valid until that key is cleared or the
// table is reset (other keys' inserts do not move it).
//
// Threads: main thread only; no lock.
#pragma once

#include <vector>

#include "engine/math.h"
#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

using ChunkWaiterList = std::vector<player_id>;

// Nothing for player 0; otherwise appends the player unless already listed.
void server_add_chunk_waiter(chunk_key key, player_id player);
// The key's list; with create, an empty list is made when there is none.
ChunkWaiterList* server_chunk_waiter_list(chunk_key key, bool create);
// The list's length; 0 without an entry.
s64 server_chunk_waiter_count(chunk_key key);
// Drops the key's list and entry (nothing when absent).
void server_clear_chunk_waiters(chunk_key key);
// Drops every list.
void reset_server_chunk_waiters();

}  // namespace tamrik
