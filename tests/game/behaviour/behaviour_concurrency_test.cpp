// Behaviour trees on the real group threads: elves of several players fell
// trees across group borders (waiting, migrating, then felling), haul logs
// into stockpiles beyond a group border, build and hunt wandering cows while
// eight groups step at once; every task ends and every elf is idle with its
// tree freed. Walks stepped by the same threads: path tiles, arrival, a wall
// on the next tile, a target in another group. Run under TSan as well.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <vector>

#include "game/behaviour/behaviour.h"
#include "game/changes/committed_changes.h"
#include "game/object/class_defaults.h"
#include "game/stockpile/stockpile_haul_tasks.h"
#include "game/stockpile/stockpiles.h"
#include "tests/game/behaviour/group_row_test_support.h"
#include "tests/game/task/task_test_support.h"

namespace tamrik {
namespace {

constexpr f32 STEP = CHUNK_GROUP_FIXED_STEP_SECONDS;
constexpr s64 STEPS_PER_FRAME = 4;
constexpr s64 PLAYERS = 3;
// The soak runs one round of work (about a second); TAMRIK_BEHAVIOUR_SOAK_SECONDS
// repeats rounds, each in a fresh world, for that long (by hand, for minutes).
constexpr f64 BEHAVIOUR_SOAK_SECONDS = 0.0;
// Frames one round may take before its open tasks count as stuck.
constexpr u64 MAX_ROUND_FRAMES = 240 * 60;
// How many different start layouts the rounds go through.
constexpr s64 ROUND_SHIFTS = 4;
// Logs in each hauled stack.
constexpr s64 HAULED_LOGS = 3;

f64 soak_seconds() { return soak_seconds_from("TAMRIK_BEHAVIOUR_SOAK_SECONDS", BEHAVIOUR_SOAK_SECONDS); }

class BehaviourGroupThreadTest : public TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        install_behaviour_elf_work_call_sites();
        committed_world_change_consumer() = nullptr;
        make_chunk_row_across_groups();
        register_item_cdos();
        init_tilemap(world_tilemap());
    }

    void TearDown() override {
        shutdown_chunk_groups();
        TaskTest::TearDown();
    }

    // One frame of the eight group threads of `steps` fixed steps, between
    // the main thread's migration and commit, as the server runs them.
    void frame(s64 steps = 1, bool migrate = true) { run_group_frame(&frame_, steps, migrate); }

    // One round; `round` shifts where the elves start, so rounds of a long
    // soak meet each other at other moments.
    void soak_round(s64 round);

    u64 frame_ = 0;
};

// What the main thread sees of a walking elf between two frames.
struct WalkSight {
    world_pos p{};
    vec2 v{};
    std::vector<world_tile> path;
    ELF_STATE state = ELF_STATE::IDLE;
};

WalkSight sight_of(const Elf* elf) { return WalkSight{elf->p, elf->v, elf->path, elf->state}; }

// The Walk node of a work tree (root, sequence, walk first).
const WalkNode* first_walk(const Elf* elf) {
    if (elf->behaviour == nullptr || elf->behaviour->children.empty()) return nullptr;
    const BehaviourNode* sequence = elf->behaviour->children.front();
    if (sequence->children.empty() || sequence->children.front()->type != BEHAVIOUR_NODE_KIND::WALK) return nullptr;
    return static_cast<const WalkNode*>(sequence->children.front());
}

constexpr s64 MAX_WALK_FRAMES = 240 * 20;
// Frames an elf that waits at its path's end is watched standing still.
constexpr s64 WAIT_WATCH_FRAMES = 24;

