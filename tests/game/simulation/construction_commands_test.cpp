// The placement commands on a real world map: each precondition broken alone
// gives its error and leaves no block, task or journal entry; a refused haul
// child takes the block and the root back; a placement that succeeds leaves
// the block, a root with its haul child, the two journal entries, and an
// idle elf of the owner on the new task.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../task/task_test_support.h"
#include "game/simulation/authoritative_commands.h"
#include "game/simulation/construction_commands.h"
#include "game/world/block_placement.h"

namespace tamrik {
namespace {

using Kind = AuthoritativeGameCommandKind;
using Error = AuthoritativeCommandError;

// OWNER gets a full working player with a task manager. WITHOUT_MANAGER is stored with only a
// timetable, and NOBODY is never stored.
const player_id OWNER{7};
const player_id WITHOUT_MANAGER{8};
const player_id NOBODY{9};
// The ready chunk (0, 0), the generating chunk (1, 0); chunk (5, 5) is never loaded.
const world_tile READY_TILE{3, 4};
// In the precondition test a wall holds this tile. In the placement test the owner's elf stands on
// it.
const world_tile OTHER_READY_TILE{5, 4};
// SetUp turns this tile of chunk (0, 0) into water, so the grass check fails there.
const world_tile WATER_TILE{6, 6};
// One chunk width plus 2 along x lands on tile 2 of chunk (1, 0), the chunk SetUp leaves in
// GENERATING_TILES.
const world_tile GENERATING_TILE{CHUNK_SIDE_TILES + 2, 2};
// Five chunk widths plus 1 on both axes lands inside chunk (5, 5), which is never created.
const world_tile UNLOADED_TILE{5 * CHUNK_SIDE_TILES + 1, 5 * CHUNK_SIDE_TILES + 1};

// Maps a placement kind to its builder, with MILL as the workshop type. The default branch builds
// an exchange, both for PLACE_EXCHANGE and for any other kind.
AuthoritativeGameCommand place_command(Kind kind, world_tile tile) {
    switch (kind) {
        case Kind::PLACE_BED: return make_spawn_bed_command(tile);
        case Kind::PLACE_WORKSHOP: return make_spawn_workshop_command(tile, static_cast<u8>(WORKSHOP_TYPE::MILL));
        case Kind::PLACE_WALL: return make_spawn_wall_command(tile);
        default: return make_spawn_exchange_command(tile);
    }
}

const Kind PLACEMENT_KINDS[] = {Kind::PLACE_BED, Kind::PLACE_WORKSHOP, Kind::PLACE_WALL, Kind::PLACE_EXCHANGE};

class ConstructionCommands : public TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        group = make_grouped_chunk(chunk_key{0, 0});
        get_chunk(chunk_key{0, 0})->tiles[chunk_local_index(WATER_TILE)] = TILE_TYPE::WATER;
        make_chunk(chunk_key{1, 0}, ChunkGenerationState::GENERATING_TILES);
        owner = make_working_player(OWNER);
        Player bare;
        bare.id = WITHOUT_MANAGER;
        initialize_player_timetable(&bare);
        store_player(bare);
    }
    void TearDown() override {
        // Restores the default haul adder, because one test replaces it with a stub that always
        // refuses.
        construction_haul_task_adder() = &add_buildsite_haul_task;
        TaskTest::TearDown();
    }

    static AuthoritativeGameCommandResult run(player_id actor, const AuthoritativeGameCommand& command) {
        return execute_authoritative_game_command(AuthoritativeGameCommandEntry{actor, command});
    }

    // Checks that the ready tile has no occupant, that the owner's queue and task storage are
    // empty, and that both the group journal and the global journal are empty.
    void expect_nothing_changed(const std::string& label) {
        EXPECT_EQ(get_block_occupant_id(get_chunk(READY_TILE), READY_TILE).value, 0u) << label;
        EXPECT_TRUE(owner->task_manager->taskqueue.empty()) << label;
        EXPECT_EQ(owner->task_manager->tasks.count, 0) << label;
        EXPECT_TRUE(group->committed_changes.changes.empty()) << label;
        EXPECT_TRUE(global_committed_changes()->changes.empty()) << label;
    }

    ChunkGroup* group = nullptr;
    Player* owner = nullptr;
};

