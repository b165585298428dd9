// The step over the per-chunk step lists gives what stepping every block
// gives: the same random world run twice from one seed, once each way, with
// gathering, sowing, felling, mining, failing spawns, new and removed blocks
// between the steps, leaves the same blocks, journals, production events and
// stacks after every step. And the lists shrink to the blocks that act.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "../item/item_test_support.h"
#include "game/block/block_kinds.h"
#include "game/block/block_steps.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

// The fixed step of a chunk group. Both ways advance every block by the same time, so the traces
// can match step for step.
constexpr f32 DT = CHUNK_GROUP_FIXED_STEP_SECONDS;
// Two neighbouring chunks and one at x 6. Blocks are built and acted on only in these three, and
// world_state reads only these.
const chunk_key CHUNKS[] = {{0, 0}, {1, 0}, {6, 0}};

// LISTED steps a chunk through update_chunk and its step lists. EVERY_BLOCK steps each block of
// the chunk. Only this choice differs between the two runs of one seed.
enum class StepWay { LISTED, EVERY_BLOCK };

// Walks the chunks of the active groups in the same order for both ways, so any difference in the
// trace comes from how blocks are stepped and not from visiting order.
void step_world(StepWay way) {
    for (ChunkGroup* group : world_tilemap().active_groups) {
        for (const chunk_key key : group->chunks) {
            Chunk& chunk = *get_chunk(key);
            if (way == StepWay::LISTED) {
                update_chunk(chunk, DT);
            } else {
                step_every_block_of_chunk(chunk, DT);
            }
        }
    }
}

// Everything a step can change, as text.
std::string world_state() {
    // Each kind's fields go in a fixed order, one block per line, so two equal worlds give
    // byte-equal strings and the first differing step shows up in the comparison.
    std::ostringstream out;
    for (const chunk_key key : CHUNKS) {
        Chunk& chunk = *get_chunk(key);
        // The lambda is generic, so each block kind gets its own instantiation. The requires
        // checks print growth, bush and wheat fields only for kinds that have them.
        for_each_block(chunk.blocks, [&](auto& block) {
            out << tprint("% % % s=% h=% rev=%", block.block_type, block.id, block.pos, block.state, block.health,
                          block.revision);
            if constexpr (requires { block.growthprogress; }) out << " g=" << block.growthprogress;
            if constexpr (requires { block.bushstate; }) out << " b=" << static_cast<int>(block.bushstate);
            if constexpr (requires { block.wheatstate; }) out << " w=" << static_cast<int>(block.wheatstate);
            out << "\n";
        });
    }
    for (const ChunkGroup* group : world_tilemap().active_groups) {
        for (const CommittedWorldChange& c : group->committed_changes.changes) {
            out << tprint("change % % % % %\n", c.kind, c.operation, c.id, c.revision, c.scope_id);
        }
        for (const EconomicProductionEvent& e : group->economic_events.events) {
            // Only the quantity of the event's first line is printed.
            out << tprint("event % % % % % %\n", e.id, e.producer_id, e.location, e.kind, e.source_id, e.lines[0].quantity);
        }
        for (const ItemStack& s : group->item_pool.stacks) {
            out << tprint("stack % % % % % %\n", s.id, s.item_type, s.owner_id, s.count, s.state, s.revision);
        }
    }
    // The item id counter is in the trace, so a spawn that used up an id shows up even where no
    // stack remains.
    out << "next item " << object_id_counters().item.load() << "\n";
    return out.str();
}

// Runs one seeded scenario either way. The act draws depend on the blocks found, so once the two
// worlds part, the later draws part as well, and the comparison catches it at that step.
class BlockStepListTest : public ItemTest {
protected:
    // Chunks are made before any block, so placement finds its chunk. Each chunk gets 60 tries at
    // a tile in its first 32 columns and rows 0 to 31. For example, chunk {1, 0} with a draw of 5
    // gives column CHUNK_SIDE_TILES + 5. Tiles that cannot take a block are skipped, so a chunk
    // can get fewer than 60 blocks.
    void build(std::mt19937_64& random) {
        for (const chunk_key key : CHUNKS) make_grouped_chunk(key);
        for (const chunk_key key : CHUNKS) {
            for (s64 i = 0; i < 60; ++i) {
                const world_tile tile{key.x * CHUNK_SIDE_TILES + static_cast<s64>(random() % 32),
                                      static_cast<s64>(random() % 32)};
                if (!can_place_block_at(tile)) continue;
                add_block(random, tile);
            }
        }
    }

