/*
 * Runs the frame's bush checkpoint scan. checkpoint_generated_blocks_on starts at the saved cursor
 * and scans to the end of the live-block positions. While marks are left, it wraps and scans from
 * 0 up to the old cursor, then saves the position after the last mark. The range scan skips whole
 * chunks by their live-block count and opens only their bushes, giving the same results as the
 * full walk over every block.
 */
#include "server/adapters/persistence/generated_block_checkpoint.h"

#include <algorithm>

#include "engine/assert.h"
#include "engine/definitions.h"
#include "engine/timing.h"
#include "game/world/chunk.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/database/block_records.h"
#include "server/database/pipeline.h"
#include "server/runtime_state.h"

namespace tamrik {

namespace {

// The next frame's starting position; reset to 0 when no blocks are live or the last mark fell on
// the final position.
s64 the_cursor = 0;

bool is_destroyed(const Block& block) { return has_flag(block.state, BLOCK_STATE::DESTROYED); }

// Steps 1 and 2 of every kind: false when the block is not a clean, live,
// world-generated one or is seen for the first time (then stamped).
bool checkpoint_due(const Block& block, f64 now) {
    if (!block_id_is_generated(block.id) || is_destroyed(block) || block_persistence_is_dirty(&block)) return false;
    const f64 last = block_persistence_checkpoint_time(&block);
    // A zero time means never stamped: the first sighting only stamps, and the interval counts
    // from then.
    if (last == 0.0) {
        block_persistence_set_checkpoint_time(&block, now);
        return false;
    }
    // With the 5 s interval, a bush stamped at 10.0 is due from 15.0 on.
    return now - last >= GENERATED_BLOCK_CHECKPOINT_INTERVAL_SECONDS;
}

bool in_range(s64 p, s64 start, s64 stop) { return p >= start && (stop < 0 || p < stop); }

template <typename T>
void scan_array(BucketArray<T, STORAGE_BUCKET_SLOTS>& array, s64& p, s64 start, s64 stop, f64 now, s64* marked,
                s64* cursor) {
    for (T& block : array) {
        // DESTROYED blocks take no position, matching live_in and the chunk's live count, so p
        // agrees with the scan that skips by count.
        if (is_destroyed(block)) continue;
        // p still advances after the mark limit is reached, so the caller's total counts every
        // live block scanned.
        if (*marked < GENERATED_BLOCK_CHECKPOINT_MAX_MARKS_PER_FRAME && in_range(p, start, stop) &&
            mark_generated_block_checkpoint(block, now)) {
            *marked += 1;
            *cursor = p + 1;
        }
        p += 1;
    }
}

template <typename T>
s64 live_in(BucketArray<T, STORAGE_BUCKET_SLOTS>& array) {
    s64 n = 0;
    for (T& block : array) n += is_destroyed(block) ? 0 : 1;
    return n;
}

}  // namespace

bool mark_generated_block_checkpoint(Bush& block, f64 now) {
    if (!checkpoint_due(block, now)) return false;
    if (block.bushstate != BUSH_STATE::GROWING) return false;
    block_mark_persist_dirty(&block);
    block_persistence_set_checkpoint_time(&block, now);
    // This write carries a change deferred to the interval's end, too.
    (void)block_persistence_take_deferred_rewrite(&block);
    return true;
}

// Called for its side effect only: a first sighting stamps the checkpoint time.
bool mark_generated_block_checkpoint(Block& block, f64 now) {
    (void)checkpoint_due(block, now);
    return false;
}

void checkpoint_generated_blocks_range_full_walk(s64 start, s64 stop, f64 now, s64* marked, s64* cursor,
                                                 s64* total) {
    s64 p = 0;
    for (Chunk& chunk : world_tilemap().chunk_storage) {
        if (!chunk_is_ready(&chunk)) continue;
        for_each_block_array(chunk.blocks, [&](auto& array) { scan_array(array, p, start, stop, now, marked, cursor); });
    }
    *total = p;
}

void checkpoint_generated_blocks_range(s64 start, s64 stop, f64 now, s64* marked, s64* cursor, s64* total) {
    s64 base = 0;
    for (Chunk& chunk : world_tilemap().chunk_storage) {
        if (!chunk_is_ready(&chunk)) continue;
        const s64 end = base + chunk_live_block_count(&chunk);
        // Only bushes are ever marked: a chunk is opened only while marks are
        // left and its positions meet the range.
        if (*marked < GENERATED_BLOCK_CHECKPOINT_MAX_MARKS_PER_FRAME && end > start && (stop < 0 || base < stop) &&
            chunk.blocks._bush.size() > 0) {
            // Bed is the only kind scanned before Bush, so a chunk's first bush sits at base plus
            // its live beds.
            s64 p = base + live_in(chunk.blocks._bed);
            scan_array(chunk.blocks._bush, p, start, stop, now, marked, cursor);
        }
        // A skipped chunk still advances base by its count, so later positions match the full
        // walk.
        base = end;
    }
    *total = base;
}

s64 checkpoint_generated_blocks_on(DbState& db, f64 now, GeneratedBlockCheckpointRange range) {
    if (db.conn == nullptr) return 0;
    // Returning here leaves the cursor unchanged, so a later frame resumes at the same position.
    if (db_async_pipeline_busy(db)) return 0;
    const s64 saved = the_cursor;
    s64 marked = 0;
    s64 cursor = saved;
    s64 total = 0;
    range(saved, -1, now, &marked, &cursor, &total);
    // Wrap: with marks left and a nonzero start, scan 0 up to the old cursor, bounded by total.
    // E.g. saved 90, total 100, 3 marks found in 90..99: the wrap scans 0..89 for up to 5 more.
    if (total > 0 && marked < GENERATED_BLOCK_CHECKPOINT_MAX_MARKS_PER_FRAME && saved > 0) {
        s64 wrapped_total = 0;
        range(0, std::min(saved, total), now, &marked, &cursor, &wrapped_total);
    }
    // A cursor equal to total (a mark on the last position) starts the next scan at 0.
    the_cursor = total > 0 && cursor < total ? cursor : 0;
    if (marked > 0) {
        log_verbose(LOG_TOPIC_DATABASE, "generated_block.checkpoint marked=% cursor=% total=%", marked, the_cursor,
                    total);
    }
    return marked;
}

bool generated_block_checkpoint_counts_agree() {
    for (Chunk& chunk : world_tilemap().chunk_storage) {
        if (!chunk_is_ready(&chunk)) continue;
        s64 live = 0;
        for_each_block_array(chunk.blocks, [&](auto& array) { live += live_in(array); });
        if (live != chunk_live_block_count(&chunk)) {
            log_error(LOG_TOPIC_DATABASE, "chunk % counts % live blocks but holds %", chunk.key,
                      chunk_live_block_count(&chunk), live);
            return false;
        }
    }
    return true;
}

s64 checkpoint_generated_blocks() {
#if !defined(NDEBUG) || defined(TAMRIK_SANITIZER_BUILD)
    // The range scan's skipping by count is only correct while these counts match, so they are
    // checked before it runs.
    tamrik_assert(generated_block_checkpoint_counts_agree(),
                  "a chunk's live-block count disagrees with its blocks: a DESTROYED bit or a block was written "
                  "without its count");
#endif
    return checkpoint_generated_blocks_on(server_db, seconds_since_init(), checkpoint_generated_blocks_range);
}

s64 generated_block_checkpoint_cursor() { return the_cursor; }
void set_generated_block_checkpoint_cursor(s64 cursor) { the_cursor = cursor; }

}  // namespace tamrik
