// The area, target, stockpile and spawn commands on a real world map (a
// READY chunk, a generating one, unloaded ones): each precondition broken
// alone gives its error and changes nothing; the areas' visiting order and
// skips; the one-live-task rules of the targets; a spawned elf at the tile
// centre taking a waiting task in its first frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../task/task_test_support.h"
#include "game/simulation/authoritative_commands.h"
#include "game/simulation/work_commands.h"
#include "game/stockpile/stockpiles.h"

namespace tamrik {
namespace {

using Kind = AuthoritativeGameCommandKind;
using Error = AuthoritativeCommandError;

// OWNER and RIVAL get working players in SetUp, and WITHOUT_MANAGER gets a stored player with only
// a timetable. NOBODY is never stored here, so every command from it must fail with
// MISSING_PLAYER.
const player_id OWNER{7};
const player_id WITHOUT_MANAGER{8};
const player_id NOBODY{9};
const player_id RIVAL{10};
// READY_TILE lies in chunk (0,0), which SetUp makes through make_grouped_chunk. GENERATING_TILE's
// x of CHUNK_SIDE_TILES + 2 puts it in chunk (1,0), which is left in GENERATING_TILES.
// UNLOADED_TILE falls in chunk (5,5), which no setup creates.
const world_tile READY_TILE{3, 4};
const world_tile GENERATING_TILE{CHUNK_SIDE_TILES + 2, 2};
const world_tile UNLOADED_TILE{5 * CHUNK_SIDE_TILES + 1, 5 * CHUNK_SIDE_TILES + 1};

class WorkCommands : public TaskTest {
protected:
    // The bare player is stored with a timetable but gets no make_working_player call. That makes
    // it a real actor that the tests expect to fail with MISSING_TASK_MANAGER on task-making
    // commands, while it can still create a stockpile.
    void SetUp() override {
        TaskTest::SetUp();
        group = make_grouped_chunk(chunk_key{0, 0});
        make_chunk(chunk_key{1, 0}, ChunkGenerationState::GENERATING_TILES);
        owner = make_working_player(OWNER);
        rival = make_working_player(RIVAL);
        Player bare;
        bare.id = WITHOUT_MANAGER;
        initialize_player_timetable(&bare);
        store_player(bare);
    }

    // Every test goes through the same executor entry, so the actor checks run exactly as they do
    // for a live command.
    static AuthoritativeGameCommandResult run(player_id actor, const AuthoritativeGameCommand& command) {
        return execute_authoritative_game_command(AuthoritativeGameCommandEntry{actor, command});
    }

    // Sums both working players' task counts, so a failed command that left a task with either the
    // actor or the rival still shows up.
    s64 task_count() const { return owner->task_manager->tasks.count + rival->task_manager->tasks.count; }
    // A refused command must record nothing in either the chunk group's journal or the global one,
    // so both are checked.
    bool journals_empty() const {
        return group->committed_changes.changes.empty() && global_committed_changes()->changes.empty();
    }

    // Clears BUILDING so the wheat counts as a finished block. The reap test sets the bit again to
    // show that such a wheat is skipped.
    Wheat* grown_wheat(world_tile tile) {
        Wheat* wheat = place_block<Wheat>(tile, player_id{});
        wheat->wheatstate = WHEAT_STATE::GROWN;
        wheat->state &= ~BLOCK_STATE::BUILDING;  // grown, so long built
        return wheat;
    }
    // Health 10 keeps the tree standing as a target. The felled case later drops it to 0 to show
    // it is refused.
    Tree* live_tree(world_tile tile) {
        Tree* tree = place_block<Tree>(tile, player_id{});
        tree->health = 10;
        tree->state &= ~BLOCK_STATE::BUILDING;
        return tree;
    }
    // Spawns at the tile centre. A default owner_id leaves the creature wild, which hunting
    // requires. Health is set above 0 because entity_is_huntable rejects a creature at 0.
    Entity* creature(ENTITY_TYPE type, world_tile tile, player_id owner_id = player_id{}) {
        const EntitySpawnResult spawned =
            spawn_entity_by_type(static_cast<u8>(type), owner_id, tile_to_world_center(tile));
        EXPECT_TRUE(spawned.ok);
        Entity* entity = get_entity(spawned.id);
        entity->health = 10;
        return entity;
    }

