// Cost of the task lookups and of a seek, measured in one run:
// - `get_task` and `task_manager_for_task` (a task without owner, so the
//   holder is found through the index) over 100,000 tasks of 100 players,
//   beside the walk over the player table that the index replaces (each
//   storage answering through its own id index), and for `get_task` beside
//   the same walk scanning every storage record by record;
// - one seek over a queue of 1,000 roots whose subtasks all stop at a cheap
//   test (an attempt time in the future), beside one whose entries all pass
//   the chunk route test across 16 x 16 chunks and stop at the felling range
//   right after it.
//
// Prints: median nanoseconds per lookup and per queue entry, then the ratios.
#include <cstdio>
#include <random>
#include <vector>

#include "bench/bench_timing.h"
#include "engine/context.h"
#include "game/entity/entity.h"
#include "game/item/item_pool.h"
#include "game/object/id_counters.h"
#include "game/player.h"
#include "game/task/tasks.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/world_clock.h"

namespace tamrik {
namespace {

constexpr int REPEATS = 31;
constexpr s64 PLAYERS = 100;
constexpr s64 TASKS_PER_PLAYER = 1000;
constexpr s64 LOOKUPS = 2000;
constexpr s64 SEEK_ROOTS = 1000;
constexpr s64 GRID_CHUNKS = 16;
constexpr f64 SEEK_NOW = 100.0;
constexpr f64 FUTURE_ATTEMPT = 1e9;

using bench::median_ns;

void quiet_logger(std::string_view, void*, const Log_Info&) {}

f64 bench_now() { return SEEK_NOW; }

// The walk the index replaces, record by record: every player's storage
// scanned in kind and bucket order, without the storages' own id index.
Task* scan_every_record(task_id id) {
    for (auto& [key, player] : player_table()) {
        if (player.task_manager == nullptr) continue;
        if (Task* task = find_task_by_id_scan(&player.task_manager->tasks, id)) return task;
    }
    return nullptr;
}

Player* add_player(player_id id) {
    Player player;
    player.id = id;
    player.timetable.schema_version = 0;  // works at every hour
    player.task_manager = new TaskManager{};
    init_task_manager(player.task_manager, id);
    return store_player(player);
}

void lookups() {
    std::vector<task_id> ids;
    for (s64 p = 1; p <= PLAYERS; ++p) {
        Player* player = add_player(player_id{static_cast<u64>(p)});
        for (s64 t = 0; t < TASKS_PER_PLAYER; ++t) {
            GatherTask task;
            init_new_task(&task, player->id, task_id{});
            ids.push_back(task_add_to_storage(player->task_manager, task)->id);
        }
    }
    std::mt19937_64 random(5);
    std::vector<task_id> probes;
    for (s64 i = 0; i < LOOKUPS; ++i) probes.push_back(ids[random() % ids.size()]);
    u64 sink = 0;
    const f64 index_ns = median_ns(REPEATS, [&] {
        for (task_id id : probes) sink += get_task(id)->id.value;
    }) / LOOKUPS;
    const f64 scan_ns = median_ns(REPEATS, [&] {
        for (task_id id : probes) sink += get_task_scan(id)->id.value;
    }) / LOOKUPS;
    const f64 record_scan_ns = median_ns(REPEATS, [&] {
        for (task_id id : probes) sink += scan_every_record(id)->id.value;
    }) / LOOKUPS;
    std::vector<Task> ownerless(probes.size());
    for (std::size_t i = 0; i < probes.size(); ++i) ownerless[i].id = probes[i];
    const f64 manager_index_ns = median_ns(REPEATS, [&] {
        for (const Task& task : ownerless) sink += task_manager_for_task(&task)->owner.value;
    }) / LOOKUPS;
    const f64 manager_scan_ns = median_ns(REPEATS, [&] {
        for (const Task& task : ownerless) sink += task_manager_for_task_scan(&task)->owner.value;
    }) / LOOKUPS;
    std::printf("lookups over %lld tasks of %lld players (median of %d runs, per lookup)\n",
                static_cast<long long>(PLAYERS * TASKS_PER_PLAYER), static_cast<long long>(PLAYERS), REPEATS);
    std::printf("  get_task               index %10.1f ns   walk over players %10.1f ns   walk/index %8.1fx\n",
                index_ns, scan_ns, scan_ns / index_ns);
    std::printf("                         (each storage scanned record by record %10.1f ns   scan/index %8.1fx)\n",
                record_scan_ns, record_scan_ns / index_ns);
    std::printf("  task_manager_for_task  index %10.1f ns   walk over players %10.1f ns   walk/index %8.1fx\n",
                manager_index_ns, manager_scan_ns, manager_scan_ns / manager_index_ns);
    std::printf("  (checksum %llu)\n", static_cast<unsigned long long>(sink % 10));
    deinit_authoritative_players();
}

void load_grid() {
    for (s64 y = 0; y < GRID_CHUNKS; ++y) {
        for (s64 x = 0; x < GRID_CHUNKS; ++x) {
            Chunk* chunk = init_chunk(chunk_key{x, y});
            chunk->tiles.fill(TILE_TYPE::GRASS);
            chunk->generation_state = ChunkGenerationState::FINALIZING;
            add_chunk_to_a_group_or_make_a_new_one(chunk);
            chunk->generation_state = ChunkGenerationState::READY;
        }
    }
}

void seeks() {
    load_grid();
    task_process_clock_source() = &bench_now;
    Player* player = add_player(player_id{1});
    Elf elf;
    elf.id = next_entity_id();
    elf.owner_id = player->id;
    elf.p = tile_to_world_center(world_tile{1, 1});
    elf.state = ELF_STATE::IDLE;
    ChunkGroup* group = get_chunk_group(world_tile{1, 1});
    (void)entity_storage_add(&group->entities, elf);
    register_entity_in_group(elf.id, group);
    Elf* seeker = get_elf(elf.id);
    const world_tile far_corner{GRID_CHUNKS * CHUNK_SIDE_TILES - 2, GRID_CHUNKS * CHUNK_SIDE_TILES - 2};

    // Every root waits: the seek stops at the attempt time of each entry.
    for (s64 i = 0; i < SEEK_ROOTS; ++i) {
        SowTask task;
        init_new_task(&task, player->id, task_id{});
        task.location = world_tile{2, 2};
        task.next_assignment_attempt_time = FUTURE_ATTEMPT;
        (void)task_add_root(player->task_manager, task);
    }
    const f64 cheap_ns = median_ns(REPEATS, [&] { elf_seek_task(seeker); }) / SEEK_ROOTS;
    for (task_id id : std::vector<task_id>(player->task_manager->taskqueue)) (void)task_remove_from_storage(get_task(id));

    // Every root is a felling in the far corner: the route test runs across
    // the grid, then the range stops the entry.
    for (s64 i = 0; i < SEEK_ROOTS; ++i) {
        WoodCutTask task;
        init_new_task(&task, player->id, task_id{});
        task.location = far_corner;
        (void)task_add_root(player->task_manager, task);
    }
    const f64 route_ns = median_ns(REPEATS, [&] { elf_seek_task(seeker); }) / SEEK_ROOTS;
    std::printf("seek over %lld roots, %lld x %lld chunks (median of %d runs, per queue entry)\n",
                static_cast<long long>(SEEK_ROOTS), static_cast<long long>(GRID_CHUNKS),
                static_cast<long long>(GRID_CHUNKS), REPEATS);
    std::printf("  stopped at a cheap test %10.1f ns   at the route test %10.1f ns   route/cheap %8.1fx\n", cheap_ns,
                route_ns, route_ns / cheap_ns);
    if (seeker->assigned) std::printf("  (the seeker took a task: the setup is wrong)\n");
    deinit_authoritative_players();
}

}  // namespace
}  // namespace tamrik

int main() {
    using namespace tamrik;
    context().logger = quiet_logger;
    task_index_verification() = false;
    install_item_committed_change_lookups();
    world_clock() = WorldClockSettings{};
    lookups();
    seeks();
    return 0;
}
