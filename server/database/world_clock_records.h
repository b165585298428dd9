// The single world-clock row: read at start-up, written on schedule, after a
// debug change of the clock and at shutdown.
//
// The row (id 1) exists from the first migration on and is only ever updated;
// it stores the elapsed game seconds only (the rate always restarts at 1).
//
// Threads: main thread only, on the main connection. The reader needs the
// pipeline to be inactive (start-up, or inside a synchronous barrier); the
// writer works in either mode: with the pipeline active its statement joins
// the open batch and commits with it.
#pragma once

#include "engine/types.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

// The row's key, and the object id its write carries in the pipeline.
constexpr u64 WORLD_CLOCK_ROW_ID = 1;

// Fails when the query fails, the table does not hold exactly one row
// ("read.world_clock expected 1 row, got %"), or the stored value is not a
// finite number ("read.world_clock invalid elapsed_game_seconds"). The value
// is the stored elapsed game seconds.
DbRead<f64> db_read_world_clock(DbState& db);

// In pipeline mode success means the statement was queued; otherwise it ran.
DbOutcome db_upsert_world_clock(DbState& db, f64 elapsed_game_seconds);

}  // namespace tamrik
