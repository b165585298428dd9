// Checkpoints of growing world-generated bushes: a bush grows every step
// without a world change, so once per frame, just before the frame flush,
// a scan in a rotating order marks for writing up to
// GENERATED_BLOCK_CHECKPOINT_MAX_MARKS_PER_FRAME world-generated bushes that
// are GROWING, clean and last checkpointed at least
// GENERATED_BLOCK_CHECKPOINT_INTERVAL_SECONDS ago; the flush writes them.
//
// Scan order and positions: every READY chunk in chunk-storage order (a chunk
// still being generated belongs to its worker), in each the block kinds Bed,
// Bush, Door, Exchange, Tree, Wall, Wheat, Workshop, IronOre, each in storage
// order; a block's position counts the blocks without DESTROYED before it.
// The saved cursor is the position where the next frame's scan begins.
//
// The scan does not walk every block: each chunk keeps its live-block count
// (Chunk::live_blocks), so whole chunks before the cursor are skipped by
// count, and only bushes are examined (no other kind is ever marked; their
// first checkpoint time is set when their chunk is finished). Marks, cursor
// and total equal those of the walk over every block
// (checkpoint_generated_blocks_range_full_walk, kept for tests and the
// benchmark). Builds with assertions check the counts every frame.
//
// Threads: main thread, in the publish phase while the chunk-group threads
// wait. The cursor is one process-wide value.
#pragma once

#include "engine/types.h"
#include "game/object/object.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

inline constexpr f64 GENERATED_BLOCK_CHECKPOINT_INTERVAL_SECONDS = 5.0;
inline constexpr s64 GENERATED_BLOCK_CHECKPOINT_MAX_MARKS_PER_FRAME = 8;

// The frame's checkpoint on the main connection: 0 without a connection or
// while the pipeline has a batch open or results unanswered; otherwise the
// number of bushes marked, with the verbose line
// "generated_block.checkpoint marked=% cursor=% total=%" when any was.
s64 checkpoint_generated_blocks();

// A scan of the blocks whose position p has start <= p and (stop < 0 or
// p < stop), while *marked is below the limit: each block marked adds 1 to
// *marked and sets *cursor to p + 1; *total receives the number of live
// blocks in the scanned chunks.
using GeneratedBlockCheckpointRange = void (*)(s64 start, s64 stop, f64 now, s64* marked, s64* cursor, s64* total);
void checkpoint_generated_blocks_range(s64 start, s64 stop, f64 now, s64* marked, s64* cursor, s64* total);
void checkpoint_generated_blocks_range_full_walk(s64 start, s64 stop, f64 now, s64* marked, s64* cursor,
                                                 s64* total);
// The frame's steps on db at time now with the given range scan.
s64 checkpoint_generated_blocks_on(DbState& db, f64 now, GeneratedBlockCheckpointRange range);

// The per-block decision: a world-generated, live, clean bush seen for the
// first time gets now as its checkpoint time; one checkpointed at least the
// interval ago and GROWING is marked dirty and gets now (a change the
// world-change consumers deferred to the interval's end goes with that
// write). Every other kind only receives its first checkpoint time and is
// never marked.
bool mark_generated_block_checkpoint(Bush& block, f64 now);
bool mark_generated_block_checkpoint(Block& block, f64 now);

s64 generated_block_checkpoint_cursor();
void set_generated_block_checkpoint_cursor(s64 cursor);

// Each READY chunk's live-block count equals the count of its stored blocks
// without DESTROYED (false with an error line naming the chunk otherwise).
bool generated_block_checkpoint_counts_agree();

}  // namespace tamrik
