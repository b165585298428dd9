/*
 * Unit tests of the task system, each starting from TaskTest's fresh state with the settable clock
 * at 100.0. Tests build records with make_task, store them through the adders, then drive seeking,
 * assignment, start, completion, failure, cancellation, repair and reservation release, checking
 * task states, queue order, logged lines and committed-change journals. SeekTest adds chunks and a
 * working player, BuildSiteTest adds a wall under construction with its build tree, and RepairTest
 * adds wall and counting helpers. Many tests clear the journals or open a LogCapture just before
 * the step under test, so the lists they inspect hold only that step's entries. Table tests reset
 * state inside their loop so every case starts from empty storage.
 */
#include <algorithm>

#include "task_test_support.h"

namespace tamrik {
namespace {

using Op = CommittedWorldOperation;
using Kind = CommittedWorldObjectKind;

// The owner's value appears as "owner=7" in the expected log lines below; changing it means
// changing those strings too.
constexpr player_id OWNER{7};

// ---- records, adders, lookups ----

TEST_F(TaskTest, NewTasksTakeTheCounterAndStartQueued) {
    // After the reset the counter hands out ids from 1, so this first task gets 1 and the next
    // make_task gets 2; a new record starts QUEUED at revision 1 with no elf.
    Player* player = make_working_player(OWNER);
    SowTask sow = make_task<SowTask>(player, world_tile{1, 2});
    EXPECT_EQ(sow.id, task_id{1});
    EXPECT_EQ(sow.state, TASK_STATE::QUEUED);
    EXPECT_EQ(sow.revision, 1u);
    EXPECT_EQ(sow.assigned_elf_id, entity_id{});
    EXPECT_EQ(make_task<SowTask>(player, world_tile{}).id, task_id{2});
    // Default-constructed records already carry their type's tool rule, without init_new_task:
    // wood cutting takes a tool optionally, mining uses the mining action, sowing needs none.
    const WoodCutTask wood;
    const MineOreTask ore;
    EXPECT_EQ(wood.tool.action, TOOL_ACTION::WOODCUTTING);
    EXPECT_EQ(wood.tool.requirement, TASK_TOOL_REQUIREMENT::OPTIONAL);
    EXPECT_EQ(ore.tool.action, TOOL_ACTION::MINING);
    EXPECT_EQ(SowTask{}.tool.requirement, TASK_TOOL_REQUIREMENT::NONE);
}

TEST_F(TaskTest, AddersLinkQueueAndChildrenAndLogTheirLines) {
    Player* player = make_working_player(OWNER);
    TaskManager* manager = player->task_manager;
    test::LogCapture log;
    // The root's id is kept in root_id and later checks look tasks up through get_task rather than
    // through the returned pointers.
    BuildTask* root = task_add_root(manager, make_task<BuildTask>(player, world_tile{3, 4}));
    ASSERT_NE(root, nullptr);
    const task_id root_id = root->id;
    BuildsiteHaulTask* child =
        task_add_child(manager, root_id, make_task<BuildsiteHaulTask>(player, world_tile{3, 4}, root_id));
    ASSERT_NE(child, nullptr);
    // task_add_to_storage stores without queueing or logging: the queue below holds only the root,
    // and only two create lines appear.
    StockpileHaulTask* haul = task_add_to_storage(manager, make_task<StockpileHaulTask>(player, world_tile{5, 5}));
    ASSERT_NE(haul, nullptr);
    EXPECT_EQ(manager->taskqueue, std::vector<task_id>{root_id});
    EXPECT_EQ(get_task(root_id)->children, std::vector<task_id>{child->id});
    EXPECT_EQ(log.starting_with("task.create"),
              (std::vector<std::string>{
                  sprint("task.create root id=% type=BuildTask owner=7 location=(3, 4)", root_id),
                  sprint("task.create child id=% type=BuildsiteHaulTask parent=% owner=7 "
                         "location=(3, 4)",
                         child->id, root_id)}));
    // A child whose parent is missing stays stored, unlinked and silent.
    BuildsiteHaulTask* orphan =
        task_add_child(manager, task_id{999}, make_task<BuildsiteHaulTask>(player, world_tile{}, task_id{999}));
    ASSERT_NE(orphan, nullptr);
    EXPECT_EQ(get_task(orphan->id), orphan);
    // Still two: adding the orphan logged no create line.
    EXPECT_EQ(log.starting_with("task.create").size(), 2u);
}

TEST_F(TaskTest, OrderIndexAndRemovalKeepQueueAndChildrenOrder) {
    // The elf assigned later stands at tile (1, 1) of this chunk.
    make_grouped_chunk(chunk_key{0, 0});
    Player* player = make_working_player(OWNER);
    TaskManager* manager = player->task_manager;
    std::vector<task_id> roots;
    for (int i = 0; i < 3; ++i) roots.push_back(task_add_root(manager, make_task<SowTask>(player, {}))->id);
    const task_id parent = roots[0];
    std::vector<task_id> children;
    for (int i = 0; i < 3; ++i) {
        children.push_back(task_add_child(manager, parent, make_task<CraftHaulTask>(player, {}, parent))->id);
    }
    // A child's index is its place in the parent's children and a queued root's is its place in
    // the queue; removing roots[1] shifts roots[2] from 2 to 1.
    EXPECT_EQ(task_order_index(get_task(children[2])), 2);
    EXPECT_EQ(task_order_index(get_task(roots[2])), 2);
    EXPECT_TRUE(task_remove_from_storage(get_task(roots[1])));
    EXPECT_EQ(manager->taskqueue, (std::vector<task_id>{roots[0], roots[2]}));
    EXPECT_EQ(task_order_index(get_task(roots[2])), 1);
    // An assigned root is out of the queue: index 0.
    Elf* elf = make_task_elf(world_tile{1, 1}, OWNER);
    ASSERT_TRUE(task_assign(get_task(roots[2]), elf));
    EXPECT_EQ(task_order_index(get_task(roots[2])), 0);
    // A child whose parent was removed reports 0.
    get_task(parent)->children.clear();
    EXPECT_TRUE(task_remove_from_storage(get_task(parent)));
    EXPECT_EQ(task_order_index(get_task(children[1])), 0);
    EXPECT_EQ(get_task(parent), nullptr);
    // The default id and an id never handed out both find nothing.
    EXPECT_EQ(get_task(task_id{}), nullptr);
    EXPECT_EQ(get_task(task_id{12345}), nullptr);
}

// Sixty gather tasks go round-robin to players 1 to 5; on every fourth round (3, 7, ..., 59) the
// task at ids[round / 2] is removed, e.g. round 3 removes ids[1] and round 7 removes ids[3], so
// removals interleave with adds.
TEST_F(TaskTest, IndexAnswersAsTheScanThroughAddsRemovalsAndTeardown) {
    make_grouped_chunk(chunk_key{0, 0});
    std::vector<Player*> players;
    for (u64 p = 1; p <= 5; ++p) players.push_back(make_working_player(player_id{p}));
    std::vector<task_id> ids;
    for (int round = 0; round < 60; ++round) {
        Player* player = players[static_cast<std::size_t>(round) % players.size()];
        ids.push_back(task_add_root(player->task_manager, make_task<GatherTask>(player, {}))->id);
        if (round % 4 == 3) {
            Task* gone = get_task(ids[static_cast<std::size_t>(round) / 2]);
            if (gone != nullptr) {
                EXPECT_TRUE(task_remove_from_storage(gone));
            }
        }
    }
    // An owner-0 task is found through the index, as the scan finds it.
    GatherTask ownerless = make_task<GatherTask>(players[2], {});
    ownerless.owner_id = player_id{};
    Task* stored = task_add_to_storage(players[2]->task_manager, ownerless);
    EXPECT_EQ(task_manager_for_task(stored), players[2]->task_manager);
    // Removing player 3 takes away the same manager that holds ownerless, so both its round-robin
    // tasks and ownerless must leave the index.
    ASSERT_TRUE(remove_player(player_id{3}));
    // The indexed lookup must match the linear scan for every id, including removed ones and
    // player 3's.
    for (task_id id : ids) EXPECT_EQ(get_task(id), get_task_scan(id)) << id.value;
    // Player 3's tasks left the index with its manager.
    EXPECT_EQ(get_task(ownerless.id), nullptr);
    EXPECT_GT(task_index_size(), 0);
    // Tearing down all players empties the index completely.
    deinit_authoritative_players();
    EXPECT_EQ(task_index_size(), 0);
}

// ---- subtasks, retry slots ----

TEST_F(TaskTest, TreesOfferOneTaskAtATimeDepthFirst) {
    // get_next_subtask walks the children in order: an ASSIGNED child blocks the whole tree
    // (nullptr), finished children are skipped, and once every child is finished the root itself
    // is offered.
    Player* player = make_working_player(OWNER);
    TaskManager* manager = player->task_manager;
    BuildTask* root = task_add_root(manager, make_task<BuildTask>(player, {}));
    const task_id root_id = root->id;
    std::vector<task_id> hauls;
    for (int i = 0; i < 3; ++i) {
        hauls.push_back(task_add_child(manager, root_id, make_task<BuildsiteHaulTask>(player, {}, root_id))->id);
    }
    EXPECT_EQ(get_next_subtask(root_id)->id, hauls[0]);
    get_task(hauls[0])->state = TASK_STATE::ASSIGNED;
    EXPECT_EQ(get_next_subtask(root_id), nullptr);
    get_task(hauls[0])->state = TASK_STATE::COMPLETED;
    EXPECT_EQ(get_next_subtask(root_id)->id, hauls[1]);
    // A child missing from storage counts as finished.
    get_task(hauls[1])->children.clear();
    // Slot 1 now names a task that does not exist, so hauls[1] is no longer reachable from the
    // root.
    get_task(root_id)->children[1] = task_id{4242};
    EXPECT_EQ(get_next_subtask(root_id)->id, hauls[2]);
    get_task(hauls[2])->state = TASK_STATE::CANCELLED;
    // With hauls[0] completed, slot 1 missing and hauls[2] cancelled, no child is left, so the
    // root is offered.
    EXPECT_EQ(get_next_subtask(root_id)->id, root_id);
    get_task(root_id)->state = TASK_STATE::COMPLETED;
    EXPECT_EQ(get_next_subtask(root_id), nullptr);
}

TEST_F(TaskTest, RetrySlotsFillRefreshAndReplaceTheOldest) {
    Player* player = make_working_player(OWNER);
    Task* task = task_add_root(player->task_manager, make_task<SowTask>(player, {}));
    for (u64 e = 1; e <= 8; ++e) task_note_assignment_retry(task, entity_id{e}, 10.0 + static_cast<f64>(e), 1.0);
    // Slot 3 (elf 4) is made the oldest; the ninth worker replaces it.
    task->assignment_retries[3].retry_at = 1.0;
    task_note_assignment_retry(task, entity_id{9}, 50.0, 1.0);
    EXPECT_EQ(task->assignment_retries[3].elf_id, entity_id{9});
    // The same worker refreshes its one slot.
    task_note_assignment_retry(task, entity_id{2}, 60.0, 1.0);
    // 60.0 + 1.0 lands in slot 1, elf 2's existing slot, instead of a new one.
    EXPECT_EQ(task->assignment_retries[1].retry_at, 61.0);
    EXPECT_EQ(std::count_if(task->assignment_retries.begin(), task->assignment_retries.end(),
                            [](const TaskAssignmentRetry& s) { return s.elf_id == entity_id{2}; }),
              1);
    // An empty slot before the worker's own slot is taken first.
    task->assignment_retries[2] = TaskAssignmentRetry{};
    task->assignment_retries[5] = TaskAssignmentRetry{entity_id{77}, 5.0};
    task_note_assignment_retry(task, entity_id{77}, 70.0, 1.0);
    EXPECT_EQ(task->assignment_retries[2].elf_id, entity_id{77});
    // retry_at itself is not pending.
    EXPECT_TRUE(task_elf_retry_pending(task, entity_id{77}, 70.5));
    EXPECT_FALSE(task_elf_retry_pending(task, entity_id{77}, 71.0));
    // The default elf id is never pending.
    EXPECT_FALSE(task_elf_retry_pending(task, entity_id{}, 0.0));
}

// ---- seeking ----

class SeekTest : public TaskTest {
protected:
    // Chunks 0 to 4 form a row; the lone chunk at (20, 20) lies far from it and serves as a
    // destination no route reaches.
    void SetUp() override {
        TaskTest::SetUp();
        for (s64 x = 0; x <= 4; ++x) make_grouped_chunk(chunk_key{x, 0});
        make_grouped_chunk(chunk_key{20, 20});
        player = make_working_player(OWNER);
        manager = player->task_manager;
    }
    Player* player = nullptr;
    TaskManager* manager = nullptr;
};

// The queue starts as [done, next]; the seek drops the completed root, takes next from the same
// front slot, and leaves the queue empty because assignment removes a root from it.
TEST_F(SeekTest, FinishedRootInFrontIsDroppedAtTheSameIndex) {
    const task_id done = task_add_root(manager, make_task<SowTask>(player, {2, 2}))->id;
    const task_id next = task_add_root(manager, make_task<SowTask>(player, {3, 3}))->id;
    get_task(done)->state = TASK_STATE::COMPLETED;
    Elf* elf = make_task_elf(world_tile{1, 1}, OWNER);
    elf_seek_task(elf);
    EXPECT_EQ(elf->taskid, next);
    EXPECT_TRUE(manager->taskqueue.empty());
    EXPECT_EQ(get_task(next)->state, TASK_STATE::ASSIGNED);
}

// The journals are cleared after setup so only the assignment's entries remain.
TEST_F(SeekTest, AssignmentRecordsTaskThenElfAndLogs) {
    const task_id id = task_add_root(manager, make_task<SowTask>(player, {2, 2}))->id;
    Elf* elf = make_task_elf(world_tile{1, 1}, OWNER);
    clear_all_journals();
    test::LogCapture log;
    elf_seek_task(elf);
    EXPECT_TRUE(log.has_line(sprint("task.assign id=% type=SowTask owner=7 elf=%", id, elf->id)));
    ChunkGroup* group = get_chunk_group(world_tile{1, 1});
    const auto& changes = group->committed_changes.changes;
    // One TASK entry (revision bumped from 1 to 2 by assignment) followed by the elf's ENTITY
    // entry, both in the group of the elf's tile.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].kind, Kind::TASK);
    EXPECT_EQ(changes[0].revision, 2u);
    EXPECT_EQ(changes[1].kind, Kind::ENTITY);
}

// Four logs exist, so the second elf is refused because hauls[0] is ASSIGNED and blocks the tree,
// not for want of logs.
TEST_F(SeekTest, HaulsOfOneTreeAreOfferedOneAtATime) {
    BuildTask* root = task_add_root(manager, make_task<BuildTask>(player, {2, 2}));
    const task_id root_id = root->id;
    std::vector<task_id> hauls;
    for (int i = 0; i < 3; ++i) {
        hauls.push_back(task_add_child(manager, root_id, make_task<BuildsiteHaulTask>(player, {2, 2}, root_id))->id);
    }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(spawn_log(world_tile{5, 5 + i}, 1, OWNER).ok);
    Elf* first = make_task_elf(world_tile{1, 1}, OWNER);
    Elf* second = make_task_elf(world_tile{1, 2}, OWNER);
    elf_seek_task(first);
    elf_seek_task(second);
    EXPECT_EQ(first->taskid, hauls[0]);
    EXPECT_FALSE(second->assigned);
    EXPECT_EQ(manager->taskqueue, std::vector<task_id>{root_id});
    auto* taken = static_cast<BuildsiteHaulTask*>(get_task(hauls[0]));
    EXPECT_TRUE(taken->has_found_item);
    // Taking the haul finds a log and marks that stack RESERVED.
    EXPECT_TRUE(has_flag(get_item(taken->itemid)->state, ITEM_STATE::RESERVED));
}

// No tool stack is spawned, so the REQUIRED mining task can never be met here.
TEST_F(SeekTest, MissingRequiredToolPassesOverWithoutDelayOrMove) {
    MineOreTask ore = make_task<MineOreTask>(player, {2, 2});
    ore.tool.requirement = TASK_TOOL_REQUIREMENT::REQUIRED;
    const task_id required = task_add_root(manager, ore)->id;
    const task_id optional = task_add_root(manager, make_task<MineOreTask>(player, {2, 3}))->id;
    Elf* elf = make_task_elf(world_tile{1, 1}, OWNER);
    elf_seek_task(elf);
    // The OPTIONAL one is taken without a tool; the REQUIRED one keeps its
    // place and gets no delay.
    EXPECT_EQ(elf->taskid, optional);
    EXPECT_EQ(get_task(optional)->claimed_tool_id, item_id{});
    EXPECT_EQ(manager->taskqueue, std::vector<task_id>{required});
    EXPECT_EQ(get_task(required)->next_assignment_attempt_time, 0.0);
}

// The queue starts as [root, sow, gather]; the haul finds no log, so it is delayed and its root
// moves behind gather while the elf takes sow.
TEST_F(SeekTest, HaulWithoutLogWaitsUntilAFelledTreeResetsItAndWakesIdleElves) {
    BuildTask* root = task_add_root(manager, make_task<BuildTask>(player, {2, 2}));
    const task_id root_id = root->id;
    const task_id haul =
        task_add_child(manager, root_id, make_task<BuildsiteHaulTask>(player, {2, 2}, root_id))->id;
    const task_id sow = task_add_root(manager, make_task<SowTask>(player, {3, 3}))->id;
    const task_id gather = task_add_root(manager, make_task<GatherTask>(player, {3, 4}))->id;
    Elf* elf = make_task_elf(world_tile{1, 1}, OWNER);
    elf_seek_task(elf);
    EXPECT_EQ(elf->taskid, sow);
    // The delay is measured from the test clock: 100.0 plus TASK_NOT_READY_DELAY_SECONDS.
    EXPECT_EQ(get_task(haul)->next_assignment_attempt_time, test_task_now() + TASK_NOT_READY_DELAY_SECONDS);
    EXPECT_EQ(manager->taskqueue, (std::vector<task_id>{gather, root_id}));
    Elf* idle = make_task_elf(world_tile{1, 2}, OWNER);
    ASSERT_TRUE(spawn_log(world_tile{6, 6}, 3, OWNER).ok);
    // The tree's notification: the haul may be tried at once and idle elves seek.
    notify_idle_tamrik_of_available_item(&type::Log);
    EXPECT_EQ(get_task(haul)->next_assignment_attempt_time, 0.0);
    // The woken elf takes gather because it stands ahead of the root in the queue.
    EXPECT_EQ(idle->taskid, gather);
    Elf* third = make_task_elf(world_tile{1, 3}, OWNER);
    elf_seek_task(third);
    // Only now does the haul, with its delay reset and a log present, go to the next seeker.
    EXPECT_EQ(third->taskid, haul);
}

TEST_F(SeekTest, NoRouteGivesThisElfARetrySlotOnly) {
    // The location lies inside the lone chunk at (20, 20), which no walk from row 0 reaches.
    const task_id far = task_add_root(manager, make_task<SowTask>(player, {20 * 32 + 1, 20 * 32 + 1}))->id;
    Elf* elf = make_task_elf(world_tile{1, 1}, OWNER);
    elf_seek_task(elf);
    EXPECT_FALSE(elf->assigned);
    // The slot belongs to this elf alone; the task itself keeps its queue place.
    EXPECT_TRUE(task_elf_retry_pending(get_task(far), elf->id, test_task_now()));
    EXPECT_EQ(get_task(far)->assignment_retries[0].retry_at, test_task_now() + TASK_ROUTE_RETRY_DELAY_SECONDS);
    EXPECT_EQ(manager->taskqueue, std::vector<task_id>{far});
}

// Each case resets state and rebuilds the chunk row, so no task from the previous case remains;
// tile (128, 0) lies in chunk 4.
TEST_F(SeekTest, FellingRangeIsInclusiveAt128Tiles) {
    struct Case {
        world_tile location;
        bool offered;
    };
    // (128, 0) is exactly 128 tiles away and offered; one tile off the axis at (128, 1) already
    // falls outside, as does (129, 0).
    for (const Case& c : {Case{{128, 0}, true}, Case{{128, 1}, false}, Case{{129, 0}, false}}) {
        reset_task_state_for_test();
        for (s64 x = 0; x <= 4; ++x) make_grouped_chunk(chunk_key{x, 0});
        player = make_working_player(OWNER);
        const task_id id = task_add_root(player->task_manager, make_task<WoodCutTask>(player, c.location))->id;
        Elf* elf = make_task_elf(world_tile{0, 0}, OWNER);
        // The elf's position is set to tile (0, 0)'s world point so distances are measured from
        // that exact spot.
        elf->p = tile_to_world(world_tile{0, 0});
        elf_seek_task(elf);
        EXPECT_EQ(elf->taskid == id, c.offered) << c.location.x << "," << c.location.y;
    }
}

TEST_F(SeekTest, PersonalTasksAreNeverSoughtAndOnlyTheirElfMayTakeThem) {
    Elf* elf = make_task_elf(world_tile{1, 1}, OWNER);
    Elf* other = make_task_elf(world_tile{1, 2}, OWNER);
    // target_elf_id makes the eat task personal to elf.
    EatTask eat = make_task<EatTask>(player, {2, 2});
    eat.target_elf_id = elf->id;
    const task_id id = task_add_root(manager, eat)->id;
    // Seeking passes over the personal task even for its own elf; only direct assignment hands it
    // out.
    elf_seek_task(elf);
    EXPECT_FALSE(elf->assigned);
    EXPECT_FALSE(task_assign(get_task(id), other));
    EXPECT_TRUE(task_assign(get_task(id), elf));
}

TEST_F(SeekTest, DestroyedElvesNeverSeek) {
    task_add_root(manager, make_task<SowTask>(player, {2, 2}));
    Elf* elf = make_task_elf(world_tile{1, 1}, OWNER);
    // DESTROYED is ORed into the lifecycle so other flags stay set.
    elf->lifecycle_state = elf->lifecycle_state | ENTITY_STATE::DESTROYED;
    // Neither the wake-up nor a direct seek assigns the destroyed elf.
    notify_idle_elf_of_new_task(player);
    elf_seek_task(elf);
    EXPECT_FALSE(elf->assigned);
}

// ---- start, requeue, pause, clearing ----

TEST_F(SeekTest, StartOnlyMovesAssignedTasks) {
    // Starting a QUEUED task is a no-op and writes nothing to the global journal; only an ASSIGNED
    // task moves to RUNNING.
    const task_id id = task_add_root(manager, make_task<SowTask>(player, {2, 2}))->id;
    clear_all_journals();
    task_start(get_task(id));
    EXPECT_EQ(get_task(id)->state, TASK_STATE::QUEUED);
    EXPECT_TRUE(global_committed_changes()->changes.empty());
    Elf* elf = make_task_elf(world_tile{1, 1}, OWNER);
    ASSERT_TRUE(task_assign(get_task(id), elf));
    task_start(get_task(id));
    EXPECT_EQ(get_task(id)->state, TASK_STATE::RUNNING);
}

TEST_F(SeekTest, RequeueAfterAFailedWalkKeepsThatElfAwayAndRefusesHauls) {
    const task_id sow = task_add_root(manager, make_task<SowTask>(player, {2, 2}))->id;
    Elf* elf = make_task_elf(world_tile{1, 1}, OWNER);
    elf_seek_task(elf);
    ASSERT_EQ(elf->taskid, sow);
    get_task(sow)->walk_failed = true;
    // With walk_failed set, the failure requeues the task instead of cancelling it, clears the
    // flag and frees the elf.
    finish_failed_task(get_task(sow), elf->id, "walk failed");
    Task* task = get_task(sow);
    EXPECT_EQ(task->state, TASK_STATE::QUEUED);
    EXPECT_EQ(task->assigned_elf_id, entity_id{});
    EXPECT_FALSE(task->walk_failed);
    EXPECT_FALSE(elf->assigned);
    EXPECT_EQ(manager->taskqueue, std::vector<task_id>{sow});
    // This elf's retry slot lasts beyond now plus 9 seconds, keeping it off the task it could not
    // reach.
    EXPECT_TRUE(task_elf_retry_pending(task, elf->id, test_task_now() + 9.0));
    // A walk-failed stockpile haul is cancelled instead.
    StockpileHaulTask haul = make_task<StockpileHaulTask>(player, {2, 3});
    StockpileHaulTask* stored = task_add_to_storage(manager, haul);
    // Stockpile hauls refuse a requeue outright.
    EXPECT_FALSE(task_requeue_for_retry(stored, elf->id));
    stored->walk_failed = true;
    finish_failed_task(stored, entity_id{}, "haul failed");
    EXPECT_EQ(stored->state, TASK_STATE::CANCELLED);
}

TEST_F(SeekTest, PauseTableAndQueueRules) {
    struct Case {
        HAUL_STATE haul_state;
        bool pauses;
    };
    // A haul still grabbing may pause for the schedule; one already carrying may not.
    for (const Case& c : {Case{HAUL_STATE::GRABBING, true}, Case{HAUL_STATE::HAULING, false}}) {
        StockpileHaulTask haul = make_task<StockpileHaulTask>(player, {2, 2});
        haul.haul_state = c.haul_state;
        EXPECT_EQ(task_can_pause_for_schedule_transition(&haul), c.pauses);
    }
    // An exchange deposit never pauses.
    EXPECT_FALSE(task_can_pause_for_schedule_transition(&static_cast<const Task&>(ExchangeDepositTask{})));
    CraftTask craft = make_task<CraftTask>(player, {2, 2});
    EXPECT_TRUE(task_can_pause_for_schedule_transition(&craft));  // workshop gone
    const task_id root = task_add_root(manager, make_task<SowTask>(player, {2, 2}))->id;
    Elf* elf = make_task_elf(world_tile{1, 1}, OWNER);
    ASSERT_TRUE(task_assign(get_task(root), elf));
    // The root is pushed by hand to test that pausing does not queue it a second time.
    manager->taskqueue.push_back(root);  // already queued: no second entry
    EXPECT_TRUE(task_pause_for_schedule_transition(get_task(root), elf->id));
    EXPECT_EQ(manager->taskqueue, std::vector<task_id>{root});
    EXPECT_FALSE(elf->assigned);
    // A pause frees the elf and sets no assignment delay.
    EXPECT_EQ(get_task(root)->next_assignment_attempt_time, 0.0);
}

// ---- completion and the repeat rule ----

class BuildSiteTest : public SeekTest {
protected:
    // The wall at (4, 4) needs 2 logs; passing true to add_build_task gives the build one haul
    // child, read back as children.at(0).
    void SetUp() override {
        SeekTest::SetUp();
        wall = place_block<Wall>(world_tile{4, 4}, OWNER);
        wall->state = BLOCK_STATE::BUILDING;
        wall->needed_materials[0] = NeededMaterial{&type::Log, 2};
        build = add_build_task(manager, wall->pos, wall->id, OWNER, true);
        build_id = build->id;
        haul_id = build->children.at(0);
        elf = make_task_elf(world_tile{1, 1}, OWNER);
    }
    Wall* wall = nullptr;
    BuildTask* build = nullptr;
    task_id build_id{};
    task_id haul_id{};
    Elf* elf = nullptr;
};

TEST_F(BuildSiteTest, HaulRepeatsWhileTheBlockNeedsLogsThenCompletes) {
    ASSERT_TRUE(spawn_log(world_tile{6, 6}, 1, OWNER).ok);
    elf_seek_task(elf);
    ASSERT_EQ(elf->taskid, haul_id);
    task_start(get_task(haul_id));
    // The trip delivered its Log: nothing is left for the elf's next seek.
    ItemStack* delivered = get_item(static_cast<BuildsiteHaulTask*>(get_task(haul_id))->itemid);
    ASSERT_NE(delivered, nullptr);
    delivered->state = ITEM_STATE::DESTROYED;
    const u64 revision = get_task(haul_id)->revision;
    test::LogCapture log;
    // The wall still needs 2 logs, so completing the haul takes the repeat path.
    task_complete(get_task(haul_id), elf->id);
    auto* haul = static_cast<BuildsiteHaulTask*>(get_task(haul_id));
    EXPECT_EQ(haul->state, TASK_STATE::QUEUED);
    // The repeat bumps the revision by one and clears the found item so the next trip searches
    // again.
    EXPECT_EQ(haul->revision, revision + 1);
    EXPECT_EQ(haul->itemid, item_id{});
    EXPECT_FALSE(haul->has_found_item);
    EXPECT_TRUE(log.has_line(sprint("task.buildsite_haul repeat id=% block=% owner=7", haul_id,
                                    wall->id)));
    EXPECT_TRUE(log.containing("task.complete").empty());
    EXPECT_EQ(get_task(build_id)->children, std::vector<task_id>{haul_id});
    EXPECT_FALSE(elf->assigned);

    // The last delivery: the block needs nothing more.
    wall->needed_materials[0].amount = 0;
    ASSERT_TRUE(task_assign(get_task(haul_id), elf));
    clear_all_journals();
    task_complete(get_task(haul_id), elf->id);
    EXPECT_EQ(get_task(haul_id)->state, TASK_STATE::COMPLETED);
    EXPECT_TRUE(get_task(build_id)->children.empty());
    const auto& changes = get_chunk_group(world_tile{1, 1})->committed_changes.changes;
    // Only TASK entries are kept, in journal order.
    std::vector<std::pair<u64, Op>> tasks;
    for (const CommittedWorldChange& c : changes) {
        if (c.kind == Kind::TASK) tasks.emplace_back(c.id, c.operation);
    }
    // The parent's UPDATE comes before the child's DESTROY. (The elf's next
    // seek took the BuildTask, which merges into the parent's entry.)
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].first, build_id.value);
    EXPECT_EQ(tasks[1], std::make_pair(haul_id.value, Op::DESTROY));
    EXPECT_EQ(elf->taskid, build_id);
}

