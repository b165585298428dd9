// Eight group threads drive one task system at once: two players' elves in
// every group complete, fail (with and without a failed walk), requeue and
// seek, and felled trees notify from the group threads, while the main
// thread between frames adds work, repairs construction sites and removes
// finished tasks. Afterwards every ASSIGNED or RUNNING task is held by
// exactly one live elf whose taskid names it, and no stack is claimed by two
// tasks. Run under TSan by the concurrency label.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "task_test_support.h"
#include "engine/timing.h"
#include "game/world/group_guard.h"

namespace tamrik {
namespace {

// Seconds of the soak in the test run; TAMRIK_TASK_SOAK_SECONDS sets a
// longer one by hand.
constexpr f64 TASK_SOAK_SECONDS = 4.0;
constexpr f32 STEP = CHUNK_GROUP_FIXED_STEP_SECONDS;
constexpr s64 STEPS_PER_FRAME = 4;
constexpr s64 ELVES_PER_PLAYER_AND_GROUP = 2;
// The main thread keeps each player's queue at least this long.
constexpr std::size_t QUEUE_FLOOR = 24;
// Out of 64 draws of a tick: success, failure, failed walk, tree notification.
constexpr u64 TICK_SUCCESS = 20;
constexpr u64 TICK_FAILURE = 26;
constexpr u64 TICK_WALK_FAILURE = 34;
constexpr u64 TICK_NOTIFY = 36;
constexpr u64 TICK_DRAW_RANGE = 64;

f64 soak_seconds() {
    if (const char* text = std::getenv("TAMRIK_TASK_SOAK_SECONDS")) return std::atof(text);
    return TASK_SOAK_SECONDS;
}

// The tree tick: a draw of the group thread's generator decides.
BehaviourReturnType soak_tick(Elf* elf, BehaviourNode*, f32) {
    const u64 draw = random_next_u64() % TICK_DRAW_RANGE;
    if (draw < TICK_SUCCESS) return BehaviourReturnType::SUCCESS;
    if (draw < TICK_FAILURE) return BehaviourReturnType::FAILURE;
    if (draw < TICK_WALK_FAILURE) {
        GroupGuardSet world;
        world.add_world();
        CrossGroupScope scope(world);
        if (Task* task = get_task(elf->taskid)) task->walk_failed = true;
        return BehaviourReturnType::FAILURE;
    }
    if (draw < TICK_NOTIFY) notify_idle_tamrik_of_available_item(&type::Log);
    return BehaviourReturnType::RUNNING;
}

class TaskSoakTest : public TaskTest {
protected:
    test::LogCapture console{test::LogCaptureScope::CONSOLE};

    void SetUp() override {
        TaskTest::SetUp();
        committed_world_change_consumer() = nullptr;
        for (s64 i = 0; i < CHUNK_GROUP_COUNT; ++i) make_grouped_chunk(chunk_key{2 * i, 0});
        for (s64 i = 0; i + 1 < CHUNK_GROUP_COUNT; ++i) make_grouped_chunk(chunk_key{2 * i + 1, 0});
        ASSERT_EQ(active_chunk_group_count(), CHUNK_GROUP_COUNT);
        elf_work_call_sites().update_node = &soak_tick;
        register_item_cdos();
        init_tilemap(world_tilemap());
    }

