// Items on many threads at once, as the chunk groups use them: the locator
// index under concurrent inserts, removals and lookups; eight groups
// spawning, felling, consuming and removing in their own pools frame after
// frame while the main thread migrates stacks between frames; and the real
// group threads felling trees. Run under TSan as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>

#include "engine/threading.h"
#include "game/block/block_steps.h"
#include "item_test_support.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

// There is one worker thread for each chunk group.
constexpr s32 WORKERS = CHUNK_GROUP_COUNT;

// Each thread owns a block of 4000 ids and writes them into its own pool t+1, with stack_index
// id*3+round. For example, thread 1 writes id 4005 in round 2 as stack_index 12017 in pool 2.
// Every shared read can therefore be checked against the values its writer could have stored.
TEST(ItemLocatorConcurrency, EightThreadsInsertRemoveAndLookUp) {
    constexpr u64 IDS_PER_THREAD = 4000;
    constexpr int ROUNDS = 6;
    ItemLocatorIndex index;
    std::atomic<s64> wrong{0};
    std::vector<Thread> threads;
    for (s32 t = 0; t < WORKERS; ++t) {
        threads.push_back(start_thread("locator", [&, t] {
            // Seeds are fixed per thread, so a failing run picks the same ids when repeated.
            std::mt19937_64 random(static_cast<u64>(t) + 1);
            const u64 first = 1 + static_cast<u64>(t) * IDS_PER_THREAD;
            const chunk_group_id pool{static_cast<u64>(t) + 1};
            for (int round = 0; round < ROUNDS; ++round) {
                for (u64 id = first; id < first + IDS_PER_THREAD; ++id) {
                    index.set(item_id{id}, ItemLocator{pool, static_cast<s64>(id * 3 + round)});
                }
                for (u64 i = 0; i < IDS_PER_THREAD; ++i) {
                    // Another thread's id: absent, or one of the values it writes.
                    const u64 other = 1 + random() % (IDS_PER_THREAD * WORKERS);
                    if (const std::optional<ItemLocator> seen = index.find(item_id{other})) {
                        // Maps the id back to the thread that writes it; for example, id 4001
                        // belongs to thread 1, which writes into pool 2.
                        const u64 owner = (other - 1) / IDS_PER_THREAD;
                        // The writer may be in any of its rounds, so the offset from id*3 must be
                        // a round number in 0..ROUNDS-1.
                        const s64 offset = seen->stack_index - static_cast<s64>(other * 3);
                        if (seen->pool_id.value != owner + 1 || offset < 0 || offset >= ROUNDS) wrong.fetch_add(1);
                    }
                    const u64 mine = first + random() % IDS_PER_THREAD;
                    const std::optional<ItemLocator> own = index.find(item_id{mine});
                    // A thread's own ids were all set in this round and only this thread writes
                    // them, so each must read back exactly.
                    if (!own || own->stack_index != static_cast<s64>(mine * 3 + round)) wrong.fetch_add(1);
                }
                // Removes every other id, starting at `first`. Each of these ids was set in this
                // round, so remove must report true.
                for (u64 id = first; id < first + IDS_PER_THREAD; id += 2) {
                    if (!index.remove(item_id{id})) wrong.fetch_add(1);
                }
                for (u64 id = first; id < first + IDS_PER_THREAD; ++id) {
                    // Ids with the same parity as `first` were just removed and must be absent.
                    // The rest must still be present.
                    if (index.find(item_id{id}).has_value() != (id % 2 == first % 2 ? false : true)) wrong.fetch_add(1);
                }
            }
        }));
    }
    for (Thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // After the last round, half of each thread's ids remain.
    EXPECT_EQ(index.size(), static_cast<s64>(WORKERS * IDS_PER_THREAD / 2));
}

// Trees of each group, felled by the main thread's word between frames.
constexpr s64 TREES_PER_GROUP = 240;
// Trees are laid out 20 to a row from local tile (10, 10), so the 240 trees fill 12 rows.
constexpr s64 TREE_ROW = 20;
// 120 frames at two trees per frame fell all 240 trees of each group exactly once.
constexpr int FRAMES = 120;

// For example, tree 45 stands at local tile (15, 12).
world_tile tree_tile(u64 group, s64 i) { return tile_in_group(group, 10 + i % TREE_ROW, 10 + i / TREE_ROW); }

void plant_trees() {
    for (u64 group = 1; group <= CHUNK_GROUP_COUNT; ++group) {
        for (s64 i = 0; i < TREES_PER_GROUP; ++i) place_block<Tree>(tree_tile(group, i));
    }
}

// Fells the frame's trees: health 0 and a producer, then listed for the step.
void fell_trees_of_frame(int frame) {
    for (u64 group = 1; group <= CHUNK_GROUP_COUNT; ++group) {
        // Frame f fells trees 2f and 2f+1 of every group.
        for (s64 i = frame * 2; i < frame * 2 + 2 && i < TREES_PER_GROUP; ++i) {
            Tree* tree = get_tree_from_pos(tree_tile(group, i));
            ASSERT_NE(tree, nullptr);
            tree->health = 0;
            // Producers alternate between 7 and 8 by tree parity, so the logs split between two
            // producers.
            tree->economic_producer_id = player_id{7 + static_cast<u64>(i % 2)};
            // Without this scheduling, the group's block step would not visit the tree and nothing
            // would spawn.
            schedule_block_step(tree);
        }
    }
}

// Between frames: a few lying stacks of each group are carried (same holder)
// into the next group's chunk, then every group's world is swept.
void migrate_some_stacks(std::mt19937_64& random) {
    for (ChunkGroup* group : world_tilemap().active_groups) {
        // Group ids wrap around, so the last group hands its stacks to group 1.
        const u64 next = group->id.value % CHUNK_GROUP_COUNT + 1;
        // Up to three stacks are moved, and the loop stops early if the group has no lying stacks
        // left.
        for (int moved = 0; moved < 3 && !group->world_item_slots.slots.empty(); ++moved) {
            const ItemSlot& slot = group->world_item_slots.slots[random() % group->world_item_slots.slots.size()];
            // The holder stays the source group while the tile moves into the next group. That
            // leaves stacks lying outside their pool's group for the sweep below to fix.
            ASSERT_TRUE(move_item_between_owners(slot.stack_id, item_owner_chunk_group(group->id),
                                                 tile_in_group(next, 1 + static_cast<s64>(random() % 8), 1)));
        }
    }
    // The sweep runs only after every group has moved its stacks, so stacks moved into a group in
    // this pass are swept as well.
    for (ChunkGroup* group : world_tilemap().active_groups) migrate_items_out(*group);
}

class ItemGroupsConcurrency : public ItemTest {
protected:
    void SetUp() override {
        ItemTest::SetUp();
        make_a_chunk_in_every_group();
        plant_trees();
    }
};

// The barriers take WORKERS+1 parties. The main thread fells trees, releases the workers through
// `start`, and waits at `done` until every group has finished its frame. Between `done` and the
// next `start`, only the main thread touches items, which is when it commits and migrates.
TEST_F(ItemGroupsConcurrency, EightGroupsWorkTheirOwnPoolsWhileStacksMigrateBetweenFrames) {
    test::LogCapture capture;
    Barrier start;
    Barrier done;
    init_barrier(start, WORKERS + 1);
    init_barrier(done, WORKERS + 1);
    std::vector<std::vector<item_id>> created(WORKERS);
    std::vector<Thread> threads;
    for (s32 t = 0; t < WORKERS; ++t) {
        threads.push_back(start_thread("group-work", [&, t] {
            // Installed on each worker thread, so log lines from that thread are counted too.
            capture.install();
            const u64 group_id = static_cast<u64>(t) + 1;
            ChunkGroup& group = group_slot(group_id);
            Chunk& chunk = *get_chunk(group.chunks.front());
            std::mt19937_64 random(group_id);
            for (int frame = 0; frame < FRAMES; ++frame) {
                wait(start);
                for (int i = 0; i < 12; ++i) {
                    const world_tile tile = tile_in_group(group_id, static_cast<s64>(random() % 6), static_cast<s64>(random() % 4));
                    const ItemSpawnResult spawned =
                        random() % 2 ? spawn_log(tile, 3, player_id{7}) : spawn_berry(tile, 2, player_id{8});
                    // Aborts instead of returning, because a worker that quits early would leave
                    // the main thread blocked at the next barrier.
                    if (!spawned.ok || !record_item_spawn_committed_change(spawned)) std::abort();
                    // Only a CREATE result hands out a new id, so only those ids are collected for
                    // the uniqueness check.
                    if (spawned.operation == ItemSpawnOperation::CREATE) created[static_cast<std::size_t>(t)].push_back(spawned.id);
                }
                // The block step turns the two trees felled this frame into spawned logs.
                step_chunk_blocks(chunk, CHUNK_GROUP_FIXED_STEP_SECONDS);
                (void)consume_items_of_type_in_storage(&group.world_item_slots, &type::Log, 5, nullptr);
                for (int i = 0; i < 4 && !group.item_pool.stacks.empty(); ++i) {
                    // Up to four random stacks are removed from the group's own pool each frame.
                    const item_id victim = group.item_pool.stacks[random() % group.item_pool.stacks.size()].id;
                    if (!remove_item_from_owner(victim)) std::abort();
                }
                wait(done);
            }
        }));
    }
    std::mt19937_64 random(99);
    for (int frame = 0; frame < FRAMES; ++frame) {
        fell_trees_of_frame(frame);
        wait(start);
        wait(done);
        (void)commit_authoritative_world_changes();
        migrate_some_stacks(random);
        // After every frame, each pooled stack must have exactly one locator entry, across all
        // pools.
        ASSERT_EQ(world_tilemap().item_locator_index.size(), pooled_stack_count()) << "frame " << frame;
        ASSERT_EQ(item_links_fault(), "") << "frame " << frame;
    }
    for (Thread& thread : threads) thread.join();

    std::set<u64> ids;
    std::size_t handed_out = 0;
    for (const std::vector<item_id>& list : created) {
        handed_out += list.size();
        for (const item_id id : list) ids.insert(id.value);
    }
    // The set collapses repeats, so any shortfall against the list total means some id came from
    // two spawns.
    EXPECT_EQ(ids.size(), handed_out) << "an id was handed out twice";
    // Each group logs exactly two tree spawns per frame.
    EXPECT_EQ(capture.count("item.spawn_from_tree tree="), CHUNK_GROUP_COUNT * 2 * FRAMES);
    EXPECT_EQ(capture.count("failed"), 0);
}

TEST_F(ItemGroupsConcurrency, RealGroupThreadsFellTreesWhileStacksMigrateBetweenFrames) {
    test::LogCapture console{test::LogCaptureScope::CONSOLE};
    init_tilemap(world_tilemap());
    std::mt19937_64 random(5);
    // A hair over one fixed step, so each call covers at least one step even after floating-point
    // rounding.
    const f64 one_step = static_cast<f64>(CHUNK_GROUP_FIXED_STEP_SECONDS) * 1.000001;
    for (int frame = 0; frame < FRAMES; ++frame) {
        fell_trees_of_frame(frame);
        run_chunk_groups(one_step, static_cast<u64>(frame));
        (void)commit_authoritative_world_changes();
        migrate_some_stacks(random);
        ASSERT_EQ(world_tilemap().item_locator_index.size(), pooled_stack_count()) << "frame " << frame;
        ASSERT_EQ(item_links_fault(), "") << "frame " << frame;
    }
    shutdown_chunk_groups();
    EXPECT_EQ(console.count("item.spawn_from_tree tree="), CHUNK_GROUP_COUNT * 2 * FRAMES);
    // Every felled tree's logs are somewhere, merged per producer and tile.
    EXPECT_EQ(item_amount_all_owners(&type::Log, 0xFF, ITEM_RESERVATION_ANY), CHUNK_GROUP_COUNT * 2 * FRAMES * 64);
}

}  // namespace
}  // namespace tamrik