TEST_F(BuildSiteTest, CompletedBuildWithoutItsBlockWarnsAndStillEnds) {
    // The build's only child is finished and unlinked so the build itself can be completed.
    get_task(haul_id)->state = TASK_STATE::COMPLETED;
    get_task(build_id)->children.clear();
    ASSERT_TRUE(remove_block_from_world(wall->pos, wall->id));
    ASSERT_TRUE(task_assign(get_task(build_id), elf));
    test::LogCapture log;
    // Passing no elf id still frees the elf assigned to the build, as the last check shows.
    task_complete(get_task(build_id), entity_id{});
    EXPECT_TRUE(log.contains(sprint("task.block_checkpoint missing block task=% block=", build_id)));
    EXPECT_EQ(get_task(build_id)->state, TASK_STATE::COMPLETED);
    EXPECT_FALSE(elf->assigned);
}

// ---- cancellation ----

TEST_F(SeekTest, CancellingAChildCancelsTheWholeTreeInOrder) {
    BuildTask* root = task_add_root(manager, make_task<BuildTask>(player, {2, 2}));
    const task_id r = root->id;
    const task_id a = task_add_child(manager, r, make_task<BuildsiteHaulTask>(player, {2, 2}, r))->id;
    const task_id b = task_add_child(manager, r, make_task<BuildsiteHaulTask>(player, {2, 2}, r))->id;
    const task_id waiting = task_add_root(manager, make_task<SowTask>(player, {2, 3}))->id;
    Elf* e = make_task_elf(world_tile{1, 1}, OWNER);
    ASSERT_TRUE(spawn_log(world_tile{6, 6}, 1, OWNER).ok);
    elf_seek_task(e);
    ASSERT_EQ(e->taskid, a);
    clear_all_journals();
    test::LogCapture log;
    // Cancelling child a spreads to its parent and through it to sibling b, logged as a dependency
    // line then children before the root.
    task_cancel(get_task(a), "haul failed", e->id);
    EXPECT_EQ(log.starting_with("task.cancel"),
              (std::vector<std::string>{
                  sprint("task.cancel dependency id=% parent=% reason=haul failed", a, r),
                  sprint("task.cancel id=% type=BuildsiteHaulTask owner=7 reason=haul failed", a),
                  sprint("task.cancel id=% type=BuildsiteHaulTask owner=7 reason=haul failed", b),
                  sprint("task.cancel id=% type=BuildTask owner=7 reason=haul failed", r)}));
    // All three tasks end CANCELLED; waiting is not part of the tree.
    for (task_id id : {a, b, r}) EXPECT_EQ(get_task(id)->state, TASK_STATE::CANCELLED);
    const auto& changes = get_chunk_group(world_tile{1, 1})->committed_changes.changes;
    std::vector<std::pair<Kind, u64>> order;
    for (const CommittedWorldChange& c : changes) {
        if (c.kind == Kind::TASK || c.kind == Kind::ENTITY) order.emplace_back(c.kind, c.id);
    }
    // R's first UPDATE (A's unlink) opens its entry; B's and R's DESTROY
    // merge into it. E's one seek after R's DESTROY took the waiting root.
    EXPECT_EQ(order, (std::vector<std::pair<Kind, u64>>{{Kind::TASK, r.value},
                                                        {Kind::TASK, a.value},
                                                        {Kind::TASK, b.value},
                                                        {Kind::TASK, waiting.value},
                                                        {Kind::ENTITY, e->id.value}}));
    // One assign line: e's reseek after the cancellation.
    EXPECT_EQ(log.count("task.assign "), 1);
    EXPECT_EQ(task_change(&get_chunk_group(world_tile{1, 1})->committed_changes, r)->operation, Op::DESTROY);
    // All changes went to the group of tile (1, 1); none reached the global journal.
    EXPECT_TRUE(global_committed_changes()->changes.empty());
    EXPECT_EQ(e->taskid, waiting);
    // The first seek moved R behind the waiting root; the second stopped at
    // its assignment before reaching the cancelled R.
    EXPECT_EQ(manager->taskqueue, std::vector<task_id>{r});
}