    ChunkGroup* group = nullptr;
    Player* owner = nullptr;
    Player* rival = nullptr;
};

// Each case breaks one precondition on an otherwise valid command. The loop at the end checks that
// no task, journal entry, entity or wheat appeared.
TEST_F(WorkCommands, EachBrokenPreconditionGivesItsErrorAndChangesNothing) {
    Tree* tree = live_tree(world_tile{8, 8});
    Tree* far_tree = live_tree(world_tile{9, 9});
    place_block<Wall>(world_tile{6, 6}, OWNER);
    Entity* owned_cow = creature(ENTITY_TYPE::COW, world_tile{2, 2}, OWNER);
    Entity* elf = creature(ENTITY_TYPE::ELF, world_tile{2, 3});
    // Maps a kind to its command builder. The default branch is used only for CREATE_STOCKPILE in
    // this test.
    const auto area = [](Kind kind, world_tile a, world_tile b) {
        switch (kind) {
            case Kind::SOW_WHEAT_AREA: return make_spawn_wheats_command(a, b);
            case Kind::GATHER_BERRY_AREA: return make_gather_command(a, b);
            case Kind::REAP_WHEAT_AREA: return make_reap_wheats_command(a, b);
            default: return make_spawn_stockpile_command(a, b);
        }
    };
    struct Case {
        std::string name;
        player_id actor;
        AuthoritativeGameCommand command;
        Error error;
    };
    std::vector<Case> cases;
    // All four area kinds share the actor and area-shape checks. The 3x3 area from {1,1} to {3,3}
    // lies inside the ready chunk, so only the broken actor is wrong.
    const Kind area_kinds[] = {Kind::SOW_WHEAT_AREA, Kind::GATHER_BERRY_AREA, Kind::REAP_WHEAT_AREA,
                               Kind::CREATE_STOCKPILE};
    for (const Kind kind : area_kinds) {
        const std::string k = std::to_string(static_cast<int>(kind));
        const AuthoritativeGameCommand fine = area(kind, world_tile{1, 1}, world_tile{3, 3});
        cases.push_back({"actor 0 " + k, player_id{}, fine, Error::INVALID_ACTOR});
        cases.push_back({"no player " + k, NOBODY, fine, Error::MISSING_PLAYER});
        // 33 tiles wide, in chunks never loaded: the area is refused before
        // any chunk is looked at.
        cases.push_back({"33 wide " + k, OWNER,
                         area(kind, UNLOADED_TILE, world_tile{UNLOADED_TILE.x + 32, UNLOADED_TILE.y}),
                         Error::INVALID_AREA});
        // Only two tiles wide, but per the case name the pair lies across a chunk edge, so the
        // shape itself is refused.
        cases.push_back({"two chunks " + k, OWNER, area(kind, world_tile{31, 0}, world_tile{32, 0}),
                         Error::INVALID_AREA});
    }
    // The stockpile is left out here because it needs no task manager and has no targets to find.
    // Tile {6,6} holds the wall, so that 1x1 area has nothing to sow, gather or reap.
    for (const Kind kind : {Kind::SOW_WHEAT_AREA, Kind::GATHER_BERRY_AREA, Kind::REAP_WHEAT_AREA}) {
        const std::string k = std::to_string(static_cast<int>(kind));
        cases.push_back({"no manager " + k, WITHOUT_MANAGER, area(kind, world_tile{1, 1}, world_tile{3, 3}),
                         Error::MISSING_TASK_MANAGER});
        cases.push_back({"nothing to mark " + k, OWNER, area(kind, world_tile{6, 6}, world_tile{6, 6}),
                         Error::NO_VALID_TARGETS});
    }
    // Reap is left out because it answers NO_VALID_TARGETS on unloaded and generating chunks (see
    // the case below and ReapReadsNoChunkThatIsNotReady) rather than a chunk error.
    for (const Kind kind : {Kind::SOW_WHEAT_AREA, Kind::GATHER_BERRY_AREA, Kind::CREATE_STOCKPILE}) {
        const std::string k = std::to_string(static_cast<int>(kind));
        cases.push_back({"unloaded " + k, OWNER,
                         area(kind, UNLOADED_TILE, world_tile{UNLOADED_TILE.x + 2, UNLOADED_TILE.y + 2}),
                         Error::MISSING_CHUNK});
        cases.push_back({"generating " + k, OWNER,
                         area(kind, GENERATING_TILE, world_tile{GENERATING_TILE.x + 2, GENERATING_TILE.y + 2}),
                         Error::CHUNK_NOT_READY});
    }
    // Reap gives no chunk error on an unloaded tile; it only finds nothing to mark.
    cases.push_back({"reap unloaded", OWNER, make_reap_wheats_command(UNLOADED_TILE, UNLOADED_TILE),
                     Error::NO_VALID_TARGETS});
    // The stockpile's end corner is exclusive (see the stockpile test): y from 4 to 4 gives 0
    // rows, so a one-row drag encloses no tile.
    cases.push_back({"stockpile one row", OWNER, make_spawn_stockpile_command(world_tile{4, 4}, world_tile{9, 4}),
                     Error::INVALID_AREA});

    const auto cut = [](world_tile tile, block_id id) { return make_select_tree_command(tile, id); };
    const auto mine = [](world_tile tile, block_id id) { return make_select_ore_command(tile, id); };
    // These cases share a real tree's id, so the actor, player and manager errors must come before
    // any look at the target.
    cases.push_back({"cut actor 0", player_id{}, cut(tree->pos, tree->id), Error::INVALID_ACTOR});
    cases.push_back({"cut no player", NOBODY, cut(tree->pos, tree->id), Error::MISSING_PLAYER});
    cases.push_back({"cut no manager", WITHOUT_MANAGER, cut(tree->pos, tree->id), Error::MISSING_TASK_MANAGER});
    // A real tree id at a tile in an unloaded chunk still gives MISSING_CHUNK, so the chunk check
    // comes before the match of tile and id.
    cases.push_back({"cut unloaded", OWNER, cut(UNLOADED_TILE, tree->id), Error::MISSING_CHUNK});
    cases.push_back({"cut generating", OWNER, cut(GENERATING_TILE, tree->id), Error::CHUNK_NOT_READY});
    // Here the id and the tile both exist but belong to different trees, and a wall is no resource
    // at all.
    cases.push_back({"cut other tile", OWNER, cut(far_tree->pos, tree->id), Error::INVALID_RESOURCE_TARGET});
    cases.push_back({"cut a wall", OWNER, cut(world_tile{6, 6}, get_block_from_pos(world_tile{6, 6})->id),
                     Error::INVALID_RESOURCE_TARGET});
    // block_id{1} is never resolved in these cases, because each one fails on actor, manager or
    // chunk first.
    cases.push_back({"mine actor 0", player_id{}, mine(READY_TILE, block_id{1}), Error::INVALID_ACTOR});
    cases.push_back({"mine no manager", WITHOUT_MANAGER, mine(READY_TILE, block_id{1}),
                     Error::MISSING_TASK_MANAGER});
    cases.push_back({"mine unloaded", OWNER, mine(UNLOADED_TILE, block_id{1}), Error::MISSING_CHUNK});
    cases.push_back({"mine generating", OWNER, mine(GENERATING_TILE, block_id{1}), Error::CHUNK_NOT_READY});
    cases.push_back({"mine a tree", OWNER, mine(tree->pos, tree->id), Error::INVALID_RESOURCE_TARGET});
    // An owned cow is refused because only wild creatures are huntable. An elf is refused because
    // it is neither cow nor pig. An unknown entity id is refused the same way.
    const auto hunt = [](const Entity* e) { return make_select_hunt_target_command(e->id); };
    cases.push_back({"hunt actor 0", player_id{}, hunt(owned_cow), Error::INVALID_ACTOR});
    cases.push_back({"hunt no manager", WITHOUT_MANAGER, hunt(owned_cow), Error::MISSING_TASK_MANAGER});
    cases.push_back({"hunt owned cow", OWNER, hunt(owned_cow), Error::INVALID_RESOURCE_TARGET});
    cases.push_back({"hunt an elf", OWNER, hunt(elf), Error::INVALID_RESOURCE_TARGET});
    cases.push_back({"hunt nobody", OWNER, make_select_hunt_target_command(entity_id{999}),
                     Error::INVALID_RESOURCE_TARGET});

    const auto spawn = [](ENTITY_TYPE type, world_tile tile) {
        return make_spawn_entity_command(static_cast<u8>(type), tile);
    };
    // Type NONE is refused as a command error before any chunk check. A wall or a tree on the tile
    // blocks the spawn. Raw type 4 passes the command checks, but spawning itself fails.
    cases.push_back({"spawn actor 0", player_id{}, spawn(ENTITY_TYPE::COW, READY_TILE), Error::INVALID_ACTOR});
    cases.push_back({"spawn no player", NOBODY, spawn(ENTITY_TYPE::COW, READY_TILE), Error::MISSING_PLAYER});
    cases.push_back({"spawn type 0", OWNER, spawn(ENTITY_TYPE::NONE, READY_TILE), Error::INVALID_COMMAND});
    cases.push_back({"spawn unloaded", OWNER, spawn(ENTITY_TYPE::COW, UNLOADED_TILE), Error::MISSING_CHUNK});
    cases.push_back({"spawn generating", OWNER, spawn(ENTITY_TYPE::COW, GENERATING_TILE), Error::CHUNK_NOT_READY});
    cases.push_back({"spawn under a wall", OWNER, spawn(ENTITY_TYPE::COW, world_tile{6, 6}),
                     Error::POSITION_OCCUPIED});
    cases.push_back({"spawn under a tree", OWNER, spawn(ENTITY_TYPE::PIG, tree->pos), Error::POSITION_OCCUPIED});
    cases.push_back({"spawn type 4", OWNER, make_spawn_entity_command(4, READY_TILE), Error::ENTITY_SPAWN_FAILED});

    // Journals are cleared after the setup placements, and the entity count is taken after the
    // test creatures exist. Only the commands' own effects are measured.
    clear_all_journals();
    const s64 entities_before = group->entities.count;
    for (const Case& c : cases) {
        const AuthoritativeGameCommandResult result = run(c.actor, c.command);
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_EQ(result.object_id, 0u) << c.name;
        EXPECT_EQ(result.created_count, 0) << c.name;
        EXPECT_EQ(task_count(), 0) << c.name;
        EXPECT_TRUE(journals_empty()) << c.name;
        EXPECT_EQ(group->entities.count, entities_before) << c.name;
        // The sow cases use {1,1}..{3,3}, so this shows that none of them planted a wheat before
        // failing.
        EXPECT_EQ(get_wheat_from_pos(world_tile{1, 1}), nullptr) << c.name;
    }
}

// Only early (row 9) and late (row 10) are grown and finished. growing is not grown, and building
// carries BUILDING again. object_id is early, even though late has the smaller x, because rows are
// visited before columns.
TEST_F(WorkCommands, ReapMarksGrownWheatRowByRowOnceInTheWholeWorld) {
    Wheat* late = grown_wheat(world_tile{3, 10});
    Wheat* early = grown_wheat(world_tile{5, 9});
    Wheat* growing = place_block<Wheat>(world_tile{4, 9}, player_id{});
    growing->wheatstate = WHEAT_STATE::GROWING;
    Wheat* building = grown_wheat(world_tile{6, 9});
    building->state |= BLOCK_STATE::BUILDING;

    // Corners in any order mark the same rectangle.
    const AuthoritativeGameCommandResult first =
        run(OWNER, make_reap_wheats_command(world_tile{7, 8}, world_tile{1, 11}));
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.object_id, early->id.value);
    EXPECT_EQ(first.created_count, 2);
    EXPECT_NE(find_active_reap_task_for_wheat(late->id), nullptr);
    EXPECT_EQ(find_active_reap_task_for_wheat(growing->id), nullptr);
    // Two entries land in the global journal for the two marked wheats.
    EXPECT_EQ(global_committed_changes()->changes.size(), 2u);

