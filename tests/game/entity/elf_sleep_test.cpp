// Sleeping places: access tiles, live and stale claims, holding a claim,
// choosing a bed (ties to the lower id), starting a sleep task.
#include <gtest/gtest.h>

#include <functional>

#include "entity_test_support.h"

namespace tamrik {
namespace {

class SleepTest : public EntityTest {
protected:
    void SetUp() override {
        EntityTest::SetUp();
        make_grouped_chunk(chunk_key{0, 0});
        make_grouped_chunk(chunk_key{1, 0});
        player = make_test_player(player_id{1});
        elf = spawn_test_elf(world_tile{20, 10}, player->id);
    }

    // A built bed.
    Bed* bed_at(world_tile tile, player_id owner = player_id{1}) {
        Bed* bed = place_block<Bed>(tile, owner);
        bed->state = BLOCK_STATE{};
        return bed;
    }

    SleepTask* sleep_task_for(Elf* sleeper, Bed* bed) {
        SleepTask task;
        task.bedid = bed->id;
        task.target_elf_id = sleeper->id;
        task.location = bed->pos;
        SleepTask* stored = add_test_task(player, task);
        sleeper->taskid = stored->id;
        sleeper->assigned = true;
        return stored;
    }

    Player* player = nullptr;
    Elf* elf = nullptr;
};

TEST_F(SleepTest, AccessTileIsAStraightWalkableNeighbour) {
    // A bed enclosed by walls, opened one side at a time.
    const world_tile at{10, 10};
    Bed* bed = bed_at(at);
    const world_tile around[] = {{11, 10}, {9, 10}, {10, 11}, {10, 9}, {11, 11}, {9, 9}, {11, 9}, {9, 11}};
    std::vector<Wall*> walls;
    for (const world_tile t : around) walls.push_back(place_block<Wall>(t));
    EXPECT_FALSE(sleep_bed_has_access_tile(bed));  // diagonals never count, and they are walled too
    ASSERT_TRUE(remove_block_from_world(world_tile{9, 10}, walls[1]->id));
    EXPECT_TRUE(sleep_bed_has_access_tile(bed));  // only (x - 1, y)
    EXPECT_FALSE(sleep_bed_has_access_tile(nullptr));
}

TEST_F(SleepTest, ClaimsAreLiveOnlyForTheSleepTaskOfTheirElf) {
    Bed* bed = bed_at(world_tile{12, 10});
    EXPECT_FALSE(sleep_bed_claim_is_live(bed));
    Elf* other = spawn_test_elf(world_tile{14, 10}, player->id);
    SleepTask* task = sleep_task_for(other, bed);
    bed->sleeping_elf_id = other->id;
    EXPECT_TRUE(sleep_bed_claim_is_live(bed));

    struct Case {
        const char* what;
        std::function<void()> make_stale;
        std::function<void()> undo;
    };
    const Case cases[] = {
        {"the elf holds a work task instead",
         [&] { other->taskid = add_test_task(player, BuildTask{})->id; }, [&] { other->taskid = task->id; }},
        {"the task names another bed", [&] { task->bedid = block_id{9999}; }, [&] { task->bedid = bed->id; }},
        {"the task names another elf", [&] { task->target_elf_id = elf->id; }, [&] { task->target_elf_id = other->id; }},
        {"the elf is destroyed", [&] { other->lifecycle_state = ENTITY_STATE::DESTROYED; },
         [&] { other->lifecycle_state = ENTITY_STATE::NONE; }},
    };
    for (const Case& c : cases) {
        c.make_stale();
        EXPECT_FALSE(sleep_bed_claim_is_live(bed)) << c.what;
        EXPECT_EQ(bed->sleeping_elf_id.value, 0u) << c.what;  // cleared, unpublished
        c.undo();
        bed->sleeping_elf_id = other->id;
        EXPECT_TRUE(sleep_bed_claim_is_live(bed)) << c.what;
    }
}

TEST_F(SleepTest, EnsureClaimKeepsTakesOrRefuses) {
    Bed* bed = bed_at(world_tile{12, 10});
    SleepTask* task = sleep_task_for(elf, bed);
    EXPECT_TRUE(sleep_task_ensure_bed_claim(task, elf));  // a free bed is taken
    EXPECT_EQ(bed->sleeping_elf_id, elf->id);
    EXPECT_TRUE(sleep_task_ensure_bed_claim(task, elf));  // kept

    Elf* other = spawn_test_elf(world_tile{14, 10}, player->id);
    SleepTask* other_task = sleep_task_for(other, bed);
    EXPECT_FALSE(sleep_task_ensure_bed_claim(other_task, other));  // elf's claim is live
    elf->taskid = task_id{};  // now stale
    EXPECT_TRUE(sleep_task_ensure_bed_claim(other_task, other));
    EXPECT_EQ(bed->sleeping_elf_id, other->id);

    EXPECT_FALSE(sleep_task_ensure_bed_claim(nullptr, other));
    EXPECT_FALSE(sleep_task_ensure_bed_claim(other_task, elf));  // not its task
    bed->state = BLOCK_STATE::BUILDING;
    EXPECT_FALSE(sleep_task_ensure_bed_claim(other_task, other));
    bed->state = BLOCK_STATE::DESTROYED;
    EXPECT_FALSE(sleep_task_ensure_bed_claim(other_task, other));
    bed->state = BLOCK_STATE{};
    bed->owner_id = player_id{2};
    EXPECT_FALSE(sleep_task_ensure_bed_claim(other_task, other));
}

TEST_F(SleepTest, TheNearestUsableBedWinsAndTiesGoToTheLowerId) {
    // The elf stands at tile (20, 10): beds at equal distance on both sides,
    // the one in the second chunk made first (lower id).
    Bed* right = bed_at(world_tile{36, 10});  // chunk (1, 0)
    Bed* left = bed_at(world_tile{4, 10});
    elf->p = tile_to_world(world_tile{20, 10});  // 16 tiles from both corners
    EXPECT_LT(right->id.value, left->id.value);
    // The chunk of the left bed is scanned first; the lower id wins the tie.
    EXPECT_EQ(find_available_sleep_bed(elf), right);

    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::function<void()> mend;
    };
    const Case cases[] = {
        {"under construction", [&] { right->state = BLOCK_STATE::BUILDING; }, [&] { right->state = BLOCK_STATE{}; }},
        {"destroyed", [&] { right->state = BLOCK_STATE::DESTROYED; }, [&] { right->state = BLOCK_STATE{}; }},
        {"another owner's", [&] { right->owner_id = player_id{2}; }, [&] { right->owner_id = player->id; }},
        {"claimed live",
         [&] {
             Elf* sleeper = spawn_test_elf(world_tile{30, 10}, player->id);
             sleep_task_for(sleeper, right);
             right->sleeping_elf_id = sleeper->id;
         },
         [&] { right->sleeping_elf_id = entity_id{}; }},
    };
    for (const Case& c : cases) {
        c.spoil();
        EXPECT_EQ(find_available_sleep_bed(elf), left) << c.what;
        c.mend();
    }
    // A stale claim is cleared even on a bed that is then rejected.
    right->sleeping_elf_id = entity_id{424242};
    right->owner_id = player->id;
    left->sleeping_elf_id = entity_id{434343};
    for (const world_tile t : {world_tile{5, 10}, world_tile{3, 10}, world_tile{4, 11}, world_tile{4, 9}}) {
        place_block<Wall>(t);
    }
    EXPECT_EQ(find_available_sleep_bed(elf), right);
    EXPECT_EQ(left->sleeping_elf_id.value, 0u);
    EXPECT_EQ(find_available_sleep_bed(nullptr), nullptr);
}

TEST_F(SleepTest, StartingSleepClaimsCreatesAndAssigns) {
    Bed* bed = bed_at(world_tile{22, 10});
    ASSERT_TRUE(elf_start_sleep(elf));
    EXPECT_EQ(bed->sleeping_elf_id, elf->id);
    ASSERT_NE(elf->taskid.value, 0u);
    const SleepTask* task = static_cast<const SleepTask*>(script_get_task(elf->taskid));
    EXPECT_EQ(task->bedid, bed->id);
    EXPECT_NE(find_committed_world_change(global_committed_changes(), CommittedWorldObjectKind::TASK_TREE,
                                          task->id.value, 0),
              nullptr);
    // Holding a task, no owner, no player, no bed: false and nothing made.
    EXPECT_FALSE(elf_start_sleep(elf));
    Elf* wild = spawn_test_elf(world_tile{24, 10}, player_id{});
    EXPECT_FALSE(elf_start_sleep(wild));
    Elf* orphan = spawn_test_elf(world_tile{24, 12}, player_id{77});
    EXPECT_FALSE(elf_start_sleep(orphan));
    Elf* second = spawn_test_elf(world_tile{24, 14}, player->id);
    EXPECT_FALSE(elf_start_sleep(second));  // the one bed is claimed live
    // No task made: the claim is released again.
    Bed* spare = bed_at(world_tile{26, 14});
    elf_work_script().make_sleep_tasks = false;
    EXPECT_FALSE(elf_start_sleep(second));
    EXPECT_EQ(spare->sleeping_elf_id.value, 0u);
    EXPECT_EQ(second->taskid.value, 0u);
}

}  // namespace
}  // namespace tamrik