    void add_block(std::mt19937_64& random, world_tile tile) {
        // Draws 0 to 4 pick a kind. Any draw of 5 places a tree the other way, so trees come both
        // from generation and from placement.
        switch (random() % 6) {
            case 0: (void)add_generated_block_to_chunk<Bush>(get_chunk(tile), tile); break;
            case 1: (void)add_generated_block_to_chunk<Tree>(get_chunk(tile), tile); break;
            case 2: (void)add_generated_block_to_chunk<IronOre>(get_chunk(tile), tile); break;
            case 3: (void)spawn_wheat(player_id{7}, tile); break;
            case 4: (void)spawn_bed(player_id{7}, tile); break;
            default: place_block<Tree>(tile); break;
        }
        // Natural blocks get their ids as a finished chunk's blocks do.
        if (Block* block = get_block_from_pos_raw(tile); block && block->id.value == 0) {
            const block_id id = next_block_id();
            // ASSERT_TRUE inside a void helper ends only add_block, not the test, when the id
            // cannot be set.
            ASSERT_TRUE(block_storage_set_id(&get_chunk(tile)->blocks, block, id));
            register_block_in_chunk(id, get_chunk(tile));
        }
    }

    // Work and commands between steps, each followed by its schedule.
    void act(std::mt19937_64& random) {
        // The tile is drawn before looking, so empty tiles are hit as well as blocks.
        const chunk_key key = CHUNKS[random() % std::size(CHUNKS)];
        const world_tile tile{key.x * CHUNK_SIDE_TILES + static_cast<s64>(random() % 32), static_cast<s64>(random() % 32)};
        Block* block = get_block_from_pos(tile);
        if (!block) {
            // On an empty tile a block may be added, and a log stack of 5 for player 7 or 8 may be
            // spawned. These are the new blocks and stacks that come between steps.
            if (random() % 4 == 0 && can_place_block_at(tile)) add_block(random, tile);
            if (random() % 4 == 0) (void)spawn_log(tile, 5, player_id{7 + random() % 2});
            return;
        }
        const BLOCK_TYPE kind = block_type_of(block->block_type);
        // One act in ten removes a non-tree block. Trees are never removed here, so felled trees
        // keep their spawns running.
        if (random() % 10 == 0 && kind != BLOCK_TYPE::TREE) {
            ASSERT_TRUE(remove_block_from_world(block->pos, block->id));
            return;
        }
        switch (kind) {
            case BLOCK_TYPE::BUSH: static_cast<Bush*>(block)->bushstate = BUSH_STATE::IDLE; break;  // gathered
            case BLOCK_TYPE::WHEAT:  // sown
                static_cast<Wheat*>(block)->state = BLOCK_STATE::NONE;
                static_cast<Wheat*>(block)->wheatstate = WHEAT_STATE::GROWING;
                break;
            case BLOCK_TYPE::TREE: {
                Tree* tree = static_cast<Tree*>(block);
                tree->health = 0;
                // One time in three the producer is 0. Otherwise it is 7 or 8. The second draw
                // happens only when the first is not a multiple of 3, the same in both runs while
                // their worlds agree.
                tree->economic_producer_id = player_id{random() % 3 == 0 ? 0u : 7u + random() % 2};
                if (random() % 5 == 0) tree->material = 0;  // its spawn fails and repeats
                break;
            }
            case BLOCK_TYPE::IRONORE:
                static_cast<IronOre*>(block)->health = 0;
                static_cast<IronOre*>(block)->economic_producer_id = player_id{8};
                break;
            // Other kinds are not touched and not scheduled.
            default: return;
        }
        // Called in both ways, so both runs make the same calls. The listed way needs it to put
        // the changed block back on its chunk's list.
        schedule_block_step(block);
    }

    std::vector<std::string> run(u64 seed, StepWay way, int steps) {
        // Each run starts from reset item state and a fresh generator, so the LISTED and
        // EVERY_BLOCK runs of one seed begin alike.
        reset_item_state_for_test();
        std::mt19937_64 random(seed);
        build(random);
        std::vector<std::string> trace;
        // Captures the log over the whole run. Its text is the last trace entry, so spawn messages
        // are compared too.
        test::LogCapture capture;
        for (int step = 0; step < steps; ++step) {
            for (int i = 0; i < 3; ++i) act(random);
            step_world(way);
            trace.push_back(world_state());
            if (way == StepWay::LISTED) {
                for (const chunk_key key : CHUNKS) {
                    // After each listed step, no block that acts may be left off its chunk's
                    // lists. The every-block way has no lists to check.
                    const Block* missing = block_missing_from_step_lists(*get_chunk(key));
                    EXPECT_EQ(missing, nullptr) << "step " << step << " block " << (missing ? missing->id.value : 0);
                }
            }
            // Commits at steps 0, 7, 14 and so on, after that step's state is recorded. Both runs
            // commit at the same points.
            if (step % 7 == 0) (void)commit_authoritative_world_changes();
        }
        trace.push_back(capture.all_text());
        return trace;
    }
};

