// Timetables applied to elves on a scripted clock: a default day (sleep in
// the nearer bed, woken at 06:00 to seek work, a haul keeping the EAT change
// pending, meals retried 300 game seconds after no bread), stale personal
// tasks, invalid timetables, the world owner, visit order, idle states and
// the work permission.
#include <gtest/gtest.h>

#include <algorithm>

#include "entity_test_support.h"

namespace tamrik {
namespace {

constexpr f64 HOUR = PLAYER_TIMETABLE_SECONDS_PER_HOUR;
constexpr f64 DAY = 24.0 * HOUR;

class TimetableTest : public EntityTest {
protected:
    void SetUp() override {
        EntityTest::SetUp();
        make_a_chunk_in_every_group();
        player = make_test_player(player_id{1});
        // The lower id stands in group 2: storage order is not id order.
        first = spawn_test_elf(tile_in_group(2, 10, 10), player->id);
        second = spawn_test_elf(tile_in_group(1, 10, 10), player->id);
        ASSERT_LT(first->id.value, second->id.value);
        register_item_cdos();
    }

    std::vector<std::string> take_calls() {
        std::vector<std::string> calls = elf_work_script().calls;
        elf_work_script().calls.clear();
        return calls;
    }

    Bed* built_bed(world_tile tile) {
        Bed* bed = place_block<Bed>(tile, player->id);
        bed->state = BLOCK_STATE{};
        return bed;
    }

    Player* player = nullptr;
    Elf* first = nullptr;
    Elf* second = nullptr;
};

TEST_F(TimetableTest, ADefaultDay) {
    // Night: each elf claims a free bed of its group; the first elf's two beds
    // are equally near its position (corners 3.5 tiles above and below), and
    // the lower id wins.
    Bed* other = built_bed(tile_in_group(1, 10, 14));  // the second elf's
    Bed* tie_a = built_bed(tile_in_group(2, 10, 14));
    Bed* tie_b = built_bed(tile_in_group(2, 10, 7));
    ASSERT_LT(tie_a->id.value, tie_b->id.value);
    const f64 night = DAY + 3 * HOUR;
    EXPECT_EQ(reconcile_all_player_timetables(night), 2);
    ASSERT_NE(first->taskid.value, 0u);
    EXPECT_EQ(static_cast<SleepTask*>(script_get_task(first->taskid))->bedid, tie_a->id);
    EXPECT_EQ(tie_a->sleeping_elf_id, first->id);
    EXPECT_EQ(other->sleeping_elf_id, second->id);
    EXPECT_EQ(first->active_timetable_activity, ELF_TIMETABLE_ACTIVITY::SLEEP);
    // Asleep: later frames of the night change nothing.
    take_calls();
    reconcile_all_player_timetables(night + 60.0);
    EXPECT_TRUE(take_calls().empty());

    // 06:00: the sleep tasks are cancelled, the claims released, and the
    // elves seek work in the same pass, in ascending id order.
    const task_id first_sleep = first->taskid;
    const task_id second_sleep = second->taskid;
    const f64 morning = DAY + 6 * HOUR;
    reconcile_all_player_timetables(morning);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{
                                sprint("cancel % timetable activity changed %", first_sleep, first->id),
                                sprint("seek %", first->id),
                                sprint("cancel % timetable activity changed %", second_sleep, second->id),
                                sprint("seek %", second->id)}));
    EXPECT_EQ(tie_a->sleeping_elf_id.value, 0u);
    EXPECT_EQ(first->active_timetable_activity, ELF_TIMETABLE_ACTIVITY::WORK);
    EXPECT_EQ(first->state, ELF_STATE::IDLE);

    // The first elf hauls a carried load that may not pause.
    StockpileHaulTask* haul = add_test_task(player, StockpileHaulTask{});
    ASSERT_TRUE(elf_work_call_sites().task_assign(haul, first));
    first->state = ELF_STATE::HAULING;
    first->hunger = 50.0f;
    second->hunger = 99.9f;
    elf_work_script().pause_allowed = false;
    take_calls();

    // 12:00: the haul keeps the change pending; the other elf finds no bread.
    const f64 noon = DAY + 12 * HOUR;
    reconcile_all_player_timetables(noon);
    EXPECT_EQ(take_calls(), std::vector<std::string>{sprint("refuse-pause % %", haul->id, first->id)});
    EXPECT_EQ(first->pending_timetable_activity, ELF_TIMETABLE_ACTIVITY::EAT);
    EXPECT_EQ(first->active_timetable_activity, ELF_TIMETABLE_ACTIVITY::WORK);
    EXPECT_EQ(second->timetable_retry_at, noon + TIMETABLE_RETRY_WAIT_GAME_SECONDS);
    EXPECT_EQ(second->taskid.value, 0u);

