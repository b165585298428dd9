// The per-chunk lists of the blocks whose step may do something, so that a
// chunk's step costs in proportion to the blocks that change rather than to
// all of its blocks. The world map keeps the lists with each chunk and marks
// every block of a stepped kind as it enters the chunk's storage; the block
// kinds (game/block/block_steps.h) step the marked blocks, drop the ones whose
// step has nothing left to do, and are told (`schedule_block_step`) when work
// or a command makes a block's step do something again.
//
// One list per stepped kind, in the kinds' step order (bush, tree, wheat,
// iron ore): one bit per slot of the kind's bucket array, one word per
// bucket, so walking the set bits visits the marked blocks in storage order,
// exactly as a walk over the whole array would.
//
// Threads: the words are grown only where blocks are inserted (the main
// thread outside the step, or a generation worker on its own chunk); bits are
// set and cleared with atomic operations, so a block can be scheduled from
// any thread while the chunk's group steps.
#pragma once

#include <array>
#include <atomic>
#include <vector>

#include "engine/types.h"
#include "game/object/bucket_array.h"

namespace tamrik {

// The block kinds whose step can change a block, in step order.
enum class SteppedBlockKind : u8 {
    BUSH = 0,
    TREE = 1,
    WHEAT = 2,
    IRONORE = 3,
};
inline constexpr std::size_t STEPPED_BLOCK_KIND_COUNT = 4;

struct BlockStepLists {
    // Bit s of word b: the kind's block in bucket b, slot s may act.
    std::array<std::vector<u32>, STEPPED_BLOCK_KIND_COUNT> pending;
};

inline std::vector<u32>& block_step_words(BlockStepLists& lists, SteppedBlockKind kind) {
    return lists.pending[static_cast<std::size_t>(kind)];
}

// Marks a slot, growing the kind's words to reach its bucket. Growing is for
// the inserting thread only (see above).
inline void block_step_lists_mark(BlockStepLists& lists, SteppedBlockKind kind, BucketLocation where) {
    std::vector<u32>& words = block_step_words(lists, kind);
    if (where.bucket >= words.size()) words.resize(where.bucket + 1, 0);
    std::atomic_ref<u32>(words[where.bucket]).fetch_or(u32{1} << where.slot, std::memory_order_relaxed);
}

// Marks a slot whose bucket already has its word; false when it has none.
// Any thread.
inline bool block_step_lists_mark_existing(BlockStepLists& lists, SteppedBlockKind kind, BucketLocation where) {
    std::vector<u32>& words = block_step_words(lists, kind);
    if (where.bucket >= words.size()) return false;
    std::atomic_ref<u32>(words[where.bucket]).fetch_or(u32{1} << where.slot, std::memory_order_relaxed);
    return true;
}

inline bool block_step_lists_marked(BlockStepLists& lists, SteppedBlockKind kind, BucketLocation where) {
    std::vector<u32>& words = block_step_words(lists, kind);
    if (where.bucket >= words.size()) return false;
    return (std::atomic_ref<u32>(words[where.bucket]).load(std::memory_order_relaxed) & (u32{1} << where.slot)) != 0;
}

// Empties every list and releases its words (chunk teardown).
inline void block_step_lists_reset(BlockStepLists& lists) {
    for (std::vector<u32>& words : lists.pending) {
        words.clear();
        words.shrink_to_fit();
    }
}

}  // namespace tamrik