    // Another player's marking finds both taken; a cancelled task frees its wheat.
    EXPECT_EQ(run(RIVAL, make_reap_wheats_command(world_tile{1, 8}, world_tile{7, 11})).error,
              Error::NO_VALID_TARGETS);
    // Only late's task is cancelled, so early still carries the owner's live task. The rival's
    // retry marks late alone.
    find_active_reap_task_for_wheat(late->id)->state = TASK_STATE::CANCELLED;
    const AuthoritativeGameCommandResult again =
        run(RIVAL, make_reap_wheats_command(world_tile{1, 8}, world_tile{7, 11}));
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.object_id, late->id.value);
    EXPECT_EQ(find_active_reap_task_for_wheat(block_id{}), nullptr);
}

// The growing bush is skipped. The rival then finds the grown bush already carrying a live gather
// task, so nothing is left to mark.
TEST_F(WorkCommands, GatherMarksGrownBushesWithoutALiveGatherTask) {
    Bush* grown = place_block<Bush>(world_tile{4, 4}, player_id{});
    grown->bushstate = BUSH_STATE::GROWN;
    Bush* bare = place_block<Bush>(world_tile{5, 4}, player_id{});
    bare->bushstate = BUSH_STATE::GROWING;
    const AuthoritativeGameCommandResult result = run(OWNER, make_gather_command(world_tile{3, 3}, world_tile{6, 5}));
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.object_id, grown->id.value);
    EXPECT_EQ(result.created_count, 1);
    EXPECT_NE(find_active_gather_task_for_bush(grown->id), nullptr);
    EXPECT_EQ(run(RIVAL, make_gather_command(world_tile{3, 3}, world_tile{6, 5})).error, Error::NO_VALID_TARGETS);
}

