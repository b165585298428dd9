// The generated-block checkpoint: the scan that skips chunks by their
// live-block counts and looks only at bushes against the walk over every
// block (randomized, with destroyed and removed blocks), and the frame's
// rules on a small world.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "game/world/block_placement.h"
#include "game/world/chunk.h"
#include "server/adapters/persistence/generated_block_checkpoint.h"
#include "server/adapters/persistence/persistence_state.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

constexpr u64 GENERATED = GENERATED_OBJECT_ID_BIT;

class GeneratedBlockCheckpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_tilemap_chunks();
        reset_server_persistence_state();
        set_generated_block_checkpoint_cursor(0);
        // The frame needs a connection; none of its statements run here.
        db_.conn = reinterpret_cast<PGconn*>(&db_);
    }
    void TearDown() override {
        db_.conn = nullptr;
        reset_tilemap_chunks();
        reset_server_persistence_state();
        set_generated_block_checkpoint_cursor(0);
    }

    Chunk* ready_chunk(chunk_key key) {
        Chunk* chunk = init_chunk(key);
        chunk->generation_state = ChunkGenerationState::READY;
        return chunk;
    }
    template <typename T>
    T* add(Chunk* chunk, u64 id, s64 local_x, s64 local_y) {
        T block;
        block.id = block_id{id};
        block.pos = world_tile{chunk->key.x * 32 + local_x, chunk->key.y * 32 + local_y};
        if (!insert_block_into_world_storage(chunk, block)) return nullptr;
        return static_cast<T*>(get_block(block.id));
    }

    DbState db_;
};

struct FrameResult {
    s64 marked = 0;
    s64 cursor = 0;
    std::vector<u64> dirty;  // the bushes marked, by id
    std::map<u64, f64> times;
    bool operator==(const FrameResult&) const = default;
};

// What a frame leaves behind: its count, the cursor, every block's dirty
// mark and every bush's checkpoint time.
FrameResult frame_on(DbState& db, f64 now, GeneratedBlockCheckpointRange range) {
    FrameResult result;
    result.marked = checkpoint_generated_blocks_on(db, now, range);
    result.cursor = generated_block_checkpoint_cursor();
    for (Chunk& chunk : world_tilemap().chunk_storage) {
        for_each_block(chunk.blocks, [&](Block& block) {
            if (block_persistence_is_dirty(&block)) result.dirty.push_back(block.id.value);
            // Other kinds are never marked: the walk's first stamp of them
            // (made when their chunk is finished anyway) changes nothing.
            if (block.block_type == &type::Bush) result.times[block.id.value] = block_persistence_checkpoint_time(&block);
        });
    }
    return result;
}

struct SavedState {
    bool exists = false;
    BlockPersistenceState state;
};

// Each frame runs twice from the same state, with the full walk and with the
// counted scan, and must leave the same marks, cursor and times; between
// frames blocks are destroyed, removed, cleaned (as the flush does), and
// bushes change between growing and grown.
TEST_F(GeneratedBlockCheckpointTest, CountedScanMatchesTheWalkOverEveryBlock) {
    std::mt19937_64 random(12345);
    auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    u64 next_id = 1;
    for (s64 c = 0; c < 12; ++c) {
        Chunk* chunk = ready_chunk({c % 4, c / 4});
        for (s64 y = 0; y < 32; ++y) {
            for (s64 x = 0; x < 32; ++x) {
                const int roll = static_cast<int>(random() % 100);
                const u64 id = next_id++;
                if (roll < 12) {
                    Bush* bush = add<Bush>(chunk, (chance(90) ? GENERATED : 0) | id, x, y);
                    bush->bushstate = chance(2) ? BUSH_STATE::GROWING : BUSH_STATE::GROWN;
                } else if (roll < 20) {
                    add<Tree>(chunk, GENERATED | id, x, y);
                } else if (roll < 22) {
                    add<Wall>(chunk, id, x, y);
                } else if (roll < 23) {
                    add<Bed>(chunk, id, x, y);
                }
            }
        }
    }
    // A chunk still being generated is not scanned.
    Chunk* generating = init_chunk({9, 9});
    add<Bush>(generating, GENERATED | next_id++, 1, 1);
    generating->generation_state = ChunkGenerationState::GENERATING_TILES;

    f64 now = 100.0;
    s64 marked_in_all = 0;
    s64 frames_at_the_limit = 0;
    for (int frame = 0; frame < 200; ++frame) {
        SCOPED_TRACE(frame);
        // Snapshot of every block's state and the cursor.
        std::map<u64, SavedState> saved;
        for (Chunk& chunk : world_tilemap().chunk_storage) {
            for_each_block(chunk.blocks, [&](Block& block) {
                SavedState s;
                if (BlockPersistenceState* state = block_persistence_state(block.id, false)) {
                    s.exists = true;
                    s.state = *state;
                }
                saved[block.id.value] = s;
            });
        }
        const s64 cursor = generated_block_checkpoint_cursor();
        const FrameResult walked = frame_on(db_, now, checkpoint_generated_blocks_range_full_walk);
        for (const auto& [id, s] : saved) {
            remove_block_persistence_state(block_id{id});
            if (s.exists) *block_persistence_state(block_id{id}, true) = s.state;
        }
        set_generated_block_checkpoint_cursor(cursor);
        const FrameResult counted = frame_on(db_, now, checkpoint_generated_blocks_range);
        ASSERT_EQ(counted.marked, walked.marked);
        ASSERT_EQ(counted.cursor, walked.cursor);
        ASSERT_EQ(counted.dirty, walked.dirty);
        ASSERT_EQ(counted.times, walked.times);
        ASSERT_TRUE(generated_block_checkpoint_counts_agree());
        marked_in_all += walked.marked;
        frames_at_the_limit += walked.marked == GENERATED_BLOCK_CHECKPOINT_MAX_MARKS_PER_FRAME ? 1 : 0;

        // The world moves on.
        now += static_cast<f64>(random() % 3000) / 1000.0;
        std::vector<Block*> blocks;
        for (Chunk& chunk : world_tilemap().chunk_storage) {
            if (chunk_is_ready(&chunk)) for_each_block(chunk.blocks, [&](Block& block) { blocks.push_back(&block); });
        }
        for (Block* block : blocks) {
            if (chance(40)) block_persistence_clear_dirty(block);
            if (block->block_type == &type::Bush && random() % 2000 == 0) {
                Bush* bush = static_cast<Bush*>(block);
                bush->bushstate = bush->bushstate == BUSH_STATE::GROWING ? BUSH_STATE::GROWN : BUSH_STATE::GROWING;
            }
        }
        for (int k = 0; k < 3 && !blocks.empty(); ++k) {
            Block* block = blocks[random() % blocks.size()];
            if (chance(50)) {
                mark_block_destroyed(*block);
            } else if (!has_flag(block->state, BLOCK_STATE::DESTROYED)) {
                const world_tile pos = block->pos;
                const block_id id = block->id;
                remove_block_persistence_state(id);
                ASSERT_TRUE(remove_block_from_world(pos, id));
                blocks.erase(std::find(blocks.begin(), blocks.end(), block));
            }
        }
    }
    // The run reached both the limit and frames with fewer marks.
    EXPECT_GT(frames_at_the_limit, 0);
    EXPECT_GT(marked_in_all, frames_at_the_limit * GENERATED_BLOCK_CHECKPOINT_MAX_MARKS_PER_FRAME);
}

