// Eight group threads record changes of their own groups' blocks, entities
// and production events without locks between the two barriers, while the
// main thread records into the group journals outside the run and commits
// after every frame. Run under TSan too.
#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <vector>

#include "committed_change_test_support.h"
#include "engine/threading.h"

namespace tamrik {
namespace {

using K = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

constexpr u64 FRAMES = 2000;
constexpr u64 BLOCKS_PER_GROUP = 40;
constexpr u64 ELVES_PER_GROUP = 20;
// Ids per group: blocks and elves of group g take g * GROUP_ID_STRIDE + i.
constexpr u64 GROUP_ID_STRIDE = 1000;
// Changes the consumer sees per frame: every block, every elf, one event per group.
constexpr s64 CHANGES_PER_FRAME = static_cast<s64>(CHUNK_GROUP_COUNT * (BLOCKS_PER_GROUP + ELVES_PER_GROUP + 1));

struct GroupObjects {
    std::vector<Wall> blocks;
    std::vector<Elf> elves;
};

struct ConsumerState {
    s64 frames = 0;
    s64 changes = 0;
    bool duplicate_in_a_frame = false;
    bool missing_event = false;
    std::set<u64> event_ids;  // every event id consumed, over all frames
};

ConsumerState& consumer_state() {
    static ConsumerState state;
    return state;
}

// Stands in for the world-change consumers: one change per object per frame,
// and every production event taken out of its group.
void check_and_consume(CommittedChangeJournal* journal) {
    ConsumerState& state = consumer_state();
    std::set<std::tuple<u8, u64, u64>> seen;
    for (const CommittedWorldChange& change : journal->changes) {
        if (!seen.insert({static_cast<u8>(change.kind), change.id, change.scope_id}).second) state.duplicate_in_a_frame = true;
        if (change.kind != K::ECONOMIC_PRODUCTION) continue;
        state.event_ids.insert(change.id);
        ChunkGroup* group = find_chunk_group_by_id(chunk_group_id{change.scope_id});
        if (!economy_remove_group_event(group, economic_event_id{change.id})) state.missing_event = true;
    }
    state.changes += static_cast<s64>(journal->changes.size());
    state.frames += 1;
}

void step_own_group(u64 group_id, GroupObjects& objects) {
    ChunkGroup* group = &group_slot(group_id);
    for (Wall& block : objects.blocks) {
        ASSERT_TRUE(record_block_committed_change(&block, Op::UPDATE));
        ASSERT_TRUE(record_block_committed_change(&block, Op::UPDATE));
    }
    for (Elf& elf : objects.elves) {
        elf.p.x += 1.0f;
        ASSERT_TRUE(record_entity_committed_change(&elf, Op::MOVE));
    }
    EconomicProductionEvent event;
    event.producer_id = player_id{group_id};
    ASSERT_TRUE(economy_add_production_line(&event, &type::Log, 2, ECONOMIC_FLOW_DIRECTION::OUTPUT));
    ASSERT_NE(record_economic_production_event(group, event).value, 0u);
}

TEST(CommittedChangeConcurrency, GroupThreadsRecordTheirOwnObjectsWhileTheMainThreadCommitsEachFrame) {
    reset_committed_change_state_for_test();
    consumer_state() = ConsumerState{};
    committed_world_change_consumer() = &check_and_consume;
    make_a_chunk_in_every_group();

    std::vector<GroupObjects> objects(CHUNK_GROUP_COUNT);
    for (u64 g = 1; g <= CHUNK_GROUP_COUNT; ++g) {
        GroupObjects& own = objects[g - 1];
        for (u64 i = 0; i < BLOCKS_PER_GROUP; ++i) {
            Wall block;
            block.id = block_id{g * GROUP_ID_STRIDE + i};
            block.pos = tile_in_group(g, static_cast<s64>(i % CHUNK_SIDE_TILES), static_cast<s64>(i / CHUNK_SIDE_TILES));
            own.blocks.push_back(block);
        }
        for (u64 i = 0; i < ELVES_PER_GROUP; ++i) {
            Elf elf;
            elf.id = entity_id{g * GROUP_ID_STRIDE + i};
            elf.p = tile_to_world_center(tile_in_group(g));
            register_entity_in_group(elf.id, &group_slot(g));
            own.elves.push_back(elf);
        }
    }

    Barrier start;
    Barrier done;
    init_barrier(start, CHUNK_GROUP_COUNT + 1);
    init_barrier(done, CHUNK_GROUP_COUNT + 1);
    std::vector<Thread> threads;
    for (u64 g = 1; g <= CHUNK_GROUP_COUNT; ++g) {
        threads.push_back(start_thread("journal-group", [&, g] {
            for (u64 frame = 0; frame < FRAMES; ++frame) {
                wait(start);
                step_own_group(g, objects[g - 1]);
                wait(done);
            }
        }));
    }

    for (u64 frame = 0; frame < FRAMES; ++frame) {
        // Main-thread code records an object of group 3 before the run; the
        // group's own recording of it merges into that entry.
        ASSERT_TRUE(record_block_committed_change(&objects[2].blocks[0], Op::UPDATE));
        wait(start);
        wait(done);
        ASSERT_EQ(commit_authoritative_world_changes(), CHANGES_PER_FRAME) << "frame " << frame;
    }
    for (Thread& thread : threads) thread.join();

    const ConsumerState& state = consumer_state();
    EXPECT_EQ(state.frames, static_cast<s64>(FRAMES));
    EXPECT_EQ(state.changes, CHANGES_PER_FRAME * static_cast<s64>(FRAMES));
    EXPECT_FALSE(state.duplicate_in_a_frame);
    EXPECT_FALSE(state.missing_event);
    EXPECT_EQ(state.event_ids.size(), CHUNK_GROUP_COUNT * FRAMES);  // every id handed out once
    for (const ChunkGroup& group : world_tilemap().groups) EXPECT_TRUE(group.economic_events.events.empty());
    // Two updates per frame, plus the main thread's one for the first block of group 3.
    EXPECT_EQ(objects[0].blocks[0].revision, 1 + 2 * FRAMES);
    EXPECT_EQ(objects[2].blocks[0].revision, 1 + 3 * FRAMES);

    release_committed_change_state_after_test();
}

// Event ids allocated and remembered on every thread at once are unique and
// the counter ends above every id seen.
TEST(CommittedChangeConcurrency, EventIdsAreUniqueAcrossThreads) {
    reset_economy_event_id_counter();
    constexpr u64 IDS_PER_THREAD = 20000;
    constexpr u64 REMEMBERED_BASE = 1'000'000;
    std::vector<std::vector<u64>> taken(CHUNK_GROUP_COUNT);
    std::vector<Thread> threads;
    for (s32 t = 0; t < CHUNK_GROUP_COUNT; ++t) {
        threads.push_back(start_thread("event-ids", [&, t] {
            for (u64 i = 0; i < IDS_PER_THREAD; ++i) {
                taken[static_cast<std::size_t>(t)].push_back(economy_allocate_event_id().value);
                if (i % 100 == 0) economy_remember_event_id(economic_event_id{REMEMBERED_BASE + static_cast<u64>(t) * 7 + i});
            }
        }));
    }
    for (Thread& thread : threads) thread.join();
    std::set<u64> ids;
    u64 largest = 0;
    for (const auto& list : taken) {
        for (u64 id : list) {
            EXPECT_TRUE(ids.insert(id).second) << id;
            largest = std::max(largest, id);
        }
    }
    const u64 largest_remembered = REMEMBERED_BASE + (CHUNK_GROUP_COUNT - 1) * 7 + (IDS_PER_THREAD - 100);
    const u64 next = economy_allocate_event_id().value;
    EXPECT_GT(next, largest);
    EXPECT_GT(next, largest_remembered);
    reset_economy_event_id_counter();
}

}  // namespace
}  // namespace tamrik