// Builders walk to their sites (each a different distance away, so their
// steps fall differently on the path tiles) one fixed step per frame: a path
// tile is dropped only from within 0.2 of its centre (the elf not moving in
// that step), the end phase scales the velocity by 100 dt, and each walk ends
// within 0.1 of its goal's centre, at rest, before the work begins.
TEST_F(BehaviourGroupThreadTest, AWalkOnTheGroupThreadsDropsTilesBelowPointTwoAndArrivesBelowPointOne) {
    constexpr s64 BUILDERS = 6;
    Player* player = make_working_player(player_id{1});
    struct Walker {
        Elf* elf = nullptr;
        world_tile site{};
        bool walked = false;
        bool done = false;
    };
    std::vector<Walker> walkers;
    for (s64 k = 0; k < BUILDERS; ++k) {
        const world_tile site = tile_of_chunk(0, 10 + k, 3 + 3 * k);
        Wall* wall = place_block<Wall>(site, player->id);
        BuildTask build = make_task<BuildTask>(player, site);
        build.blockid = wall->id;
        Elf* elf = make_task_elf(tile_of_chunk(0, 3, 3 + 3 * k + (k % 2)), player->id);
        ASSERT_TRUE(task_assign(task_add_root(player->task_manager, build), elf));
        walkers.push_back(Walker{elf, site});
    }
    auto all_done = [&] {
        for (const Walker& w : walkers) {
            if (!w.done) return false;
        }
        return true;
    };
    s64 dropped = 0, braked = 0;
    std::vector<WalkSight> before(walkers.size());
    for (s64 n = 0; n < MAX_WALK_FRAMES && !all_done(); ++n) {
        for (std::size_t i = 0; i < walkers.size(); ++i) before[i] = sight_of(walkers[i].elf);
        frame();
        for (std::size_t i = 0; i < walkers.size(); ++i) {
            Walker& w = walkers[i];
            const WalkSight& was = before[i];
            const Elf* elf = w.elf;
            // The start sets BUILDING, the walk WALKING, its end BUILDING again.
            if (elf->state == ELF_STATE::WALKING) w.walked = true;
            if (w.walked && elf->state == ELF_STATE::BUILDING) w.done = true;
            if (was.state != ELF_STATE::WALKING || elf->state != ELF_STATE::WALKING) continue;
            if (!was.path.empty() && elf->path.size() + 1 == was.path.size()) {
                ++dropped;
                EXPECT_LT(distance(was.p, tile_to_world_center(was.path.back())), WALK_TILE_REACHED_DISTANCE);
                EXPECT_EQ(elf->p, was.p);
            } else if (!was.path.empty()) {
                EXPECT_GE(distance(was.p, tile_to_world_center(was.path.back())), WALK_TILE_REACHED_DISTANCE);
                EXPECT_NE(elf->p, was.p);
            } else {
                // The end phase, 0.1 or more from the goal's centre.
                ++braked;
                EXPECT_GE(distance(was.p, elf->target_p), WALK_ARRIVED_DISTANCE);
                EXPECT_FLOAT_EQ(elf->v.x, was.v.x * (WALK_END_VELOCITY_SCALE * STEP));
                EXPECT_FLOAT_EQ(elf->v.y, was.v.y * (WALK_END_VELOCITY_SCALE * STEP));
            }
        }
    }
    ASSERT_TRUE(all_done());
    for (const Walker& w : walkers) {
        const Elf* elf = w.elf;
        const world_tile goal = world_to_tile(elf->p);
        EXPECT_EQ(std::max(std::abs(goal.x - w.site.x), std::abs(goal.y - w.site.y)), 1);
        EXPECT_LT(distance(elf->p, tile_to_world_center(goal)), WALK_ARRIVED_DISTANCE);
        EXPECT_EQ(elf->v, vec2{});
        EXPECT_TRUE(elf->path.empty());
    }
    EXPECT_GE(dropped, BUILDERS * 6);
    EXPECT_GE(braked, 1);
    std::printf("walks: %lld path tiles dropped, %lld braking steps\n", static_cast<long long>(dropped),
                static_cast<long long>(braked));
}

// A wall raised on the tile the elf walks to next: in the very next step the
// path is computed again around it and the elf moves on along the new one.
TEST_F(BehaviourGroupThreadTest, AWallOnTheNextTileIsWalkedAroundFromTheSameStep) {
    Player* player = make_working_player(player_id{1});
    const world_tile site = tile_of_chunk(0, 14, 8);
    Wall* wall = place_block<Wall>(site, player->id);
    BuildTask build = make_task<BuildTask>(player, site);
    build.blockid = wall->id;
    Elf* elf = make_task_elf(tile_of_chunk(0, 4, 8), player->id);
    ASSERT_TRUE(task_assign(task_add_root(player->task_manager, build), elf));
    for (s64 n = 0; n < MAX_WALK_FRAMES && elf->path.empty(); ++n) frame();
    ASSERT_EQ(elf->state, ELF_STATE::WALKING);
    ASSERT_FALSE(elf->path.empty());

    const world_tile next = elf->path.back();
    ASSERT_NE(next, world_to_tile(elf->p));
    ASSERT_TRUE(spawn_wall(player->id, next).ok);
    const world_pos before = elf->p;
    frame();
    ASSERT_FALSE(elf->path.empty());
    for (const world_tile tile : elf->path) EXPECT_NE(tile, next);
    ASSERT_NE(first_walk(elf), nullptr);
    EXPECT_TRUE(first_walk(elf)->hascalculatedpath);
    EXPECT_NE(elf->p, before);

    for (s64 n = 0; n < MAX_WALK_FRAMES && elf->state == ELF_STATE::WALKING; ++n) frame(STEPS_PER_FRAME);
    EXPECT_EQ(elf->state, ELF_STATE::BUILDING);
    EXPECT_NE(world_to_tile(elf->p), next);
}

