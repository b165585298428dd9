// Behaviour trees on the real group threads: elves of several players fell
// trees across group borders (waiting, migrating, then felling), build and
// hunt wandering cows while eight groups step at once; every task ends and
// every elf is idle with its tree freed. Run under TSan as well.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <vector>

#include "game/behaviour/behaviour.h"
#include "game/changes/committed_changes.h"
#include "game/object/class_defaults.h"
#include "tests/game/task/task_test_support.h"

namespace tamrik {
namespace {

constexpr f32 STEP = CHUNK_GROUP_FIXED_STEP_SECONDS;
constexpr s64 STEPS_PER_FRAME = 4;
constexpr s64 PLAYERS = 3;
// Wall-clock bound of the run; TAMRIK_BEHAVIOUR_SOAK_SECONDS sets a longer one by hand.
constexpr f64 BEHAVIOUR_SOAK_SECONDS = 60.0;

f64 soak_seconds() {
    if (const char* text = std::getenv("TAMRIK_BEHAVIOUR_SOAK_SECONDS")) return std::atof(text);
    return BEHAVIOUR_SOAK_SECONDS;
}

world_tile tile_of_chunk(s64 chunk_x, s64 x, s64 y) { return world_tile{chunk_x * CHUNK_SIDE_TILES + x, y}; }

class BehaviourGroupThreadTest : public TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        install_behaviour_elf_work_call_sites();
        committed_world_change_consumer() = nullptr;
        // A row of chunks: the even ones open the eight groups, the odd ones
        // join a neighbour's, so the row crosses group borders.
        for (s64 i = 0; i < CHUNK_GROUP_COUNT; ++i) make_grouped_chunk(chunk_key{2 * i, 0});
        for (s64 i = 0; i + 1 < CHUNK_GROUP_COUNT; ++i) make_grouped_chunk(chunk_key{2 * i + 1, 0});
        ASSERT_EQ(active_chunk_group_count(), CHUNK_GROUP_COUNT);
        register_item_cdos();
        init_tilemap(world_tilemap());
    }

    void TearDown() override {
        shutdown_chunk_groups();
        TaskTest::TearDown();
    }
};