    void TearDown() override {
        shutdown_chunk_groups();
        TaskTest::TearDown();
    }
};

world_tile tile_of_chunk(s64 chunk_x, s64 x, s64 y) { return world_tile{chunk_x * CHUNK_SIDE_TILES + x, y}; }

// Work for the player in a random chunk of the row.
void add_work(Player* player, std::mt19937_64& random) {
    const s64 chunk_x = static_cast<s64>(random() % (2 * CHUNK_GROUP_COUNT - 1));
    const world_tile tile = tile_of_chunk(chunk_x, 5 + static_cast<s64>(random() % 20), 5 + static_cast<s64>(random() % 20));
    switch (random() % 3) {
        case 0: task_add_root(player->task_manager, make_task<SowTask>(player, tile)); break;
        case 1: task_add_root(player->task_manager, make_task<GatherTask>(player, tile)); break;
        default: task_add_root(player->task_manager, make_task<ReapTask>(player, tile)); break;
    }
}

// What the pending-destroy step does once a finished task's DESTROY went out.
void remove_finished_tasks() {
    std::vector<Task*> finished;
    for (auto& [key, player] : player_table()) {
        if (player.task_manager == nullptr) continue;
        for_each_task(player.task_manager->tasks, [&finished](Task& task) {
            if (task.state == TASK_STATE::COMPLETED || task.state == TASK_STATE::CANCELLED) finished.push_back(&task);
        });
    }
    for (Task* task : finished) EXPECT_TRUE(task_remove_from_storage(task));
}

std::string task_fault() {
    std::map<u64, u64> holder_of;
    for (ChunkGroup* group : world_tilemap().active_groups) {
        for (Elf& elf : group->entities._elf) {
            if (!elf.assigned) continue;
            const Task* task = get_task(elf.taskid);
            if (task == nullptr) return sprint("elf % holds missing task %", elf.id, elf.taskid);
            if (task->assigned_elf_id != elf.id) return sprint("elf % holds task % of elf %", elf.id, task->id,
                                                               task->assigned_elf_id);
            if (!holder_of.emplace(task->id.value, elf.id.value).second) return sprint("task % held twice", task->id);
        }
    }
    std::set<u64> claimed;
    for (auto& [key, player] : player_table()) {
        if (player.task_manager == nullptr) continue;
        std::string fault;
        for_each_task(player.task_manager->tasks, [&](Task& task) {
            if (!fault.empty()) return;
            if (task.state == TASK_STATE::ASSIGNED || task.state == TASK_STATE::RUNNING) {
                const Elf* elf = get_elf(task.assigned_elf_id);
                if (elf == nullptr || elf->taskid != task.id || !holder_of.count(task.id.value)) {
                    fault = sprint("task % in state % is not held by elf %", task.id, task.state,
                                   task.assigned_elf_id);
                    return;
                }
            }
            if (!task_is_active(&task)) return;
            item_id named{};
            if (task.task_type == &type::BuildsiteHaulTask) named = static_cast<BuildsiteHaulTask&>(task).itemid;
            for (item_id id : {task.claimed_tool_id, named}) {
                if (id.value != 0 && !claimed.insert(id.value).second) fault = sprint("stack % claimed twice", id);
            }
        });
        if (!fault.empty()) return fault;
    }
    return "";
}

TEST_F(TaskSoakTest, EightGroupsShareTwoPlayersTaskManagers) {
    std::mt19937_64 random(11);
    std::vector<Player*> players = {make_working_player(player_id{1}), make_working_player(player_id{2})};
    for (Player* player : players) {
        for (s64 chunk_x = 0; chunk_x < 2 * CHUNK_GROUP_COUNT - 1; ++chunk_x) {
            for (s64 i = 0; i < ELVES_PER_PLAYER_AND_GROUP; ++i) {
                make_task_elf(tile_of_chunk(chunk_x, 2 + i, 2 + static_cast<s64>(player->id.value)), player->id);
            }
            // A construction site per chunk whose haul repeats while logs lie around.
            Wall* wall = place_block<Wall>(tile_of_chunk(chunk_x, 28, 26 + static_cast<s64>(player->id.value)), player->id);
            wall->state = BLOCK_STATE::BUILDING;
            wall->needed_materials[0] = NeededMaterial{&type::Log, 1000};
            ASSERT_TRUE(spawn_log(tile_of_chunk(chunk_x, 20, 10 + static_cast<s64>(player->id.value)), 50,
                                  player->id)
                            .ok);
        }
    }
    const f64 started = seconds_since_init();
    u64 frame = 0;
    s64 assignments_seen = 0;
    // Lines of the operations the soak means to drive, over the whole run.
    std::map<std::string, s64> seen;
    const std::vector<std::string> kinds = {"task.assign ", "task.start ", "task.complete ", "task.cancel id=",
                                            "task.buildsite_haul repeat ", "task.repair_build created"};
    while (seconds_since_init() - started < soak_seconds()) {
        for (Player* player : players) {
            while (player->task_manager->taskqueue.size() < QUEUE_FLOOR) add_work(player, random);
        }
        if (frame % 16 == 0) {
            for (s64 chunk_x = 0; chunk_x < 2 * CHUNK_GROUP_COUNT - 1; ++chunk_x) {
                (void)repair_build_tasks_for_chunk(get_chunk(chunk_key{chunk_x, 0}));
            }
        }
        for (Player* player : players) notify_idle_elf_of_new_task(player);
        test_task_now() += static_cast<f64>(STEP) * STEPS_PER_FRAME;
        migrate_group_crossers();
        run_chunk_groups(static_cast<f64>(STEP) * STEPS_PER_FRAME * 1.0000001, frame++);
        run_deferred_task_notifications();
        (void)commit_authoritative_world_changes();
        const std::string fault = task_fault();
        ASSERT_EQ(fault, "") << "frame " << frame;
        for (ChunkGroup* group : world_tilemap().active_groups) {
            for (Elf& elf : group->entities._elf) assignments_seen += elf.assigned ? 1 : 0;
        }
        remove_finished_tasks();
        reset_temporary_storage();
        for (const std::string& kind : kinds) seen[kind] += console.count(kind);
        console.clear();
    }
    EXPECT_GT(assignments_seen, 0);
    for (const std::string& kind : kinds) EXPECT_GT(seen[kind], 0) << kind;
    std::printf("task soak: %lld frames", static_cast<long long>(frame));
    for (const std::string& kind : kinds) std::printf(", %s%lld", kind.c_str(), static_cast<long long>(seen[kind]));
    std::printf("\n");
    EXPECT_EQ(task_fault(), "");
}

}  // namespace
}  // namespace tamrik
