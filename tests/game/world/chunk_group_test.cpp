/*
 * Checks how loaded chunks are assigned to chunk groups, how group threads advance each group by
 * fixed time steps, and how the world is reset and started again. Chunks either go through the
 * assignment rule or are placed into a group by hand, which sets group sizes exactly before
 * pick_group_for_chunk or the least-loaded fallback is asked to choose. The run tests call
 * run_chunk_groups once per frame with a frame number, then read each group's per-frame perf
 * fields. The reset test stops the threads before it clears storage, and calls init_tilemap again
 * before the next run.
 */
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "world_test_support.h"

namespace tamrik {
namespace {

using GroupAssignment = WorldTest;
using GroupRun = WorldTest;

// A READY chunk put into a group by the assignment rule.
Chunk* grouped_chunk(chunk_key key) {
    // The chunk is created as FINALIZING, assigned, and only then marked READY; the validation
    // test shows that a grouped chunk which is not READY breaks the runtime invariants.
    Chunk* chunk = make_chunk(key, ChunkGenerationState::FINALIZING);
    add_chunk_to_a_group_or_make_a_new_one(chunk);
    chunk->generation_state = ChunkGenerationState::READY;
    return chunk;
}

// Gives a group `count` chunks far from everything else.
void fill_group(ChunkGroup* group, s64 count, s64 row) {
    for (s64 i = 0; i < count; ++i) {
        // Keys step by two in x from 1000, so chunks in one row never touch. They also skip the
        // assignment rule, so the group ends up with exactly count chunks.
        Chunk* chunk = make_chunk(chunk_key{1000 + 2 * i, row});
        group->chunks.push_back(chunk->key);
        // Both the pointer and the id are set, because the validation test reports a chunk whose
        // id disagrees with its group as inconsistent ownership.
        chunk->group = group;
        chunk->chunk_group = group->id;
    }
}

TEST_F(GroupAssignment, NeighboursShareAGroupAndLoneChunksOpenNewOnes) {
    // (0, 0) opens group 1, and (0, 1), its upper neighbour, joins it.
    EXPECT_EQ(grouped_chunk(chunk_key{0, 0})->chunk_group, chunk_group_id{1});
    EXPECT_EQ(grouped_chunk(chunk_key{0, 1})->chunk_group, chunk_group_id{1});
    // (5, 5) has no loaded neighbour, so it opens a new group instead of filling the one that
    // already exists.
    Chunk* lone = grouped_chunk(chunk_key{5, 5});
    EXPECT_EQ(lone->chunk_group, chunk_group_id{2}) << "even though group 1 holds only two chunks";
    // A group's id is one above its slot index: id 2 lives in groups[1].
    EXPECT_EQ(lone->group, &world_tilemap().groups[1]);
    // active_groups lists groups in the order they were activated, so the second entry is the
    // group just opened.
    ASSERT_EQ(world_tilemap().active_groups.size(), 2u);
    EXPECT_EQ(world_tilemap().active_groups[1]->chunks.back(), (chunk_key{5, 5}));
    EXPECT_EQ(find_chunk_group_by_id(chunk_group_id{2}), &world_tilemap().groups[1]);
    // The slot for id 3 exists but is inactive, so the lookup returns nullptr rather than the
    // slot.
    EXPECT_EQ(find_chunk_group_by_id(chunk_group_id{3}), nullptr) << "an inactive slot";
    EXPECT_EQ(active_chunk_group_count(), 2);
}

TEST_F(GroupAssignment, TheFullestNeighbourGroupBelowTheLimitWins) {
    ChunkGroup* big = activate_new_group();
    ChunkGroup* small = activate_new_group();
    ChunkGroup* middle = activate_new_group();
    fill_group(big, 15, 0);
    fill_group(small, 4, 1);
    fill_group(middle, 8, 2);
    // Neighbours of (0, 0) in order: (0, 1), (0, -1), (1, 0), (-1, 0).
    auto attach = [](chunk_key key, ChunkGroup* group) {
        Chunk* chunk = make_chunk(key);
        group->chunks.push_back(key);
        chunk->group = group;
        chunk->chunk_group = group->id;
    };
    attach(chunk_key{0, 1}, big);      // 16 chunks now: too many
    attach(chunk_key{0, -1}, small);   // 5
    attach(chunk_key{1, 0}, middle);   // 9
    // Among the neighbour groups below the limit, small has 5 chunks and middle has 9, so the
    // fuller one is picked. (-1, 0) is not loaded and adds nothing.
    EXPECT_EQ(pick_group_for_chunk(chunk_key{0, 0}), middle);

    // Two neighbour groups of equal size: the first in neighbour order.
    ChunkGroup* left = activate_new_group();
    ChunkGroup* right = activate_new_group();
    fill_group(left, 6, 3);
    fill_group(right, 6, 4);
    attach(chunk_key{20, 21}, right);  // (x, y+1) of (20, 20)
    attach(chunk_key{19, 20}, left);   // (x-1, y)
    // Both groups now hold 7 chunks. Right's chunk is the up neighbour, which is listed before the
    // left one, so right wins the tie.
    EXPECT_EQ(pick_group_for_chunk(chunk_key{20, 20}), right);
}

TEST_F(GroupAssignment, AllGroupsActiveFallsBackToTheLeastLoaded) {
    std::vector<ChunkGroup*> groups;
    // Every slot is filled; one more activation returns nullptr, which forces the fallback.
    for (int i = 0; i < CHUNK_GROUP_COUNT; ++i) groups.push_back(activate_new_group());
    EXPECT_EQ(activate_new_group(), nullptr);
    const s64 sizes[CHUNK_GROUP_COUNT] = {9, 4, 7, 4, 16, 5, 6, 8};
    for (int i = 0; i < CHUNK_GROUP_COUNT; ++i) fill_group(groups[i], sizes[i], 10 + i);
    // The only neighbour belongs to the group already at the limit.
    Chunk* neighbour = make_chunk(chunk_key{-50, -49});
    groups[4]->chunks.push_back(neighbour->key);
    neighbour->group = groups[4];
    neighbour->chunk_group = groups[4]->id;
    // The neighbour's group now holds 17 chunks, above the limit, and no slot is free, so the
    // chunk goes to the least-loaded group: groups[1] and groups[3] tie at 4 and the earlier slot
    // wins.
    Chunk* chunk = grouped_chunk(chunk_key{-50, -50});
    EXPECT_EQ(chunk->group, groups[1]) << "the first of the two groups with four chunks";
    // After taking the new chunk, groups[1] holds 5, which leaves groups[3] alone at 4.
    EXPECT_EQ(least_loaded_chunk_group(), groups[3]);
}

TEST_F(GroupAssignment, NeighboursAreListedUpDownRightLeft) {
    Chunk* up = make_chunk(chunk_key{3, 5});
    Chunk* right = make_chunk(chunk_key{4, 4});
    // The result is ordered up (x, y+1), down, right (x+1, y), left; a neighbour that is not
    // loaded comes back as nullptr.
    const auto found = get_neighbouring_chunks(chunk_key{3, 4});
    EXPECT_EQ(found[0], up);
    EXPECT_EQ(found[1], nullptr);
    EXPECT_EQ(found[2], right);
    EXPECT_EQ(found[3], nullptr);
}

TEST_F(GroupAssignment, ValidationStopsOnEachBrokenInvariant) {
    Chunk* chunk = grouped_chunk(chunk_key{0, 0});
    // An empty assertion text means validation passed while the chunk was READY and consistently
    // owned.
    EXPECT_EQ(assertion_text([] { validate_chunk_runtime_invariants(); }), "");
    // Each step breaks one invariant and repairs the one before, so each find looks for the single
    // invariant that is broken at that point.
    chunk->generation_state = ChunkGenerationState::FINALIZING;
    EXPECT_NE(assertion_text([] { validate_chunk_runtime_invariants(); }).find("group chunk (0, 0) is not authoritative-ready"),
              std::string::npos);
    chunk->generation_state = ChunkGenerationState::READY;
    // The chunk still sits in group 1's list while its id claims group 2.
    chunk->chunk_group = chunk_group_id{2};
    EXPECT_NE(assertion_text([] { validate_chunk_runtime_invariants(); }).find("chunk (0, 0) has inconsistent group ownership"),
              std::string::npos);
    // A key with no loaded chunk is added to group 1, and the chunk's id is set back so that
    // ownership is consistent again.
    world_tilemap().groups[0].chunks.push_back(chunk_key{9, 9});
    chunk->chunk_group = chunk_group_id{1};
    EXPECT_NE(assertion_text([] { validate_chunk_runtime_invariants(); }).find("active group 1 contains missing chunk (9, 9)"),
              std::string::npos);
    // Removes the key again so group 1's list holds only loaded chunks.
    world_tilemap().groups[0].chunks.pop_back();
}

TEST(FixedStep, StrictThresholdAndTheClampedFrame) {
    ChunkGroup group;
    // The constant is compared exactly after it is widened to f64.
    const f64 step = static_cast<f64>(CHUNK_GROUP_FIXED_STEP_SECONDS);
    EXPECT_EQ(step, 0.004166666883975267);
    // The accumulator has to exceed one step, not merely reach it. One step of time therefore runs
    // nothing, and a second step's worth runs one step and leaves one behind.
    EXPECT_EQ(chunk_group_run_fixed_steps(group, step), 0) << "exactly one step waits";
    EXPECT_EQ(chunk_group_run_fixed_steps(group, step), 1);
    // gt grows by one step for each step that runs.
    EXPECT_EQ(group.gt, step);

    ChunkGroup fresh;
    // 0.25 s holds 60 steps' worth, but the strict threshold keeps the last one in the
    // accumulator, so 59 steps run.
    EXPECT_EQ(chunk_group_run_fixed_steps(fresh, 0.25), 59) << "from an empty accumulator";
    EXPECT_LE(fresh.accumulator, step);
    ChunkGroup carrying;
    carrying.accumulator = step;  // the most a frame can leave behind
    // The leftover step plus 0.25 s makes 61 steps' worth, of which 60 run.
    EXPECT_EQ(chunk_group_run_fixed_steps(carrying, 0.25), 60);

    ChunkGroup scaled;
    scaled.time_scale = 2.0;
    // With time_scale 2.0 the test expects the count for half the frame time: 30 steps' worth,
    // minus the one that waits.
    EXPECT_EQ(chunk_group_run_fixed_steps(scaled, 0.25), 29);
}

TEST_F(GroupRun, ThreadsMeetTheMainThreadEveryFrame) {
    init_tilemap(world_tilemap());
    const f64 step = static_cast<f64>(CHUNK_GROUP_FIXED_STEP_SECONDS);
    // No chunks are loaded, so no group is active and none of them steps, even with a quarter
    // second per frame.
    for (u64 frame = 0; frame < 5; ++frame) run_chunk_groups(0.25, frame);  // nothing loaded: no group steps
    for (const ChunkGroup& group : world_tilemap().groups) EXPECT_EQ(group.perf_step_count, 0);

    // A group activated before the run steps in that same frame, from 0.
    grouped_chunk(chunk_key{0, 0});
    ChunkGroup& first = world_tilemap().groups[0];
    // One step's worth only reaches the threshold, so nothing runs, yet perf_frame still records
    // frame 41.
    run_chunk_groups(step, 41);
    EXPECT_EQ(first.perf_step_count, 0);
    EXPECT_EQ(first.perf_frame, 41u);
    run_chunk_groups(step, 42);
    // perf_step_count holds only the steps of the latest frame, which is one here.
    EXPECT_EQ(first.perf_step_count, 1);
    run_chunk_groups(0.25, 43);
    // The count is per frame, not a running total: 60 here, not 61.
    EXPECT_EQ(first.perf_step_count, 60) << "one step was left over";
    EXPECT_EQ(first.perf_chunk_count, 1);
    // The total time includes the update time, so it can never be the smaller of the two.
    EXPECT_GE(first.perf_total_ms, first.perf_update_ms);
    EXPECT_EQ(world_tilemap().groups[1].perf_step_count, 0) << "inactive";

    {
        test::LogCapture capture;
        // The first argument is the time printed in brackets and the second is the frame number.
        log_chunk_group_perf_lines(2.5, 43);
        const std::vector<test::CapturedLine> lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u) << "one line per active group";
        const test::CapturedLine& line = lines[0];
        // rfind starting from position 0 checks that the text begins with this prefix.
        EXPECT_EQ(line.text.rfind("[2.5 frame=43] PERF group id=1 total_ms=", 0), 0u) << line.text;
        EXPECT_NE(line.text.find("ms steps=60 chunks=1 entities=0 items=0\n"), std::string::npos) << line.text;
        // Perf lines go only to the file and carry the perf topic in their user flags.
        EXPECT_TRUE(log_flags_has(line.flags, Log_Flags::TO_FILE_ONLY));
        EXPECT_EQ(line.user_flags, LOG_TOPIC_PERF);
    }