TEST_F(ConstructionCommands, EachBrokenPreconditionGivesItsErrorAndChangesNothing) {
    struct Case {
        const char* name;
        player_id actor;
        world_tile tile;
        Error error;
    };
    // The cases run from the actor checks through the task manager and chunk checks to the tile
    // checks. A water tile is reported as POSITION_OCCUPIED, the same as a held tile.
    const Case cases[] = {
        {"actor 0", player_id{}, READY_TILE, Error::INVALID_ACTOR},
        {"no such player", NOBODY, READY_TILE, Error::MISSING_PLAYER},
        // Before any chunk test: the tile is not even loaded.
        {"no task manager", WITHOUT_MANAGER, UNLOADED_TILE, Error::MISSING_TASK_MANAGER},
        {"chunk not loaded", OWNER, UNLOADED_TILE, Error::MISSING_CHUNK},
        {"chunk generating", OWNER, GENERATING_TILE, Error::CHUNK_NOT_READY},
        {"terrain not grass", OWNER, WATER_TILE, Error::POSITION_OCCUPIED},
        {"tile held", OWNER, OTHER_READY_TILE, Error::POSITION_OCCUPIED},
    };
    // The wall is placed before the loop so the "tile held" case meets an occupied tile for every
    // kind.
    place_block<Wall>(OTHER_READY_TILE, OWNER);
    for (const Kind kind : PLACEMENT_KINDS) {
        for (const Case& c : cases) {
            const std::string label = std::string(c.name) + " kind " + std::to_string(static_cast<int>(kind));
            const AuthoritativeGameCommandResult result = run(c.actor, place_command(kind, c.tile));
            EXPECT_FALSE(result.ok) << label;
            EXPECT_EQ(result.error, c.error) << label;
            EXPECT_EQ(result.kind, static_cast<u8>(kind)) << label;
            EXPECT_EQ(result.object_id, 0u) << label;
            expect_nothing_changed(label);
        }
    }
}

// NONE and any byte past the known types (one such workshop would be stored
// with a type no load can read) are refused before the actor is looked at.
TEST_F(ConstructionCommands, WorkshopTypeOutsideTheKnownOnesIsRefusedBeforeTheActor) {
    // Each type is tried with actor 0 and with OWNER. Both get INVALID_WORKSHOP_TYPE, so the type
    // check runs before any actor check.
    const u8 types[] = {static_cast<u8>(WORKSHOP_TYPE::NONE), 4, 255};
    for (const u8 type : types) {
        for (const player_id actor : {player_id{}, OWNER}) {
            const std::string label = "type " + std::to_string(type) + " actor " + std::to_string(actor.value);
            const AuthoritativeGameCommandResult result = run(actor, make_spawn_workshop_command(READY_TILE, type));
            EXPECT_FALSE(result.ok) << label;
            EXPECT_EQ(result.error, Error::INVALID_WORKSHOP_TYPE) << label;
            EXPECT_EQ(result.object_id, 0u) << label;
            expect_nothing_changed(label);
            EXPECT_TRUE(can_place_block_at(READY_TILE)) << label;
        }
    }
}

// Only the first wall succeeds; the second and third find the tile held. The result is one
// occupant, one queued task and one group journal entry.
TEST_F(ConstructionCommands, ThreeWallsOnOneTileMakeOneBlock) {
    std::vector<Error> errors;
    for (int i = 0; i < 3; ++i) errors.push_back(run(OWNER, make_spawn_wall_command(READY_TILE)).error);
    EXPECT_EQ(errors, (std::vector<Error>{Error::NONE, Error::POSITION_OCCUPIED, Error::POSITION_OCCUPIED}));
    EXPECT_NE(get_block_occupant_id(get_chunk(READY_TILE), READY_TILE).value, 0u);
    EXPECT_EQ(owner->task_manager->taskqueue.size(), 1u);
    EXPECT_EQ(group->committed_changes.changes.size(), 1u);
}

TEST_F(ConstructionCommands, RefusedHaulChildLeavesNoBlockTaskOrJournalEntry) {
    // The stub refuses every haul child, so each placement fails with HAUL_TASK_CREATION_FAILED
    // after the root has been made.
    construction_haul_task_adder() = [](TaskManager*, BuildTask*) -> BuildsiteHaulTask* { return nullptr; };
    for (const Kind kind : PLACEMENT_KINDS) {
        const std::string label = "kind " + std::to_string(static_cast<int>(kind));
        const AuthoritativeGameCommandResult result = run(OWNER, place_command(kind, READY_TILE));
        EXPECT_EQ(result.error, Error::HAUL_TASK_CREATION_FAILED) << label;
        // The id just below the task counter belongs to the most recently made task, the root. It
        // must no longer resolve once the placement is rolled back.
        EXPECT_EQ(get_task_scan(task_id{object_id_counters().task.load() - 1}), nullptr) << label;
        expect_nothing_changed(label);
        EXPECT_TRUE(can_place_block_at(READY_TILE)) << label;
    }
}