TEST_F(BehaviourGroupThreadTest, EightGroupsOfWorkersFinishEveryTaskAndFreeEveryTree) {
    std::vector<Player*> players;
    for (s64 p = 1; p <= PLAYERS; ++p) players.push_back(make_working_player(player_id{static_cast<u64>(p)}));
    std::vector<task_id> tasks;
    std::vector<entity_id> elves;
    std::vector<std::pair<world_tile, block_id>> trees, walls;
    std::vector<entity_id> cows, fellers;
    std::map<u64, s64> logs_expected;
    auto assign = [&](Task* task, world_tile elf_tile, player_id owner) {
        Elf* elf = make_task_elf(elf_tile, owner);
        ASSERT_TRUE(task_assign(task, elf));
        tasks.push_back(task->id);
        elves.push_back(elf->id);
    };
    for (s64 i = 0; i < CHUNK_GROUP_COUNT; ++i) {
        const s64 chunk = 2 * i;
        Player* player = players[static_cast<std::size_t>(i % PLAYERS)];
        // A tree beyond the border (the last group's lies in its own chunk).
        const s64 tree_chunk = i + 1 < CHUNK_GROUP_COUNT ? chunk + 1 : chunk;
        const world_tile tree_tile = tile_of_chunk(tree_chunk, 6, 10 + i);
        Tree* tree = place_block<Tree>(tree_tile, player->id);
        WoodCutTask cut = make_task<WoodCutTask>(player, tree_tile);
        cut.treeid = tree->id;
        assign(task_add_root(player->task_manager, cut), tile_of_chunk(chunk, 20, 10 + i), player->id);
        trees.push_back({tree_tile, tree->id});
        fellers.push_back(elves.back());
        logs_expected[player->id.value] += tree->material;
        // A wall to build at home.
        const world_tile wall_tile = tile_of_chunk(chunk, 10, 20);
        Wall* wall = place_block<Wall>(wall_tile, player->id);
        BuildTask build = make_task<BuildTask>(player, wall_tile);
        build.blockid = wall->id;
        assign(task_add_root(player->task_manager, build), tile_of_chunk(chunk, 4, 20), player->id);
        walls.push_back({wall_tile, wall->id});
        // A wandering cow to hunt.
        Cow cow;
        init(&cow, next_entity_id(), player_id{}, tile_to_world_center(tile_of_chunk(chunk, 16, 4)));
        cow.health = 100;
        const EntitySpawnResult spawned = attach_entity_to_group(get_chunk_group(tile_of_chunk(chunk, 16, 4)), cow);
        ASSERT_TRUE(spawned.ok);
        HuntTask hunt = make_task<HuntTask>(player, tile_of_chunk(chunk, 16, 4));
        hunt.target = spawned.id;
        cows.push_back(spawned.id);
        assign(task_add_root(player->task_manager, hunt), tile_of_chunk(chunk, 12, 4), player->id);
    }

    auto finished = [&] {
        for (const task_id id : tasks) {
            const Task* task = get_task(id);
            if (task != nullptr && task->state != TASK_STATE::COMPLETED && task->state != TASK_STATE::CANCELLED) {
                return false;
            }
        }
        return true;
    };
    const auto start = std::chrono::steady_clock::now();
    u64 frame = 0;
    while (!finished()) {
        const f64 seconds = std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
        ASSERT_LT(seconds, soak_seconds()) << "tasks still open after " << frame << " frames";
        migrate_group_crossers();
        run_chunk_groups(static_cast<f64>(STEP) * STEPS_PER_FRAME * 1.0000001, frame++);
        (void)commit_authoritative_world_changes();
    }
    // One more frame: elves whose task just ended have settled.
    migrate_group_crossers();
    run_chunk_groups(static_cast<f64>(STEP) * STEPS_PER_FRAME * 1.0000001, frame++);
    (void)commit_authoritative_world_changes();

    for (const task_id id : tasks) {
        const Task* task = get_task(id);
        if (task != nullptr) {
            EXPECT_EQ(task->state, TASK_STATE::COMPLETED) << "task " << id.value;
        }
    }
    for (const entity_id id : elves) {
        const Elf* elf = get_elf(id);
        ASSERT_NE(elf, nullptr);
        if (elf->taskid.value == 0) {
            EXPECT_EQ(elf->state, ELF_STATE::IDLE) << "elf " << id.value;
            EXPECT_EQ(elf->behaviour, nullptr) << "elf " << id.value;
        }
    }
    // The work happened: trees turned into their owners' logs by their own
    // step, fellers moved into the tree's group, walls stand, cows are gone.
    for (std::size_t i = 0; i < trees.size(); ++i) {
        EXPECT_EQ(get_tree_from_chunk(trees[i].first, trees[i].second), nullptr);
        EXPECT_EQ(world_tilemap().entity_index.at(fellers[i]), get_chunk(trees[i].first)->chunk_group);
    }
    std::map<u64, s64> logs;
    for (ChunkGroup* group : world_tilemap().active_groups) {
        for (const ItemStack& stack : group->item_pool.stacks) {
            if (stack.item_type == &type::Log && !has_flag(stack.state, ITEM_STATE::DESTROYED)) {
                logs[stack.owner_id.value] += stack.count;
            }
        }
    }
    EXPECT_EQ(logs, logs_expected);
    for (const auto& [tile, id] : walls) {
        const Block* wall = get_block_from_chunk(tile, id);
        ASSERT_NE(wall, nullptr);
        EXPECT_FALSE(has_flag(wall->state, BLOCK_STATE::BUILDING));
    }
    for (const entity_id id : cows) EXPECT_EQ(get_entity(id), nullptr);
    std::printf("behaviour soak: %llu frames, %zu tasks\n", static_cast<unsigned long long>(frame), tasks.size());
}

}  // namespace
}  // namespace tamrik