TEST_F(BlockStepListTest, ListedStepsEqualSteppingEveryBlock) {
    constexpr int STEPS = 200;
    // Each seed gives a different world, and each is run once per way.
    for (const u64 seed : {3u, 41u, 977u}) {
        SCOPED_TRACE(sprint("seed %", seed));
        const std::vector<std::string> listed = run(seed, StepWay::LISTED, STEPS);
        const std::vector<std::string> every = run(seed, StepWay::EVERY_BLOCK, STEPS);
        // 200 states plus the log text, so 201 entries each. The last index reported by "after
        // step" is the log.
        ASSERT_EQ(listed.size(), every.size());
        for (std::size_t i = 0; i < listed.size(); ++i) ASSERT_EQ(listed[i], every[i]) << "after step " << i;
        // The run did something worth comparing.
        EXPECT_NE(listed.back().find("item.spawn_from_tree tree="), std::string::npos);
        // Checked on the listed log alone, since the loop above has already made it equal to the
        // every-block log.
        EXPECT_NE(listed.back().find("item.spawn_from_tree failed"), std::string::npos);
        EXPECT_NE(listed.back().find("item.spawn_from_ore ore="), std::string::npos);
    }
}

TEST_F(BlockStepListTest, ListsShrinkToTheBlocksThatAct) {
    // One grouped chunk with 30 trees in row 1, 5 bushes in row 2 and 5 wheat in row 3. Every new
    // block starts listed, giving 30 + 5 + 5 = 40.
    make_grouped_chunk(chunk_key{0, 0});
    Chunk& chunk = *get_chunk(chunk_key{0, 0});
    for (s64 x = 0; x < 30; ++x) place_block<Tree>(world_tile{x, 1});
    for (s64 x = 0; x < 5; ++x) ASSERT_TRUE(add_generated_block_to_chunk<Bush>(&chunk, world_tile{x, 2}));
    for (s64 x = 0; x < 5; ++x) ASSERT_TRUE(spawn_wheat(player_id{7}, world_tile{x, 3}).ok);
    EXPECT_EQ(block_step_listed_count(chunk), 40);
    update_chunk(chunk, DT);
    // Only the growing bushes are left.
    EXPECT_EQ(block_step_listed_count(chunk), 5);
    // 2400 steps in all, counting the first, are enough here for the bushes to stop acting, which
    // leaves the lists empty.
    for (int step = 1; step < 2400; ++step) update_chunk(chunk, DT);
    EXPECT_EQ(block_step_listed_count(chunk), 0);
    EXPECT_EQ(block_missing_from_step_lists(chunk), nullptr);

    // A tree brought down without being scheduled is what the check finds.
    Tree* tree = &*chunk.blocks._tree.begin();
    // Zero health with a producer is what makes a tree act. It was not put on the lists through
    // schedule_block_step, so the check must return this tree.
    tree->health = 0;
    tree->economic_producer_id = player_id{7};
    EXPECT_EQ(block_missing_from_step_lists(chunk), tree);
#if !defined(NDEBUG) || defined(TAMRIK_SANITIZER_BUILD)
    const std::string text = assertion_text([&] { post_update_chunk(chunk); });
    EXPECT_NE(text.find("acts but is missing from the step lists of chunk (0, 0)"), std::string::npos) << text;
#endif
    // Scheduling puts the tree back, so the check passes and exactly one block is listed.
    schedule_block_step(tree);
    EXPECT_EQ(block_missing_from_step_lists(chunk), nullptr);
    EXPECT_EQ(block_step_listed_count(chunk), 1);
    // A removed block's bit goes with the next step; a new block in its slot is listed anew.
    ASSERT_TRUE(remove_block_from_world(tree->pos, tree->id));
    update_chunk(chunk, DT);
    EXPECT_EQ(block_step_listed_count(chunk), 0);
    // A new tree is listed at once, even in the slot the removed tree left.
    ASSERT_TRUE(add_generated_block_to_chunk<Tree>(&chunk, world_tile{0, 9}));
    EXPECT_EQ(block_step_listed_count(chunk), 1);
    // The chunk's teardown drops its lists.
    deinit_chunk_contents(&chunk);
    // After deinit_chunk_contents both the listed count and the pending list are empty.
    EXPECT_EQ(block_step_listed_count(chunk), 0);
    EXPECT_TRUE(chunk.step_lists.pending[0].empty());
}

}  // namespace
}  // namespace tamrik
