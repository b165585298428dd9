// The group threads and the main thread meeting at the two barriers for many
// frames, then shutdown, world reset and a fresh start. Run under TSan too.
#include <gtest/gtest.h>

#include "world_test_support.h"

namespace tamrik {
namespace {

constexpr u64 STRESS_FRAMES = 10000;
// Short frames keep the stress run brief: one or two steps per frame.
constexpr f64 STRESS_FRAME_SECONDS = 1.0 / 160.0;

// One lone READY chunk per group (far apart, so each opens its own group),
// each with a few blocks to step over.
void load_a_chunk_in_every_group() {
    for (s64 i = 0; i < CHUNK_GROUP_COUNT; ++i) {
        Chunk* chunk = make_chunk(chunk_key{i * 10, 0}, ChunkGenerationState::FINALIZING);
        add_chunk_to_a_group_or_make_a_new_one(chunk);
        chunk->generation_state = ChunkGenerationState::READY;
        for (s64 x = 0; x < 4; ++x) {
            ASSERT_TRUE(add_generated_block_to_chunk<Tree>(chunk, world_tile{i * 320 + x, 3}));
            ASSERT_TRUE(spawn_wheat(player_id{1}, world_tile{i * 320 + x, 5}).ok);
        }
    }
}

void run_frames(u64 frames) {
    for (u64 frame = 0; frame < frames; ++frame) run_chunk_groups(STRESS_FRAME_SECONDS, frame);
}

TEST(ChunkGroupStress, ManyFramesThenShutdownResetAndRestart) {
    reset_world_for_test();
    init_tilemap(world_tilemap());
    load_a_chunk_in_every_group();
    ASSERT_EQ(active_chunk_group_count(), CHUNK_GROUP_COUNT);

    run_frames(STRESS_FRAMES);
    f64 simulated = 0.0;
    for (const ChunkGroup& group : world_tilemap().groups) {
        EXPECT_TRUE(group.active);
        EXPECT_EQ(group.perf_chunk_count, 1);
        EXPECT_EQ(group.perf_frame, STRESS_FRAMES - 1);
        simulated += group.gt;
    }
    // Every group simulated the same time, all but the last leftover step.
    const f64 expected = STRESS_FRAME_SECONDS * static_cast<f64>(STRESS_FRAMES) * CHUNK_GROUP_COUNT;
    EXPECT_NEAR(simulated, expected, CHUNK_GROUP_COUNT * 0.005);

    shutdown_chunk_groups();
    reset_tilemap_chunk_storage();
    reset_tilemap_chunk_group_storage();
    init_tilemap(world_tilemap());
    load_a_chunk_in_every_group();
    run_frames(100);
    for (const ChunkGroup& group : world_tilemap().groups) EXPECT_GT(group.gt, 0.0);
    reset_world_for_test();
    EXPECT_FALSE(world_tilemap().groups_running);
}

}  // namespace
}  // namespace tamrik