// The wheat exists in the generating chunk, yet reap neither marks it nor reports a chunk error.
TEST_F(WorkCommands, ReapReadsNoChunkThatIsNotReady) {
    Wheat* wheat = grown_wheat(GENERATING_TILE);
    ASSERT_NE(wheat, nullptr);
    EXPECT_EQ(run(OWNER, make_reap_wheats_command(GENERATING_TILE, GENERATING_TILE)).error, Error::NO_VALID_TARGETS);
    EXPECT_EQ(find_active_reap_task_for_wheat(wheat->id), nullptr);
}

// Corners {3,2} and {1,2} span x 1..3 on row 2. The wall takes x 2, so 2 wheats are planted.
// object_id is the wheat at x 1, the lowest x, whatever the corner order.
TEST_F(WorkCommands, SowPlantsFreeGrassTilesAndRecordsEachWheatAndTree) {
    place_block<Wall>(world_tile{2, 2}, OWNER);
    const AuthoritativeGameCommandResult result =
        run(OWNER, make_spawn_wheats_command(world_tile{3, 2}, world_tile{1, 2}));
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.created_count, 2);
    const Wheat* first = get_wheat_from_pos(world_tile{1, 2});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(result.object_id, first->id.value);
    EXPECT_NE(get_wheat_from_pos(world_tile{3, 2}), nullptr);
    EXPECT_EQ(group->committed_changes.changes.size(), 2u);
    EXPECT_EQ(global_committed_changes()->changes.size(), 2u);
    // The sow tasks are queued in planting order, so the first one points at the x 1 wheat.
    ASSERT_EQ(owner->task_manager->taskqueue.size(), 2u);
    const Task* sow = get_task(owner->task_manager->taskqueue[0]);
    EXPECT_EQ(sow->task_type, &type::SowTask);
    EXPECT_EQ(static_cast<const SowTask*>(sow)->wheatid, first->id);
}

