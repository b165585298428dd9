// The world clock's reach beyond the game model (game/world_clock.h): its
// advance in the begin phase of each frame, the WORLD_CLOCK_SNAPSHOT
// broadcast every 10 s of server time and the write of its row every 30 s
// and at shutdown.
//
// The row is written from the clock as it is at the time of the write, so a
// write made again never puts an older clock over a newer one. A write that
// could not be sent (no connection), was refused, or was handed back by a
// batch that rolled back or was lost with the connection is owed: it goes out
// again in the first frame the database takes it, ahead of the schedule. A
// failure is logged once ("World-clock persistence failed: %"), however
// long the write stays owed; a write that keeps failing on its own is kept
// apart by the frame flush's isolation (PersistKind::WORLD_CLOCK) and written
// by its probes meanwhile.
//
// Threads: main thread only.
#pragma once

#include "engine/types.h"

namespace tamrik {

// Advances the clock by the clamped dt, then broadcasts it every 10 s and
// writes it every 30 s of server time, or at once while a write is owed
// (with a database connection).
void update_world_clock(f64 dt);
void broadcast_world_clock_snapshot();
// Writes the world clock (queued into the open batch while the pipeline
// runs); false, and the write owed, without a connection, while the flush
// holds it, or when it is refused.
bool persist_world_clock();
// Installs the clock's routes into the frame flush. Called by init.
void install_world_clock_persistence();
// Forgets an owed write (with the connections' state).
void reset_world_clock_persistence();

}  // namespace tamrik