// A tree beyond a group border: the elf's path ends on a tile of the tree's
// group (never on its own side of the border, even beside the border), and
// there it waits at rest, RUNNING, until the main thread moves it into that
// group; then it fells the tree.
TEST_F(BehaviourGroupThreadTest, ATargetInAnotherGroupIsWaitedForUntilTheElfMigrates) {
    const s64 west = chunk_before_a_border();
    ASSERT_GE(west, 0);
    Player* player = make_working_player(player_id{1});
    for (const s64 beyond : {s64{0}, s64{2}}) {
        SCOPED_TRACE(testing::Message() << "tree " << beyond << " tiles past the border");
        const world_tile spot = tile_of_chunk(west + 1, beyond, 12 + beyond);
        Tree* tree = place_block<Tree>(spot, player->id);
        const s32 health = tree->health;
        const block_id tree_id = tree->id;
        WoodCutTask cut = make_task<WoodCutTask>(player, spot);
        cut.treeid = tree_id;
        Elf* elf = make_task_elf(tile_of_chunk(west, CHUNK_SIDE_TILES - 6, 12 + beyond), player->id);
        const entity_id elf_id = elf->id;
        const chunk_group_id home = world_tilemap().entity_index.at(elf_id);
        const chunk_group_id there = get_chunk(spot)->chunk_group;
        ASSERT_NE(home, there);
        ASSERT_TRUE(task_assign(task_add_root(player->task_manager, cut), elf));

        s64 still = 0;
        world_pos rest{};
        for (s64 n = 0; n < MAX_WALK_FRAMES && still < WAIT_WATCH_FRAMES; ++n) {
            frame(STEPS_PER_FRAME, false);
            ASSERT_EQ(elf->state, ELF_STATE::WALKING);
            const bool waiting = elf->path.empty() && elf->v == vec2{} && elf->p == rest;
            still = waiting ? still + 1 : 0;
            rest = elf->p;
        }
        ASSERT_EQ(still, WAIT_WATCH_FRAMES) << "the elf never came to rest";
        EXPECT_EQ(get_chunk(world_to_tile(elf->p))->chunk_group, there);
        EXPECT_LT(distance(elf->p, tile_to_world_center(world_to_tile(elf->p))), WALK_ARRIVED_DISTANCE);
        EXPECT_EQ(world_tilemap().entity_index.at(elf_id), home);
        EXPECT_EQ(get_tree_from_chunk(spot, tree_id)->health, health);

        frame(STEPS_PER_FRAME, true);
        EXPECT_EQ(world_tilemap().entity_index.at(elf_id), there);
        elf = get_elf(elf_id);
        for (s64 n = 0; n < MAX_WALK_FRAMES && elf->state == ELF_STATE::WALKING; ++n) {
            frame(STEPS_PER_FRAME);
            elf = get_elf(elf_id);
        }
        EXPECT_EQ(elf->state, ELF_STATE::WOODCUTTING);
        for (s64 n = 0; n < MAX_WALK_FRAMES && elf->taskid.value != 0; ++n) {
            frame(STEPS_PER_FRAME);
            elf = get_elf(elf_id);
        }
        EXPECT_EQ(elf->taskid, task_id{});
        EXPECT_EQ(elf->behaviour, nullptr);
    }
}