    // Bread appears; no new search until 300 game seconds have passed.
    const ItemSpawnResult bread = spawn_bread(tile_in_group(1, 12, 10), 2, player->id);
    ASSERT_TRUE(bread.ok);
    reconcile_all_player_timetables(noon + 299.0);
    EXPECT_EQ(second->taskid.value, 0u);
    EXPECT_FALSE(has_flag(get_item(bread.id)->state, ITEM_STATE::RESERVED));
    take_calls();
    reconcile_all_player_timetables(noon + TIMETABLE_RETRY_WAIT_GAME_SECONDS);
    ASSERT_NE(second->taskid.value, 0u);
    EXPECT_TRUE(has_flag(get_item(bread.id)->state, ITEM_STATE::RESERVED));
    EXPECT_EQ(second->timetable_retry_at, 0.0);
    const std::vector<std::string> calls = take_calls();
    ASSERT_EQ(calls.size(), 3u);  // refused pause again, the eat task made and assigned
    EXPECT_EQ(calls[1].rfind("make-eat ", 0), 0u);
    EXPECT_EQ(calls[2], sprint("assign % %", second->taskid, second->id));

    // The haul ends: the pending change completes and the first elf eats too
    // (no bread left unreserved: it waits).
    elf_work_call_sites().task_complete(haul, first->id);
    take_calls();
    reconcile_all_player_timetables(noon + 400.0);
    EXPECT_EQ(first->active_timetable_activity, ELF_TIMETABLE_ACTIVITY::EAT);
    EXPECT_EQ(first->pending_timetable_activity, ELF_TIMETABLE_ACTIVITY::NONE);
    EXPECT_EQ(first->timetable_retry_at, noon + 400.0 + TIMETABLE_RETRY_WAIT_GAME_SECONDS);

    // A full elf in EAT hours only becomes idle.
    first->hunger = 100.0f;
    first->timetable_retry_at = 0.0;
    reconcile_all_player_timetables(noon + 800.0);
    EXPECT_EQ(first->taskid.value, 0u);
    EXPECT_EQ(first->timetable_retry_at, 0.0);

    // 19:00 free time: the meal is cancelled, both rest.
    reconcile_all_player_timetables(DAY + 19 * HOUR);
    EXPECT_EQ(first->state, ELF_STATE::FREE_TIME);
    EXPECT_EQ(second->state, ELF_STATE::FREE_TIME);
    EXPECT_EQ(second->taskid.value, 0u);
}

TEST_F(TimetableTest, AStalePersonalTaskIsCancelled) {
    EatTask stale;
    stale.target_elf_id = second->id;
    EatTask* task = add_test_task(player, stale);
    SleepTask done;
    done.target_elf_id = second->id;
    done.state = TASK_STATE::COMPLETED;
    add_test_task(player, done);
    reconcile_all_player_timetables(DAY + 8 * HOUR);
    const std::vector<std::string>& calls = elf_work_script().calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(),
                         sprint("cancel % stale timetable personal task 0", task->id)),
              1);
    EXPECT_EQ(task->state, TASK_STATE::CANCELLED);
    // The same rule through the single-elf call.
    EatTask again;
    again.target_elf_id = first->id;
    EatTask* other = add_test_task(player, again);
    elf_timetable_remove_stale_personal_tasks(player, first);
    EXPECT_EQ(other->state, TASK_STATE::CANCELLED);
}

TEST_F(TimetableTest, InvalidTimetablesTheWorldOwnerAndOtherPlayersAreLeftAlone) {
    Player* broken = make_test_player(player_id{2});
    broken->timetable.schema_version = 2;
    Elf* loose = spawn_test_elf(tile_in_group(3, 4, 4), broken->id);
    Player* owner = make_test_player(player_id{});
    Elf* wild = spawn_test_elf(tile_in_group(3, 6, 6), owner->id);
    Elf* dead = spawn_test_elf(tile_in_group(3, 8, 8), player->id);
    dead->lifecycle_state = ENTITY_STATE::DESTROYED;
    EXPECT_EQ(reconcile_all_player_timetables(DAY + 20 * HOUR), 2);
    EXPECT_EQ(loose->state, ELF_STATE::IDLE);
    EXPECT_EQ(loose->active_timetable_activity, ELF_TIMETABLE_ACTIVITY::NONE);
    EXPECT_EQ(wild->active_timetable_activity, ELF_TIMETABLE_ACTIVITY::NONE);
    EXPECT_EQ(dead->state, ELF_STATE::IDLE);
    EXPECT_EQ(reconcile_player_timetable(broken, DAY), 0);
    EXPECT_EQ(reconcile_player_timetable(nullptr, DAY), 0);
    EXPECT_EQ(reconcile_player_timetable(player, DAY + 20 * HOUR), 2);

    // Work permission: any hour for the invalid timetable, no owner or no player.
    world_clock().elapsed_game_seconds = DAY + 2 * HOUR;
    EXPECT_TRUE(elf_timetable_allows_work(loose));
    EXPECT_TRUE(elf_timetable_allows_work(wild));
    EXPECT_TRUE(elf_timetable_allows_work(nullptr));
    EXPECT_FALSE(elf_timetable_allows_work(first));
    world_clock().elapsed_game_seconds = DAY + 9 * HOUR;
    EXPECT_TRUE(elf_timetable_allows_work(first));
}