// Cut and hunt each answer with their target's id. A second player aiming at the same target gets
// TARGET_ALREADY_ASSIGNED, while a different target is still open to them.
TEST_F(WorkCommands, TargetsCarryOneLiveTaskAndAnswerWithTheTarget) {
    Tree* tree = live_tree(world_tile{8, 8});
    Entity* cow = creature(ENTITY_TYPE::COW, world_tile{2, 2});
    Entity* pig = creature(ENTITY_TYPE::PIG, world_tile{2, 3});

    const AuthoritativeGameCommandResult cut = run(OWNER, make_select_tree_command(tree->pos, tree->id));
    ASSERT_TRUE(cut.ok);
    EXPECT_EQ(cut.object_id, tree->id.value);
    const WoodCutTask* woodcut = find_active_woodcut_task_for_tree(tree->id);
    ASSERT_NE(woodcut, nullptr);
    EXPECT_EQ(woodcut->location, tree->pos);
    EXPECT_EQ(run(RIVAL, make_select_tree_command(tree->pos, tree->id)).error, Error::TARGET_ALREADY_ASSIGNED);

    const AuthoritativeGameCommandResult hunted = run(OWNER, make_select_hunt_target_command(cow->id));
    ASSERT_TRUE(hunted.ok);
    EXPECT_EQ(hunted.object_id, cow->id.value);
    // The hunt task's location is the cow's tile at the time of marking, {2,2}.
    EXPECT_EQ(find_active_hunt_task_for_target(cow->id)->location, world_tile(2, 2));
    EXPECT_EQ(run(RIVAL, make_select_hunt_target_command(cow->id)).error, Error::TARGET_ALREADY_ASSIGNED);
    EXPECT_TRUE(run(RIVAL, make_select_hunt_target_command(pig->id)).ok);

    // A felled (health 0) or destroyed tree is no target.
    Tree* felled = live_tree(world_tile{10, 10});
    felled->health = 0;
    EXPECT_EQ(run(OWNER, make_select_tree_command(felled->pos, felled->id)).error, Error::INVALID_RESOURCE_TARGET);
    // The owner holds only the cut and the hunt. The pig hunt went to the rival, and the felled
    // tree added nothing.
    EXPECT_EQ(owner->task_manager->taskqueue.size(), 2u);
    EXPECT_EQ(global_committed_changes()->changes.size(), 3u);
}

