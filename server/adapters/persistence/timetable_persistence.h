// Saving a player's timetable: the write of the users row's timetable and
// the list of players whose write must be made again (a write that failed
// at once, or one a rolled-back batch handed back).
//
// Threads: main thread only (the owner of the main connection).
#pragma once

#include <vector>

#include "game/object/object.h"

namespace tamrik {

// Writes the player's timetable; false (and the player joins the retry
// list) when the write failed or there is no database connection. An
// invalid timetable is never written (false, nothing queued).
bool player_timetable_persist_authoritative(Player* player);
// Appends the player unless already listed.
void queue_player_timetable_persistence_retry(player_id id);
// Writes every listed player again; a player that is gone or written leaves
// the list.
void flush_player_timetable_persistence_retries();
void reset_player_timetable_persistence_retries();
const std::vector<player_id>& player_timetable_persistence_retries();

}  // namespace tamrik