// One round of the soak in the fixture's fresh world.
void BehaviourGroupThreadTest::soak_round(s64 round) {
    const s64 shift = round % ROUND_SHIFTS;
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
        assign(task_add_root(player->task_manager, cut), tile_of_chunk(chunk, 20 - shift, 10 + i), player->id);
        trees.push_back({tree_tile, tree->id});
        fellers.push_back(elves.back());
        logs_expected[player->id.value] += tree->material;
        // A wall to build at home.
        const world_tile wall_tile = tile_of_chunk(chunk, 10, 20);
        Wall* wall = place_block<Wall>(wall_tile, player->id);
        BuildTask build = make_task<BuildTask>(player, wall_tile);
        build.blockid = wall->id;
        assign(task_add_root(player->task_manager, build), tile_of_chunk(chunk, 4 + shift, 20), player->id);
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
        assign(task_add_root(player->task_manager, hunt), tile_of_chunk(chunk, 12 - shift, 4), player->id);
    }

    // Hauls across each group border, both ways: a stack of logs near the
    // border and an elf beside it, a stockpile of the same player just
    // beyond the border. The elf picks up in its own group, waits at the
    // stockpile until it has migrated, then drops.
    install_stockpile_item_services();
    struct Haul {
        item_id stack{};
        stockpile_id stockpile{};
        world_tile tile{};
        entity_id elf{};
    };
    std::vector<Haul> hauls;
    s64 border = 0;
    for (s64 west = 0; get_chunk(chunk_key{west + 1, 0}) != nullptr; ++west) {
        if (get_chunk(chunk_key{west, 0})->chunk_group == get_chunk(chunk_key{west + 1, 0})->chunk_group) continue;
        for (const bool eastward : {true, false}) {
            Player* player = players[static_cast<std::size_t>(border++ % PLAYERS)];
            const s64 from = eastward ? west : west + 1;
            const s64 to = eastward ? west + 1 : west;
            const s64 near_from = eastward ? CHUNK_SIDE_TILES - 5 : 4;
            const s64 near_to = eastward ? 3 : CHUNK_SIDE_TILES - 5;
            const s64 row = eastward ? 26 : 29;
            const ItemSpawnResult logs = spawn_log(tile_of_chunk(from, near_from, row), HAULED_LOGS, player->id);
            EXPECT_TRUE(logs.ok);
            if (!logs.ok) return;
            const world_tile start = tile_of_chunk(to, near_to, row - 1);
            Stockpile* stockpile = create_stockpile_in_world(player->id, start, world_tile{start.x + 2, start.y + 2});
            EXPECT_NE(stockpile, nullptr);
            if (stockpile == nullptr) return;
            StockpileHaulTask* haul = schedule_stockpile_haul_transaction(player, get_item(logs.id), stockpile, start);
            EXPECT_NE(haul, nullptr);
            if (haul == nullptr) return;
            logs_expected[player->id.value] += HAULED_LOGS;
            Elf* elf = make_task_elf(tile_of_chunk(from, near_from + (eastward ? -2 - shift : 2 + shift), row), player->id);
            hauls.push_back(Haul{logs.id, stockpile->id, start, elf->id});
            EXPECT_TRUE(task_assign(haul, elf));
            tasks.push_back(haul->id);
            elves.push_back(elf->id);
        }
    }
    EXPECT_EQ(static_cast<s64>(hauls.size()), 2 * (CHUNK_GROUP_COUNT - 1));

    const u64 first = frame_;
    while (!tasks_settled(tasks)) {
        EXPECT_LT(frame_ - first, MAX_ROUND_FRAMES) << "tasks still open";
        if (frame_ - first >= MAX_ROUND_FRAMES) break;
        frame(STEPS_PER_FRAME);
    }
    // One more frame: elves whose task just ended have settled.
    frame(STEPS_PER_FRAME);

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
    // Each hauled stack lies free in its stockpile, on the tile reserved for it.
    for (const Haul& haul : hauls) {
        const ItemStack* stack = get_item(haul.stack);
        ASSERT_NE(stack, nullptr);
        EXPECT_EQ(stack->count, HAULED_LOGS);
        EXPECT_FALSE(has_flag(stack->state, ITEM_STATE::RESERVED));
        const std::optional<ItemOwner> owner = get_item_owner(haul.stack);
        ASSERT_TRUE(owner.has_value());
        EXPECT_EQ(owner->kind, OWNER_KIND::STOCKPILE);
        EXPECT_EQ(owner->key, haul.stockpile.value);
        EXPECT_EQ(get_item_pos(haul.stack), haul.tile);
        // The hauler crossed into the stockpile's group to drop.
        EXPECT_EQ(world_tilemap().entity_index.at(haul.elf), get_chunk(haul.tile)->chunk_group);
    }
    deinit_authoritative_stockpiles();
    std::printf("behaviour soak round: %llu frames, %zu tasks\n", static_cast<unsigned long long>(frame_ - first),
                tasks.size());
}

TEST_F(BehaviourGroupThreadTest, EightGroupsOfWorkersFinishEveryTaskAndFreeEveryTree) {
    const auto start = std::chrono::steady_clock::now();
    s64 rounds = 0;
    do {
        if (rounds > 0) {
            TearDown();
            SetUp();
        }
        soak_round(rounds);
        ++rounds;
        if (HasFailure()) break;
    } while (std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count() < soak_seconds());
    std::printf("behaviour soak: %lld rounds\n", static_cast<long long>(rounds));
}

}  // namespace
}  // namespace tamrik
