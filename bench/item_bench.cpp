// Costs of the item operations against the size of what they work on, all
// measured in one run so the ratios compare directly:
// - a transfer (to a carrier and back within a group, and to another group
//   and back) in pools of 10,000 stacks beside pools of 10: the move and its
//   pool checks touch only the entries they change (release build);
// - lookups in the item locator index on eight threads beside one: the
//   lookups take no lock and write nothing shared;
// - a spawn that merges, and find_best_stack, over 10,000 lying stacks beside
//   1,000: both walk the lying stacks once.
// Prints: median nanoseconds per operation, then the ratios with their targets.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "game/changes/committed_change_recorders.h"
#include "game/changes/committed_changes.h"
#include "game/item/item_moves.h"
#include "game/item/item_pool.h"
#include "game/item/item_search.h"
#include "game/item/item_spawning.h"
#include "game/world/block_placement.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"

namespace tamrik {
namespace {

using Clock = std::chrono::steady_clock;

// Pool sizes for the transfer comparison; the large pool is a thousand times the small one.
constexpr s64 SMALL_POOL = 10;
constexpr s64 LARGE_POOL = 10000;
// Lying-stack counts for the merge and search comparison; the ratio between them is ten.
constexpr s64 FEW_LYING = 1000;
constexpr s64 MANY_LYING = 10000;
// Each figure is the median of 31 samples, which is index 15 of the sorted samples.
constexpr int REPEATS = 31;
// Transfers run in pairs, so one sample of 2000 operations is 1000 round trips; the spawn loop
// uses the same count.
constexpr int TRANSFERS_PER_SAMPLE = 2000;
constexpr int SEARCHES_PER_SAMPLE = 20;
// Every id from 1 up to this count is put in the index, and lookups draw only from that range, so
// each one should find its entry.
constexpr u64 LOCATOR_ENTRIES = 200000;
constexpr u64 LOOKUPS_PER_THREAD = 4000000;
constexpr int LOOKUP_THREADS = 8;
constexpr int LOOKUP_RUNS = 3;
// Players that own the stacks: one stack per (tile, player) never merges.
constexpr u64 OWNERS = 16;

// Times fn repeats times and divides each sample by the number of operations it performs. Any
// cleanup fn does inside the timed call, such as emptying journals, is part of the sample.
template <typename Fn>
f64 median_ns(int repeats, int operations, Fn&& fn) {
    std::vector<f64> samples;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        fn();
        samples.push_back(std::chrono::duration<f64, std::nano>(Clock::now() - start).count() / operations);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Resets the chunk groups, chunks, group storage and host, so each measurement starts from an
// empty world.
void clear_world() {
    shutdown_chunk_groups();
    reset_tilemap_chunks();
    reset_tilemap_chunk_group_storage();
    reset_authoritative_host();
}

// Two lone chunks, groups 1 and 2.
void load_two_groups() {
    // The chunks at x = 0 and x = 10 are apart, and become groups 1 and 2 in the order they are
    // added.
    for (const chunk_key key : {chunk_key{0, 0}, chunk_key{10, 0}}) {
        Chunk* chunk = init_chunk(key);
        chunk->tiles.fill(TILE_TYPE::GRASS);
        chunk->generation_state = ChunkGenerationState::FINALIZING;
        add_chunk_to_a_group_or_make_a_new_one(chunk);
        chunk->generation_state = ChunkGenerationState::READY;
    }
}

// OWNERS consecutive indices share one tile, and each gets a different owner through i % OWNERS,
// so fill gives one stack per (tile, owner). For example i = 35 gives local 35 / 16 = 2 and owner
// 1 + 35 % 16 = 4. The x offset of (group - 1) * 10 chunks puts group 2's tiles in the chunk at x
// = 10.
world_tile tile_of(u64 group, s64 i) {
    const s64 local = i / static_cast<s64>(OWNERS) % CHUNK_TILE_COUNT;
    return world_tile{static_cast<s64>(group - 1) * 10 * CHUNK_SIDE_TILES + local % CHUNK_SIDE_TILES,
                      local / CHUNK_SIDE_TILES};
}

// count lying stacks in the group, none merged.
void fill(u64 group, s64 count) {
    // Spawns count single logs; the owner pattern matches tile_of, so no spawn lands on an
    // existing stack.
    for (s64 i = 0; i < count; ++i) {
        const player_id owner{1 + static_cast<u64>(i) % OWNERS};
        (void)spawn_log(tile_of(group, i), 1, owner);
    }
}

// Clears the committed-change journal of every group and the global one, so repeated samples do
// not keep growing them.
void empty_journals() {
    for (ChunkGroup& group : world_tilemap().groups) clear_committed_change_journal(&group.committed_changes);
    clear_committed_change_journal(global_committed_changes());
}

struct TransferFigures {
    f64 within_group_ns = 0.0;
    f64 across_groups_ns = 0.0;
};

// Builds two groups with pool_size stacks each and an elf in group 1, then moves the middle stack
// of group 1's pool. Every timed pair ends with the stack back at home in group 1, so each sample
// starts from the same state.
TransferFigures measure_transfers(s64 pool_size) {
    clear_world();
    load_two_groups();
    fill(1, pool_size);
    fill(2, pool_size);
    ChunkGroup& group = *find_chunk_group_by_id(chunk_group_id{1});
    Elf elf;
    elf.id = next_entity_id();
    elf.p = tile_to_world_center(world_tile{5, 5});
    entity_storage_add(&group.entities, elf);
    register_entity_in_group(elf.id, &group);
    // Picking the middle entry keeps the moved stack away from both ends of the pool.
    const item_id moving = group.item_pool.stacks[group.item_pool.stacks.size() / 2].id;
    const world_tile home = *get_item_pos(moving);
    TransferFigures figures;
    figures.within_group_ns = median_ns(REPEATS, TRANSFERS_PER_SAMPLE, [&] {
        for (int i = 0; i < TRANSFERS_PER_SAMPLE; i += 2) {
            (void)transfer_item_between_owners(moving, item_owner_entity(elf.id), KEEP_ITEM_POSITION);
            (void)transfer_item_between_owners(moving, item_owner_chunk_group(chunk_group_id{1}), home);
        }
        empty_journals();
    });
    // This tile lies in the chunk at x = 10, which is group 2.
    const world_tile away{10 * CHUNK_SIDE_TILES + 3, 3};
    figures.across_groups_ns = median_ns(REPEATS, TRANSFERS_PER_SAMPLE, [&] {
        for (int i = 0; i < TRANSFERS_PER_SAMPLE; i += 2) {
            (void)transfer_item_between_owners(moving, item_owner_chunk_group(chunk_group_id{2}), away);
            (void)transfer_item_between_owners(moving, item_owner_chunk_group(chunk_group_id{1}), home);
        }
        empty_journals();
    });
    return figures;
}

struct LyingFigures {
    f64 merge_ns = 0.0;
    f64 search_ns = 0.0;
};

// Measures spawns that merge and searches over lying stacks in group 1 alone.
LyingFigures measure_lying(s64 lying) {
    clear_world();
    load_two_groups();
    fill(1, lying);
    LyingFigures figures;
    std::mt19937_64 random(11);
    // The random index picks an existing (tile, owner) pair, so each spawn adds to a stack already
    // lying there rather than creating a new one.
    figures.merge_ns = median_ns(REPEATS, TRANSFERS_PER_SAMPLE, [&] {
        for (int i = 0; i < TRANSFERS_PER_SAMPLE; ++i) {
            const s64 at = static_cast<s64>(random() % static_cast<u64>(lying));
            (void)spawn_log(tile_of(1, at), 1, player_id{1 + static_cast<u64>(at) % OWNERS});
        }
        empty_journals();
    });
    figures.search_ns = median_ns(REPEATS, SEARCHES_PER_SAMPLE, [&] {
        for (int i = 0; i < SEARCHES_PER_SAMPLE; ++i) {
            const std::optional<item_id> found = find_best_stack(&type::Log, world_tile{31, 31}, 1);
            // Released at once, so every search walks the same stacks.
            if (found) get_item(*found)->state = ITEM_STATE::NONE;
        }
        empty_journals();
    });
    return figures;
}

// Lookups per second of `threads` threads over one index, the best of a few
// runs (the machine may be shared). Thread start-up is inside the timing; it
// is small beside the lookups.
f64 locator_lookups_per_second(const ItemLocatorIndex& index, int threads) {
    f64 best = 0.0;
    for (int run = 0; run < LOOKUP_RUNS; ++run) {
        std::atomic<u64> found{0};
        const auto start = Clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                std::mt19937_64 random(static_cast<u64>(t) + 1);
                u64 hits = 0;
                for (u64 i = 0; i < LOOKUPS_PER_THREAD; ++i) {
                    if (index.find(item_id{1 + random() % LOCATOR_ENTRIES})) ++hits;
                }
                found.fetch_add(hits);
            });
        }
        for (std::thread& worker : workers) worker.join();
        const f64 seconds = std::chrono::duration<f64>(Clock::now() - start).count();
        // Every id in range was set, so a total lower than the number of lookups made means some
        // lookups found nothing; only a message is printed.
        if (found.load() != LOOKUPS_PER_THREAD * static_cast<u64>(threads)) std::printf("locator lookups missed entries\n");
        // The rate is all lookups of all threads divided by the wall time of the run, and the best
        // run is kept.
        best = std::max(best, static_cast<f64>(LOOKUPS_PER_THREAD) * threads / seconds);
    }
    return best;
}

}  // namespace
}  // namespace tamrik