// The frame's rules: nothing without a connection or while the pipeline is
// busy; a first sighting only stamps; a growing clean bush is marked once the
// interval has passed, at most the limit per frame, continuing from the
// cursor and wrapping; other kinds are never marked; the verbose line only
// when something was marked.
TEST_F(GeneratedBlockCheckpointTest, FrameRules) {
    Chunk* chunk = ready_chunk({0, 0});
    std::vector<Bush*> bushes;
    for (s64 i = 0; i < 20; ++i) bushes.push_back(add<Bush>(chunk, GENERATED | static_cast<u64>(100 + i), i, 0));
    Wheat* wheat = add<Wheat>(chunk, GENERATED | 200, 0, 5);
    wheat->wheatstate = WHEAT_STATE::GROWING;
    Bush* player_bush = add<Bush>(chunk, 300, 1, 5);
    Bush* grown = add<Bush>(chunk, GENERATED | 301, 2, 5);
    grown->bushstate = BUSH_STATE::GROWN;

    DbState unconnected;
    EXPECT_EQ(checkpoint_generated_blocks_on(unconnected, 10.0, checkpoint_generated_blocks_range), 0);
    EXPECT_EQ(block_persistence_checkpoint_time(bushes[0]), 0.0);
    db_.pipeline_active = true;
    db_.open_batch_statements = 1;
    EXPECT_EQ(checkpoint_generated_blocks_on(db_, 10.0, checkpoint_generated_blocks_range), 0);
    EXPECT_EQ(block_persistence_checkpoint_time(bushes[0]), 0.0);
    db_.pipeline_active = false;
    db_.open_batch_statements = 0;

    test::LogCapture log;
    // First sight: stamped, nothing marked, no line.
    EXPECT_EQ(checkpoint_generated_blocks_on(db_, 10.0, checkpoint_generated_blocks_range), 0);
    EXPECT_EQ(block_persistence_checkpoint_time(bushes[19]), 10.0);
    EXPECT_EQ(block_persistence_checkpoint_time(player_bush), 0.0);
    EXPECT_EQ(log.count_starting_with("generated_block.checkpoint"), 0);
    EXPECT_EQ(generated_block_checkpoint_cursor(), 0);
    EXPECT_EQ(checkpoint_generated_blocks_on(db_, 14.9, checkpoint_generated_blocks_range), 0);

    // 5 s later: the first eight, then the next eight, then the last four and a wrap.
    EXPECT_EQ(checkpoint_generated_blocks_on(db_, 15.0, checkpoint_generated_blocks_range), 8);
    EXPECT_EQ(generated_block_checkpoint_cursor(), 8);
    EXPECT_TRUE(log.contains("generated_block.checkpoint marked=8 cursor=8 total=23"));
    EXPECT_TRUE(block_persistence_is_dirty(bushes[7]));
    EXPECT_FALSE(block_persistence_is_dirty(bushes[8]));
    EXPECT_EQ(checkpoint_generated_blocks_on(db_, 15.0, checkpoint_generated_blocks_range), 8);
    EXPECT_EQ(generated_block_checkpoint_cursor(), 16);
    for (Bush* bush : bushes) block_persistence_clear_dirty(bush);
    // The last four; the wrap finds the first sixteen checkpointed 0 s ago.
    EXPECT_EQ(checkpoint_generated_blocks_on(db_, 15.0, checkpoint_generated_blocks_range), 4);
    EXPECT_EQ(generated_block_checkpoint_cursor(), 20);
    EXPECT_FALSE(block_persistence_is_dirty(wheat));
    EXPECT_FALSE(block_persistence_is_dirty(grown));
    EXPECT_FALSE(block_persistence_is_dirty(player_bush));

    // A cursor beyond the total wraps and ends at 0 when nothing is marked.
    set_generated_block_checkpoint_cursor(1000);
    EXPECT_EQ(checkpoint_generated_blocks_on(db_, 16.0, checkpoint_generated_blocks_range), 0);
    EXPECT_EQ(generated_block_checkpoint_cursor(), 0);
}

}  // namespace
}  // namespace tamrik