TEST_F(SeekTest, CancelHookRunsOnCancellationOnly) {
    // The hook lambda captures nothing, so it records into a function-local static, cleared first.
    static std::vector<task_id> hooked;
    hooked.clear();
    task_cancel_hook() = [](Task* task) { hooked.push_back(task->id); };
    const task_id paused = task_add_root(manager, make_task<SowTask>(player, {2, 2}))->id;
    const task_id cancelled = task_add_root(manager, make_task<GatherTask>(player, {2, 3}))->id;
    Elf* elf = make_task_elf(world_tile{1, 1}, OWNER);
    ASSERT_TRUE(task_assign(get_task(paused), elf));
    // A schedule pause must not run the cancel hook.
    ASSERT_TRUE(task_pause_for_schedule_transition(get_task(paused), elf->id));
    task_cancel(get_task(cancelled), "test", entity_id{});
    EXPECT_EQ(hooked, std::vector<task_id>{cancelled});
}

TEST_F(SeekTest, StarvationCancelNeverLetsTheElfSeek) {
    const task_id mine = task_add_root(manager, make_task<SowTask>(player, {2, 2}))->id;
    const task_id waiting = task_add_root(manager, make_task<SowTask>(player, {2, 3}))->id;
    Elf* elf = make_task_elf(world_tile{1, 1}, OWNER);
    ASSERT_TRUE(task_assign(get_task(mine), elf));
    // The elf is freed but not sent seeking, so waiting stays QUEUED.
    task_cancel_without_seek(get_task(mine), "elf starved", elf->id);
    EXPECT_FALSE(elf->assigned);
    EXPECT_EQ(get_task(waiting)->state, TASK_STATE::QUEUED);
    task_cancel(get_task(waiting), "x", entity_id{});
}