TEST_F(TimetableTest, AnElfMetWithAPersonalTaskKeepsIt) {
    EatTask meal;
    meal.target_elf_id = first->id;
    EatTask* task = add_test_task(player, meal);
    ASSERT_TRUE(elf_work_call_sites().task_assign(task, first));
    take_calls();
    reconcile_player_timetable(player, DAY + 8 * HOUR);  // WORK hour, first meeting
    EXPECT_EQ(first->active_timetable_activity, ELF_TIMETABLE_ACTIVITY::NONE);
    EXPECT_EQ(first->taskid, task->id);
    EXPECT_EQ(task->state, TASK_STATE::ASSIGNED);
}

TEST_F(TimetableTest, IdleStatesPublishOnlyChanges) {
    clear_all_journals();
    const u64 before = first->revision;
    elf_timetable_set_idle_state(first, ELF_STATE::FREE_TIME);
    elf_timetable_set_idle_state(first, ELF_STATE::FREE_TIME);
    EXPECT_EQ(first->revision, before + 1);
    first->taskid = task_id{5};
    elf_timetable_set_idle_state(first, ELF_STATE::IDLE);
    EXPECT_EQ(first->state, ELF_STATE::FREE_TIME);
    first->taskid = task_id{};
}

TEST(PlayerTimetableValues, HourActivitySnapshotAndSpiral) {
    struct HourCase {
        f64 t;
        s32 hour;
    };
    for (const HourCase c : {HourCase{0, 0}, {3599.9, 0}, {3600, 1}, {86399, 23}, {86400, 0}, {-1, 23}}) {
        EXPECT_EQ(player_timetable_hour(c.t), c.hour) << c.t;
    }
    const PlayerTimetable day = default_player_timetable();
    EXPECT_EQ(player_timetable_activity_at(&day, 12.5 * HOUR), ELF_TIMETABLE_ACTIVITY::EAT);
    EXPECT_EQ(player_timetable_activity_at(&day, 21 * HOUR + 59 * 60), ELF_TIMETABLE_ACTIVITY::FREE_TIME);
    EXPECT_EQ(player_timetable_activity_at(&day, 22 * HOUR), ELF_TIMETABLE_ACTIVITY::SLEEP);
    PlayerTimetable broken = day;
    broken.schema_version = 2;
    EXPECT_EQ(player_timetable_activity_at(&broken, 0), ELF_TIMETABLE_ACTIVITY::WORK);
    broken = day;
    broken.slots[3] = static_cast<ELF_TIMETABLE_ACTIVITY>(5);
    EXPECT_EQ(player_timetable_activity_at(&broken, 0), ELF_TIMETABLE_ACTIVITY::WORK);
    EXPECT_FALSE(player_timetables_equal(day, broken));
    EXPECT_TRUE(player_timetables_equal(day, default_player_timetable()));

    Player player;
    player.timetable = broken;
    player.timetable_revision = 7;
    const PlayerTimetableSnapshot snapshot = player_timetable_snapshot(&player, DAY + 13 * HOUR);
    EXPECT_TRUE(player_timetables_equal(snapshot.timetable, day));
    EXPECT_EQ(snapshot.game_day, 2);
    EXPECT_EQ(snapshot.hour, 13);
    EXPECT_EQ(snapshot.current_activity, ELF_TIMETABLE_ACTIVITY::WORK);
    EXPECT_EQ(snapshot.revision, 7u);
    const PlayerTimetableSnapshot nobody = player_timetable_snapshot(nullptr, 0);
    EXPECT_EQ(nobody.game_day, 1);
    EXPECT_EQ(nobody.current_activity, ELF_TIMETABLE_ACTIVITY::NONE);
    EXPECT_EQ(nobody.revision, 0u);
    EXPECT_EQ(nobody.timetable.schema_version, 0);

    EXPECT_EQ(timetable_activity_name(ELF_TIMETABLE_ACTIVITY::FREE_TIME), "Free time");
    EXPECT_EQ(timetable_activity_name(ELF_TIMETABLE_ACTIVITY::NONE), "Unknown");

    const std::pair<s64, s64> cells[] = {{0, 0}, {1, 0},  {1, 1},  {0, 1},  {-1, 1}, {-1, 0}, {-1, -1},
                                         {0, -1}, {1, -1}, {2, -1}, {2, 0}, {2, 1},  {2, 2},  {1, 2}};
    for (s64 i = 0; i < 14; ++i) EXPECT_EQ(spiral_spawn_offset(i), cells[i]) << i;
    EXPECT_EQ(spiral_spawn_offset(24), (std::pair<s64, s64>{2, -2}));
    EXPECT_EQ(spiral_spawn_offset(48), (std::pair<s64, s64>{3, -3}));
    EXPECT_EQ(spiral_spawn_offset(56), (std::pair<s64, s64>{4, 4}));
    EXPECT_EQ(spiral_spawn_offset(63), (std::pair<s64, s64>{-3, 4}));
    EXPECT_EQ(spiral_spawn_offset(64), spiral_spawn_offset(0));
    EXPECT_EQ(spiral_spawn_offset(65), (std::pair<s64, s64>{1, 0}));
    EXPECT_NE(assertion_text([] { (void)spiral_spawn_offset(-1); }), "");
}

}  // namespace
}  // namespace tamrik