int main() {
    using namespace tamrik;
    install_item_committed_change_lookups();

    const TransferFigures small = measure_transfers(SMALL_POOL);
    const TransferFigures large = measure_transfers(LARGE_POOL);
    const LyingFigures few = measure_lying(FEW_LYING);
    const LyingFigures many = measure_lying(MANY_LYING);
    // The world is cleared before the index test, which builds its own index and uses no world
    // state.
    clear_world();

    ItemLocatorIndex index;
    for (u64 id = 1; id <= LOCATOR_ENTRIES; ++id) {
        // The entries spread over eight group ids through 1 + id % 8, and each has its id as its
        // second value.
        index.set(item_id{id}, ItemLocator{chunk_group_id{1 + id % 8}, static_cast<s64>(id)});
    }
    const f64 one_thread = locator_lookups_per_second(index, 1);
    const f64 two_threads = locator_lookups_per_second(index, 2);
    const f64 four_threads = locator_lookups_per_second(index, 4);
    const f64 eight_threads = locator_lookups_per_second(index, LOOKUP_THREADS);

    // Reports which pool-check mode is active, since a debug or sanitizer build walks whole pools
    // and the transfer ratio targets assume otherwise.
    std::printf("pool checks: %s\n", item_pool_checks_walk_whole_pools() ? "whole pools (debug or sanitizer build)"
                                                                          : "touched entries");
    std::printf("transfer within a group, pools of %5lld:   %10.1f ns\n", static_cast<long long>(SMALL_POOL),
                small.within_group_ns);
    std::printf("transfer within a group, pools of %5lld:   %10.1f ns\n", static_cast<long long>(LARGE_POOL),
                large.within_group_ns);
    std::printf("transfer across groups, pools of %5lld:    %10.1f ns\n", static_cast<long long>(SMALL_POOL),
                small.across_groups_ns);
    std::printf("transfer across groups, pools of %5lld:    %10.1f ns\n", static_cast<long long>(LARGE_POOL),
                large.across_groups_ns);
    std::printf("spawn with merge, %5lld lying stacks:      %10.1f ns\n", static_cast<long long>(FEW_LYING), few.merge_ns);
    std::printf("spawn with merge, %5lld lying stacks:      %10.1f ns\n", static_cast<long long>(MANY_LYING),
                many.merge_ns);
    std::printf("find_best_stack, %5lld lying stacks:       %10.1f ns\n", static_cast<long long>(FEW_LYING), few.search_ns);
    std::printf("find_best_stack, %5lld lying stacks:       %10.1f ns\n", static_cast<long long>(MANY_LYING),
                many.search_ns);
    std::printf("locator lookups, 1 thread:                 %10.3g per s\n", one_thread);
    std::printf("locator lookups, 2 threads:                %10.3g per s\n", two_threads);
    std::printf("locator lookups, 4 threads:                %10.3g per s\n", four_threads);
    std::printf("locator lookups, %d threads:                %10.3g per s\n", LOOKUP_THREADS, eight_threads);
    // The targets are only printed beside the ratios; nothing is checked, and the program always
    // returns 0.
    std::printf("ratio transfer within, 10000 / 10:         %10.2f  (target <= 2)\n",
                large.within_group_ns / small.within_group_ns);
    std::printf("ratio transfer across, 10000 / 10:         %10.2f  (target <= 2)\n",
                large.across_groups_ns / small.across_groups_ns);
    std::printf("ratio locator throughput, 8 / 1 threads:   %10.2f  (target >= 4)\n", eight_threads / one_thread);
    std::printf("ratio spawn with merge, 10000 / 1000:      %10.2f  (target <= 12)\n", many.merge_ns / few.merge_ns);
    std::printf("ratio find_best_stack, 10000 / 1000:       %10.2f  (target <= 12)\n", many.search_ns / few.search_ns);
    return 0;
}
