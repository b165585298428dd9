/*
 * Keeps per-chunk bit lists of the blocks that have work of their own, and steps only those each
 * frame. Each bucket's 32-bit word holds one bit per slot. schedule_block_step sets a block's bit;
 * step_chunk_blocks steps every set bit and clears the bits of blocks that no longer act, as
 * block_step_acts decides. In debug and sanitizer builds post_update_chunk asserts that every
 * acting block is listed, so code that makes a block act must schedule it.
 * step_every_block_of_chunk bypasses the lists.
 */
#include "game/block/block_steps.h"

#include <atomic>
#include <bit>

#include "engine/assert.h"
#include "game/block/block_kinds.h"
#include "game/world/block_step_lists.h"
#include "game/world/chunk.h"
#include "game/world/step_hooks.h"

namespace tamrik {

namespace {

#if !defined(NDEBUG) || defined(TAMRIK_SANITIZER_BUILD)
constexpr bool CHECK_STEP_LISTS_EVERY_FRAME = true;
#else
constexpr bool CHECK_STEP_LISTS_EVERY_FRAME = false;
#endif

bool is_destroyed(const Block& block) { return has_flag(block.state, BLOCK_STATE::DESTROYED); }

template <typename T>
bool live_and_acting(const T& block) {
    return !is_destroyed(block) && block_step_acts(block);
}

// Steps the listed blocks of one kind in storage order. A bit is cleared
// before the block is looked at again, so a schedule from another thread in
// between is never lost: either this look sees the new state or the
// schedule's bit survives.
template <typename T, u32 N>
void step_listed(BucketArray<T, N>& array, std::vector<u32>& words, f32 dt) {
    for (u32 bucket = 0; bucket < words.size(); ++bucket) {
        std::atomic_ref<u32> word(words[bucket]);
        // bits is a snapshot of the word, and bits &= bits - 1 drops its lowest set bit. Example:
        // 0b1010 visits slot 1, then slot 3.
        for (u32 bits = word.load(std::memory_order_relaxed); bits != 0; bits &= bits - 1) {
            const u32 slot = static_cast<u32>(std::countr_zero(bits));
            T* block = array.at(BucketLocation{bucket, slot});
            if (block && live_and_acting(*block)) update_block(*block, dt);
            // A block still acting after its step keeps its bit.
            if (block && live_and_acting(*block)) continue;
            const u32 bit = u32{1} << slot;
            word.fetch_and(~bit, std::memory_order_relaxed);
            if (block && live_and_acting(*block)) word.fetch_or(bit, std::memory_order_relaxed);
        }
    }
}

template <typename T, u32 N>
s64 listed_count(BucketArray<T, N>& array, std::vector<u32>& words) {
    s64 count = 0;
    for (u32 bucket = 0; bucket < words.size(); ++bucket) {
        for (u32 bits = std::atomic_ref<u32>(words[bucket]).load(std::memory_order_relaxed); bits != 0; bits &= bits - 1) {
            // Only bits whose slot holds a block are counted; bits over empty slots are not.
            if (array.at(BucketLocation{bucket, static_cast<u32>(std::countr_zero(bits))})) ++count;
        }
    }
    return count;
}

template <typename T, u32 N>
Block* first_unlisted(BucketArray<T, N>& array, BlockStepLists& lists, SteppedBlockKind kind) {
    return array.scan([&](T& block, BucketLocation where) {
        return live_and_acting(block) && !block_step_lists_marked(lists, kind, where);
    });
}

template <typename T, u32 N>
void schedule_in(BucketArray<T, N>& array, BlockStepLists& lists, SteppedBlockKind kind, T* block) {
    BucketLocation where;
    // A block not found in this array is not scheduled.
    if (!array.locate(block, &where)) return;
    if (!block_step_lists_mark_existing(lists, kind, where)) block_step_lists_mark(lists, kind, where);
}

}  // namespace

bool block_step_acts(const Bush& bush) {
    return bush.bushstate == BUSH_STATE::IDLE || bush.bushstate == BUSH_STATE::GROWING;
}

// A tree acts only once it is felled and has a producer, the same condition under which
// update_block does anything.
bool block_step_acts(const Tree& tree) { return tree.health <= 0 && tree.economic_producer_id.value != 0; }

bool block_step_acts(const Wheat& wheat) { return wheat.wheatstate == WHEAT_STATE::GROWING; }

bool block_step_acts(const IronOre& ore) { return ore.health <= 0 && ore.economic_producer_id.value != 0; }

void step_chunk_blocks(Chunk& chunk, f32 dt) {
    BlockStorage& blocks = chunk.blocks;
    BlockStepLists& lists = chunk.step_lists;
    step_listed(blocks._bush, block_step_words(lists, SteppedBlockKind::BUSH), dt);
    step_listed(blocks._tree, block_step_words(lists, SteppedBlockKind::TREE), dt);
    step_listed(blocks._wheat, block_step_words(lists, SteppedBlockKind::WHEAT), dt);
    step_listed(blocks._ironore, block_step_words(lists, SteppedBlockKind::IRONORE), dt);
}

void step_every_block_of_chunk(Chunk& chunk, f32 dt) {
    for_each_block(chunk.blocks, [dt](auto& block) {
        if (is_destroyed(block)) return;
        // The requires-expression skips, at compile time, kinds with no update_block overload;
        // block_step_acts is not consulted here.
        if constexpr (requires { update_block(block, dt); }) update_block(block, dt);
    });
}

void post_update_chunk(Chunk& chunk) {
    if (!CHECK_STEP_LISTS_EVERY_FRAME) return;
    const Block* missing = block_missing_from_step_lists(chunk);
    tamrik_assert(missing == nullptr, "block % at % acts but is missing from the step lists of chunk %",
                  missing ? missing->id : block_id{}, missing ? missing->pos : world_tile{}, chunk.key);
}

void schedule_block_step(Block* block) {
    if (!block) return;
    Chunk* chunk = get_chunk(block->pos);
    if (!chunk) return;
    BlockStorage& blocks = chunk->blocks;
    BlockStepLists& lists = chunk->step_lists;
    // Kinds other than these four are never put on the lists.
    const BLOCK_TYPE kind = block_type_of(block->block_type);
    switch (kind) {
        case BLOCK_TYPE::BUSH:
            schedule_in(blocks._bush, lists, SteppedBlockKind::BUSH, static_cast<Bush*>(block));
            return;
        case BLOCK_TYPE::TREE:
            schedule_in(blocks._tree, lists, SteppedBlockKind::TREE, static_cast<Tree*>(block));
            return;
        case BLOCK_TYPE::WHEAT:
            schedule_in(blocks._wheat, lists, SteppedBlockKind::WHEAT, static_cast<Wheat*>(block));
            return;
        case BLOCK_TYPE::IRONORE:
            schedule_in(blocks._ironore, lists, SteppedBlockKind::IRONORE, static_cast<IronOre*>(block));
            return;
        default: return;
    }
}

s64 block_step_listed_count(Chunk& chunk) {
    BlockStorage& blocks = chunk.blocks;
    BlockStepLists& lists = chunk.step_lists;
    return listed_count(blocks._bush, block_step_words(lists, SteppedBlockKind::BUSH)) +
           listed_count(blocks._tree, block_step_words(lists, SteppedBlockKind::TREE)) +
           listed_count(blocks._wheat, block_step_words(lists, SteppedBlockKind::WHEAT)) +
           listed_count(blocks._ironore, block_step_words(lists, SteppedBlockKind::IRONORE));
}

Block* block_missing_from_step_lists(Chunk& chunk) {
    BlockStorage& blocks = chunk.blocks;
    BlockStepLists& lists = chunk.step_lists;
    if (Block* b = first_unlisted(blocks._bush, lists, SteppedBlockKind::BUSH)) return b;
    if (Block* b = first_unlisted(blocks._tree, lists, SteppedBlockKind::TREE)) return b;
    if (Block* b = first_unlisted(blocks._wheat, lists, SteppedBlockKind::WHEAT)) return b;
    return first_unlisted(blocks._ironore, lists, SteppedBlockKind::IRONORE);
}

}  // namespace tamrik