    shutdown_chunk_groups();
    shutdown_chunk_groups();  // harmless
    run_chunk_groups(0.25, 44);  // no threads: returns at once
    EXPECT_FALSE(world_tilemap().groups_running);
}

TEST_F(GroupRun, ResetEmptiesGroupsAndReinitStartsFreshThreads) {
    init_tilemap(world_tilemap());
    grouped_chunk(chunk_key{0, 0});
    grouped_chunk(chunk_key{10, 0});
    Cow cow;
    cow.id = entity_id{12};
    // The cow goes into group 2's entity storage and into the world entity index, and the reset
    // has to clear both.
    entity_storage_add(&world_tilemap().groups[1].entities, cow);
    register_entity_in_group(cow.id, &world_tilemap().groups[1]);
    run_chunk_groups(0.1, 1);

    // The threads are stopped before the chunk and group storage they run on is cleared.
    shutdown_chunk_groups();
    reset_tilemap_chunk_storage();
    reset_tilemap_chunk_group_storage();
    EXPECT_TRUE(world_tilemap().active_groups.empty());
    EXPECT_TRUE(world_tilemap().entity_index.empty());
    EXPECT_EQ(world_tilemap().groups[1].entities.count, 0);
    EXPECT_TRUE(world_tilemap().groups[0].chunks.empty());

    init_tilemap(world_tilemap());
    // After the reset, init_tilemap starts the generation serial and the group ids at 1 again.
    EXPECT_EQ(world_tilemap().next_generation_serial, 1u);
    EXPECT_EQ(grouped_chunk(chunk_key{3, 3})->chunk_group, chunk_group_id{1});
    // Each 0.05 s frame holds 12 steps' worth. Frame 0 runs 11 and carries one, frames 1 and 2 run
    // 12 each, so the last frame reports 12.
    for (u64 frame = 0; frame < 3; ++frame) run_chunk_groups(0.05, frame);
    EXPECT_EQ(world_tilemap().groups[0].perf_step_count, 12);
}

}  // namespace
}  // namespace tamrik