TEST_F(ConstructionCommands, PlacementRecordsBlockAndTreeAndWakesAnIdleElf) {
    // An idle elf of the owner standing on the other tile. Each placement should make it look for
    // work.
    Elf* elf = make_task_elf(OTHER_READY_TILE, OWNER);
    test::LogCapture capture;
    for (const Kind kind : PLACEMENT_KINDS) {
        const std::string label = "kind " + std::to_string(static_cast<int>(kind));
        // The journals are cleared on each pass, so the group journal holds only this placement's
        // change.
        clear_all_journals();
        // Each kind gets its own tile on row 10, so earlier placements never occupy the tile of a
        // later one.
        const world_tile tile{static_cast<s64>(kind) * 2, 10};
        const AuthoritativeGameCommandResult result = run(OWNER, place_command(kind, tile));
        ASSERT_TRUE(result.ok) << label;
        EXPECT_EQ(result.created_count, 1) << label;
        EXPECT_EQ(result.exchange_result, 0) << label;
        const Block* block = get_block_from_chunk(tile, block_id{result.object_id});
        ASSERT_NE(block, nullptr) << label;
        EXPECT_EQ(block->owner_id, OWNER) << label;

        // The newest root task sits at the back of the owner's queue.
        const Task* root = get_task(owner->task_manager->taskqueue.back());
        ASSERT_NE(root, nullptr) << label;
        ASSERT_EQ(root->task_type, &type::BuildTask) << label;
        EXPECT_EQ(static_cast<const BuildTask*>(root)->blockid, block->id) << label;
        EXPECT_EQ(root->location, tile) << label;
        ASSERT_EQ(root->children.size(), 1u) << label;
        EXPECT_EQ(get_task(root->children[0])->task_type, &type::BuildsiteHaulTask) << label;

        // The group journal gets exactly one change, the block's CREATE at its revision. The task
        // tree's CREATE, at revision 1, goes to the global journal instead.
        EXPECT_EQ(group->committed_changes.changes,
                  (std::vector<CommittedWorldChange>{change_of(CommittedWorldObjectKind::BLOCK,
                                                               CommittedWorldOperation::CREATE, block->id.value,
                                                               block->revision)}))
            << label;
        const CommittedWorldChange* tree = find_committed_world_change(
            global_committed_changes(), CommittedWorldObjectKind::TASK_TREE, root->id.value, 0);
        ASSERT_NE(tree, nullptr) << label;
        EXPECT_EQ(tree->operation, CommittedWorldOperation::CREATE) << label;
        EXPECT_EQ(tree->revision, 1u) << label;
    }
    // The idle elf looked for work after each placement (it finds none: no
    // logs lie anywhere to haul).
    EXPECT_EQ(capture.count(sprint("elf_seek_task: elf=% ", elf->id)), 4);
}

// A queued bed runs during the drain. The commit then reports 2 changes, the block and the task
// tree, and hands them to the consumer as a single journal.
TEST_F(ConstructionCommands, QueuedPlacementReachesTheConsumerAtThatFramesCommit) {
    ASSERT_TRUE(enqueue_authoritative_game_command(OWNER, make_spawn_bed_command(READY_TILE)));
    EXPECT_EQ(drain_authoritative_game_commands(), 1);
    ASSERT_TRUE(authoritative_host_state().last_result.ok);
    const u64 bed = authoritative_host_state().last_result.object_id;
    EXPECT_EQ(commit_authoritative_world_changes(), 2);
    ASSERT_EQ(consumed_journals().size(), 1u);
    const std::vector<CommittedWorldChange>& handed = consumed_journals()[0];
    ASSERT_EQ(handed.size(), 2u);
    const auto block = std::find_if(handed.begin(), handed.end(), [](const CommittedWorldChange& c) {
        return c.kind == CommittedWorldObjectKind::BLOCK;
    });
    ASSERT_NE(block, handed.end());
    EXPECT_EQ(block->id, bed);
    EXPECT_EQ(block->operation, CommittedWorldOperation::CREATE);
}

}  // namespace
}  // namespace tamrik
