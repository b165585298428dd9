// Saving a player's camera position: the write of the users row's camera
// columns, and the list of players whose camera must be written again.
//
// A save is written at once (queued into the open batch while the pipeline
// runs). A save of a known player that cannot be sent (no connection), is
// refused, or is handed back by a batch that rolled back or was lost with the
// connection (persistence_route_failed_write) puts the player on the retry
// list once; every frame, before the frame flush, each listed player's camera
// is written again from its Player record while the connection is up. So
// the position written again is always the player's latest: an older one
// never lands over a newer one. An id that no player holds has no record to
// write from: a save of it that did not land leaves the list with a warning.
// A camera write that keeps failing on its own is kept apart by the frame
// flush's isolation (PersistKind::PLAYER_CAMERA): while it is held, saves
// wait on the list and the flush's probes write it.
//
// The writes use the server's main connection (server_db).
//
// Threads: main thread only (the owner of the main connection).
#pragma once

#include <vector>

#include "engine/math.h"
#include "game/object/object.h"

namespace tamrik {

struct DbState;

// Writes the position as the player's camera (the caller has put it into the
// player's record). True when the statement went out (queued or run); false
// when it was refused (logged: "Failed to persist camera position for player
// %: %") or could not be sent; a known player's camera then waits on the
// retry list.
bool player_camera_persist(player_id id, vec2 position);

// Appends the id unless already listed; 0 is ignored.
void queue_player_camera_persistence_retry(player_id id);
// With a connection: writes every listed player's camera from its record,
// except those the flush holds; a written one leaves the list, and so does an
// id no player holds (with its warning).
void flush_player_camera_persistence_retries();
// The frame flush's write of one held camera into its probe batch, from the
// player's record; it leaves the retry list, and a refusal puts it back.
void write_held_player_camera(DbState& db, player_id id);

void reset_player_camera_persistence_retries();
const std::vector<player_id>& player_camera_persistence_retries();

}  // namespace tamrik