// Huntable means no owner, health above 0 (1 is enough), not DESTROYED, and cow or pig. Null is
// false.
TEST_F(WorkCommands, HuntableIsAWildLiveCowOrPig) {
    Entity* cow = creature(ENTITY_TYPE::COW, world_tile{2, 2});
    EXPECT_TRUE(entity_is_huntable(cow));
    cow->health = 0;
    EXPECT_FALSE(entity_is_huntable(cow));
    cow->health = 1;
    cow->lifecycle_state |= ENTITY_STATE::DESTROYED;
    EXPECT_FALSE(entity_is_huntable(cow));
    EXPECT_FALSE(entity_is_huntable(creature(ENTITY_TYPE::PIG, world_tile{2, 3}, OWNER)));
    EXPECT_FALSE(entity_is_huntable(creature(ENTITY_TYPE::ELF, world_tile{2, 4})));
    EXPECT_FALSE(entity_is_huntable(nullptr));
}

// Corners {3,2} and {0,0} normalise to start (0,0) and exclusive end (3,2), which is 3 x 2 = 6
// tiles of capacity. WITHOUT_MANAGER succeeds, so no task manager is consulted.
TEST_F(WorkCommands, StockpileEndCornerIsExclusiveAndNeedsNoTaskManager) {
    const AuthoritativeGameCommandResult result =
        run(WITHOUT_MANAGER, make_spawn_stockpile_command(world_tile{3, 2}, world_tile{0, 0}));
    ASSERT_TRUE(result.ok);
    const Stockpile* stockpile = find_stockpile_by_id(stockpile_id{result.object_id});
    ASSERT_NE(stockpile, nullptr);
    EXPECT_EQ(stockpile->start, world_tile(0, 0));
    EXPECT_EQ(stockpile->end, world_tile(3, 2));
    EXPECT_EQ(stockpile->capacity, 6);
    EXPECT_EQ(stockpile->owner_id, WITHOUT_MANAGER);
}