TEST_F(SeekTest, MissingChildIsLoggedAndDropped) {
    BuildTask* root = task_add_root(manager, make_task<BuildTask>(player, {2, 2}));
    const task_id r = root->id;
    // A child id with no stored task is appended directly to the root's list.
    root->children.push_back(task_id{9999});
    test::LogCapture log;
    task_cancel(get_task(r), "gone", entity_id{});
    EXPECT_TRUE(log.has_line(sprint("task.cancel missing child id=9999 parent=% reason=gone", r)));
    // The cancellation drops the missing id from the children list.
    EXPECT_TRUE(get_task(r)->children.empty());
    EXPECT_EQ(task_change(global_committed_changes(), r)->operation, Op::DESTROY);
}

// ---- repair ----

class RepairTest : public SeekTest {
protected:
    // A wall under construction with logs still needed and a given build progress.
    Wall* building_wall(world_tile tile, s32 logs, f32 progress) {
        Wall* wall = place_block<Wall>(tile, OWNER);
        wall->state = BLOCK_STATE::BUILDING;
        wall->needed_materials[0] = NeededMaterial{&type::Log, logs};
        wall->build_progress = progress;
        return wall;
    }
    Chunk* chunk() { return get_chunk(chunk_key{0, 0}); }
    std::vector<BuildTask*> active_builds() {
        std::vector<BuildTask*> out;
        for (BuildTask& b : manager->tasks._buildtask) {
            if (task_is_active(&b)) out.push_back(&b);
        }
        return out;
    }
    s64 active_hauls() {
        s64 n = 0;
        for (BuildsiteHaulTask& h : manager->tasks._buildsitehaultask) n += task_is_active(&h) ? 1 : 0;
        return n;
    }
    // True only when the global journal holds a CREATE of a task tree for root at revision 1, i.e.
    // a tree made fresh by the repair.
    bool tree_created(task_id root) {
        const CommittedWorldChange* c =
            find_committed_world_change(global_committed_changes(), Kind::TASK_TREE, root.value, 0);
        return c != nullptr && c->operation == Op::CREATE && c->revision == 1;
    }
};

