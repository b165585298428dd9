// The world clock's reach beyond the game model (game/world_clock.h): its
// advance in the begin phase of each frame, the WORLD_CLOCK_SNAPSHOT
// broadcast every 10 s of server time and the write of its row every 30 s
// and at shutdown.
//
// Threads: main thread only.
#pragma once

#include "engine/types.h"

namespace tamrik {

// Advances the clock by the clamped dt, then broadcasts it every 10 s and
// writes it every 30 s of server time (with a database connection).
void update_world_clock(f64 dt);
void broadcast_world_clock_snapshot();
// Writes the world clock when a database connection exists.
bool persist_world_clock();

}  // namespace tamrik