// The mine task is queued before the spawn. The new elf must pick it up during the spawn command
// itself.
TEST_F(WorkCommands, SpawnedElfStandsAtTheTileCentreAndTakesAWaitingTaskThatFrame) {
    MineOreTask waiting = make_task<MineOreTask>(owner, world_tile{6, 6});
    MineOreTask* task = task_add_root(owner->task_manager, waiting);
    ASSERT_NE(task, nullptr);

    const AuthoritativeGameCommandResult result =
        run(OWNER, make_spawn_entity_command(static_cast<u8>(ENTITY_TYPE::ELF), world_tile{2, 5}));
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.created_count, 1);
    const Elf* elf = get_elf(entity_id{result.object_id});
    ASSERT_NE(elf, nullptr);
    // The elf sits at the centre of tile {2,5}. 2*32+16 = 80 and 5*32+16 = 176 match 32-unit
    // tiles.
    EXPECT_EQ(elf->p, world_pos(80, 176));
    EXPECT_EQ(elf->owner_id, OWNER);
    EXPECT_FALSE(elf->name.empty());
    EXPECT_EQ(elf->taskid, task->id);
    EXPECT_EQ(task->assigned_elf_id, elf->id);
    const CommittedWorldChange* created = recorded_entity_change(elf->id);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->operation, CommittedWorldOperation::CREATE);

    // A cow is the actor's, on a tile holding only a wheat.
    place_block<Wheat>(world_tile{7, 7}, player_id{});
    // A wheat does not block a spawn the way the wall and the tree did in the precondition cases.
    const AuthoritativeGameCommandResult cow = run(OWNER, make_spawn_entity_command(1, world_tile{7, 7}));
    ASSERT_TRUE(cow.ok);
    EXPECT_EQ(get_entity(entity_id{cow.object_id})->owner_id, OWNER);
}

// After install_authoritative_task_makers, the elf call sites create queued tasks in call order. A
// null bed, or a player without a task manager, yields no task.
TEST_F(WorkCommands, EatAndSleepMakersAreTheElfsCallSites) {
    install_authoritative_task_makers();
    Elf* elf = make_task_elf(READY_TILE, OWNER);
    Bed* bed = place_block<Bed>(world_tile{9, 9}, OWNER);
    EatTask* eat = elf_work_call_sites().create_authoritative_eat_task(owner, elf, item_id{4}, READY_TILE);
    ASSERT_NE(eat, nullptr);
    EXPECT_EQ(eat->target_elf_id, elf->id);
    EXPECT_EQ(eat->state, TASK_STATE::QUEUED);
    SleepTask* sleep = elf_work_call_sites().create_authoritative_sleep_task(owner, elf, bed);
    ASSERT_NE(sleep, nullptr);
    EXPECT_EQ(sleep->location, bed->pos);
    EXPECT_EQ(sleep->bedid, bed->id);
    EXPECT_EQ(owner->task_manager->taskqueue, (std::vector<task_id>{eat->id, sleep->id}));
    EXPECT_EQ(create_authoritative_eat_task(owner, elf, item_id{}, READY_TILE), nullptr);
    EXPECT_EQ(create_authoritative_sleep_task(owner, elf, nullptr), nullptr);
    EXPECT_EQ(create_authoritative_sow_task(get_player(WITHOUT_MANAGER), READY_TILE, block_id{3}), nullptr);
}

}  // namespace
}  // namespace tamrik