TEST_F(RepairTest, OutcomeTable) {
    enum class Setup { NONE, BUILD_WITH_HAUL, BUILD_ORPHAN_HAUL, BUILD_ONLY };
    struct Case {
        const char* name;
        s32 logs;
        f32 progress;
        Setup setup;
        bool repaired;
        s64 hauls_after;
        bool tree;
    };
    // Rows read: logs needed, progress, setup, whether the repair counts it, hauls afterwards, new
    // tree. An intact build with its haul is left as is; an unlinked haul is relinked (an UPDATE,
    // not counted); a build missing its haul gets a new tree; once no logs are needed below
    // progress 1, a build alone is correct and a live haul is dropped.
    const Case cases[] = {
        {"needs, none", 2, 0.0f, Setup::NONE, true, 1, true},
        {"needs, build and haul", 2, 0.0f, Setup::BUILD_WITH_HAUL, false, 1, false},
        {"needs, orphan haul", 2, 0.0f, Setup::BUILD_ORPHAN_HAUL, false, 1, false},
        {"needs, build only", 2, 0.0f, Setup::BUILD_ONLY, true, 1, true},
        {"needs at progress 1", 2, 1.0f, Setup::NONE, true, 1, true},
        {"done below 1, none", 0, 0.5f, Setup::NONE, true, 0, true},
        {"done below 1, live haul", 0, 0.5f, Setup::BUILD_WITH_HAUL, true, 0, true},
        {"done below 1, build only", 0, 0.5f, Setup::BUILD_ONLY, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_task_state_for_test();
        make_grouped_chunk(chunk_key{0, 0});
        player = make_working_player(OWNER);
        manager = player->task_manager;
        Wall* wall = building_wall(world_tile{4, 4}, c.logs, c.progress);
        if (c.setup != Setup::NONE) {
            // BUILD_ONLY passes false, so no haul child is made.
            BuildTask* build = add_build_task(manager, wall->pos, wall->id, OWNER, c.setup != Setup::BUILD_ONLY);
            // Clearing the children leaves the haul stored but unlinked from its build.
            if (c.setup == Setup::BUILD_ORPHAN_HAUL) build->children.clear();
        }
        clear_all_journals();
        EXPECT_EQ(repair_build_tasks_for_chunk(chunk()), c.repaired ? 1 : 0);
        const std::vector<BuildTask*> builds = active_builds();
        ASSERT_EQ(builds.size(), 1u);
        EXPECT_EQ(active_hauls(), c.hauls_after);
        if (c.hauls_after > 0) {
            EXPECT_EQ(builds[0]->children.size(), 1u);
        }
        EXPECT_EQ(tree_created(builds[0]->id), c.tree);
        if (c.setup == Setup::BUILD_ORPHAN_HAUL) {
            EXPECT_EQ(task_change(global_committed_changes(), builds[0]->id)->operation, Op::UPDATE);
        }
        // A second repair changes nothing.
        clear_all_journals();
        // Running the repair a second time must be idempotent: no repairs counted and no journal
        // entries.
        EXPECT_EQ(repair_build_tasks_for_chunk(chunk()), 0);
        EXPECT_EQ(active_builds().size(), 1u);
        EXPECT_TRUE(global_committed_changes()->changes.empty());
    }
}

TEST_F(RepairTest, StaleBuildingFlagAndBlocksLeftAlone) {
    // No logs needed at full progress: only the stale BUILDING flag remains to clear.
    Wall* done = building_wall(world_tile{4, 4}, 0, 1.0f);
    Wall* world_owned = building_wall(world_tile{5, 4}, 2, 0.0f);
    // An owner-0 wall and one whose owner does not exist must get no build task.
    world_owned->owner_id = player_id{};
    Wall* orphaned = building_wall(world_tile{6, 4}, 2, 0.0f);
    orphaned->owner_id = player_id{404};
    test::LogCapture log;
    // The one repair counted is clearing the done wall's flag.
    EXPECT_EQ(repair_build_tasks_for_chunk(chunk()), 1);
    EXPECT_FALSE(has_flag(done->state, BLOCK_STATE::BUILDING));
    EXPECT_TRUE(active_builds().empty());
    // The nonexistent owner is logged; the owner-0 wall is not mentioned.
    EXPECT_TRUE(log.contains(sprint("task.repair_build missing owner/task_manager block=% owner=404", orphaned->id)));
    EXPECT_TRUE(log.has_line("task.repair_build chunk=(0, 0) repaired=1"));
    EXPECT_EQ(find_committed_world_change(&get_chunk_group(done->pos)->committed_changes, Kind::BLOCK,
                                          done->id.value, 0)->operation,
              Op::UPDATE);
}

// No task exists for the wall beforehand, so the repair builds a new tree.
TEST_F(RepairTest, NewTreeWakesIdleElves) {
    building_wall(world_tile{4, 4}, 2, 0.0f);
    ASSERT_TRUE(spawn_log(world_tile{6, 6}, 1, OWNER).ok);
    Elf* elf = make_task_elf(world_tile{1, 1}, OWNER);
    EXPECT_EQ(repair_build_tasks_for_chunk(chunk()), 1);
    ASSERT_EQ(active_builds().size(), 1u);
    // The woken elf takes the tree's haul child, helped by the spawned log.
    EXPECT_EQ(elf->taskid, active_builds()[0]->children.at(0));
}

// ---- stale reservations ----

TEST_F(SeekTest, StaleReservedStacksNoTaskNamesAreReleased) {
    const ItemSpawnResult stale = spawn_log(world_tile{6, 6}, 2, OWNER);
    const ItemSpawnResult kept = spawn_berry(world_tile{7, 7}, 2, OWNER);
    const ItemSpawnResult free_stack = spawn_log(world_tile{8, 8}, 2, OWNER);
    ASSERT_TRUE(stale.ok && kept.ok && free_stack.ok);
    // Both stacks are marked reserved by hand; only kept is named by a task.
    get_item(stale.id)->state = ITEM_STATE::RESERVED;
    get_item(kept.id)->state = ITEM_STATE::RESERVED;
    ExchangeDepositTask deposit = make_task<ExchangeDepositTask>(player, {2, 2});
    deposit.itemid = kept.id;
    // The deposit's itemid is what makes the berry stack count as held.
    task_add_root(manager, deposit);
    const u64 revision = get_item(stale.id)->revision;
    clear_all_journals();
    // One stack released: stale. free_stack was never reserved and kept is named by the deposit.
    EXPECT_EQ(release_stale_reserved_stacks_for_chunk(get_chunk(chunk_key{0, 0})), 1);
    EXPECT_FALSE(has_flag(get_item(stale.id)->state, ITEM_STATE::RESERVED));
    // The release bumps the stack's revision by one.
    EXPECT_EQ(get_item(stale.id)->revision, revision + 1);
    EXPECT_TRUE(has_flag(get_item(kept.id)->state, ITEM_STATE::RESERVED));
    s64 item_updates = 0;
    for (const CommittedWorldChange& c : get_chunk_group(world_tile{6, 6})->committed_changes.changes) {
        if (c.kind == Kind::ITEM) {
            EXPECT_EQ(c.id, stale.id.value);
            ++item_updates;
        }
    }
    // Exactly one ITEM change, for the released stack.
    EXPECT_EQ(item_updates, 1);
}

}  // namespace
}  // namespace tamrik
