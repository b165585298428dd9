// Cost of the creatures in the group step and of the frame's timetable
// reconciliation, all measured in one run:
// - one group step per elf (idle; running a task's tree; a tree that moves a
//   carried stack into another group's chunk and back every step) and per
//   animal, beside an empty step;
// - the own-group lock: the same idle step with the group's run open (each
//   entity's step under its group's mutex, as on a group thread) and without;
// - eight groups of 1,250 working elves stepped by the real group threads,
//   one step per frame, beside the step budget of 1/240 s;
// - the reconciliation of 10,000 elves of 32 players in a WORK hour, beside
//   a plain pass over the same records.
//
// Prints: median nanoseconds per measurement, then the ratios.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/bench_timing.h"
#include "game/changes/committed_changes.h"
#include "game/entity/elf.h"
#include "game/entity/elf_work_call_sites.h"
#include "game/entity/entity.h"
#include "game/entity/timetable_reconciliation.h"
#include "game/item/item_moves.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawning.h"
#include "game/player.h"
#include "game/world/block_placement.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/world/group_guard.h"
#include "game/world_clock.h"

namespace tamrik {

// The benchmark's behaviour tree: answers RUNNING; a mover sends its first
// carried stack to a tile of another group and takes it back.
// It travels through the seams as the opaque BehaviourNode pointer.
struct BenchTree {
    bool mover = false;
    world_tile away{};
};
BehaviourNode* as_behaviour(BenchTree* tree) { return reinterpret_cast<BehaviourNode*>(tree); }
BenchTree* bench_tree(BehaviourNode* node) { return reinterpret_cast<BenchTree*>(node); }

namespace {

constexpr int REPEATS = 31;
constexpr int FRAME_REPEATS = 101;
constexpr s64 ENTITIES_PER_GROUP = 1250;
constexpr s64 RECONCILED_ELVES = 10000;
constexpr s64 RECONCILED_PLAYERS = 32;
constexpr f64 STEP_BUDGET_NS = 1e9 / 240.0;
constexpr f64 NANOSECONDS_PER_MILLISECOND = 1e6;
constexpr f64 WORK_HOUR_SECONDS = 9.0 * 3600.0;

using bench::median_ns;

BehaviourReturnType bench_tick(Elf* elf, BehaviourNode* behaviour, f32) {
    BenchTree* node = bench_tree(behaviour);
    if (node->mover && !elf->item_slots.slots.empty()) {
        const item_id stack = elf->item_slots.slots.front().stack_id;
        const ChunkGroup* there = get_chunk_group(node->away);
        if (there && transfer_item_between_owners(stack, item_owner_chunk_group(there->id), node->away)) {
            (void)transfer_item_between_owners(stack, item_owner_entity(elf->id), KEEP_ITEM_POSITION);
        }
    }
    return BehaviourReturnType::RUNNING;
}

// Chunk (2i, 0) opens group i + 1: eight groups of one chunk each, apart.
void load_groups() {
    for (s64 i = 0; i < CHUNK_GROUP_COUNT; ++i) {
        Chunk* chunk = init_chunk(chunk_key{2 * i, 0});
        chunk->tiles.fill(TILE_TYPE::GRASS);
        chunk->generation_state = ChunkGenerationState::FINALIZING;
        add_chunk_to_a_group_or_make_a_new_one(chunk);
        chunk->generation_state = ChunkGenerationState::READY;
    }
}

world_tile tile_of_group(s64 slot, s64 i) {
    return world_tile{2 * slot * CHUNK_SIDE_TILES + i % CHUNK_SIDE_TILES, (i / CHUNK_SIDE_TILES) % CHUNK_SIDE_TILES};
}

void clear_world() {
    shutdown_chunk_groups();
    reset_tilemap_chunks();
    reset_tilemap_chunk_group_storage();
    reset_authoritative_host();
    deinit_authoritative_players();
}

void clear_journals() {
    for (ChunkGroup& group : world_tilemap().groups) clear_committed_change_journal(&group.committed_changes);
    clear_committed_change_journal(global_committed_changes());
}

enum class ElfWork { IDLE, RUNNING, MOVER };

// count elves of the owner in the group's slot, each (but idle ones) with a
// started task whose tree is the benchmark's.
void add_elves(s64 slot, s64 count, player_id owner, ElfWork work) {
    ChunkGroup* group = &world_tilemap().groups[static_cast<std::size_t>(slot)];
    for (s64 i = 0; i < count; ++i) {
        Elf elf;
        init(&elf, next_entity_id(), owner, tile_to_world_center(tile_of_group(slot, i)));
        if (work != ElfWork::IDLE) {
            elf.taskid = task_id{1};
            elf.assigned = true;
            elf.state = ELF_STATE::BUILDING;
            elf.behaviour =
                as_behaviour(new BenchTree{work == ElfWork::MOVER, tile_of_group((slot + 1) % CHUNK_GROUP_COUNT, i)});
        }
        (void)attach_entity_to_group(group, elf);
        if (work == ElfWork::MOVER) {
            const ItemSpawnResult log = spawn_log(tile_of_group(slot, i), 1, owner);
            (void)transfer_item_between_owners(log.id, item_owner_entity(elf.id), KEEP_ITEM_POSITION);
        }
    }
}

void add_cows(s64 slot, s64 count) {
    ChunkGroup* group = &world_tilemap().groups[static_cast<std::size_t>(slot)];
    for (s64 i = 0; i < count; ++i) {
        Cow cow;
        init(&cow, next_entity_id(), player_id{}, tile_to_world_center(tile_of_group(slot, i)));
        (void)attach_entity_to_group(group, cow);
    }
}

void free_trees() {
    for (ChunkGroup& group : world_tilemap().groups) {
        for (Elf& elf : group.entities._elf) {
            delete bench_tree(elf.behaviour);
            elf.behaviour = nullptr;
        }
    }
}

// Median ns of one direct step of group 0 (journals emptied between steps).
f64 step_ns(bool in_run) {
    ChunkGroup& group = world_tilemap().groups[0];
    const f32 dt = CHUNK_GROUP_FIXED_STEP_SECONDS;
    if (in_run) group_guard_begin_run(group);
    const f64 ns = median_ns(REPEATS, [&] {
        update_chunk_group(group, dt);
        clear_journals();
    });
    if (in_run) group_guard_end_run();
    return ns;
}

// A step of the loaded group beside the same world without the entities.
f64 per_entity_ns(f64 loaded, f64 empty, s64 count) { return (loaded - empty) / static_cast<f64>(count); }

}  // namespace
}  // namespace tamrik

int main() {
    using namespace tamrik;
    install_item_committed_change_lookups();
    ElfWorkCallSites sites = default_elf_work_call_sites();
    static Task running_task;
    running_task.task_type = &type::BuildTask;
    running_task.id = task_id{1};
    sites.get_task = [](task_id) { return &running_task; };
    sites.update_node = &bench_tick;
    elf_work_call_sites() = sites;
    world_clock() = WorldClockSettings{};
    const s64 n = ENTITIES_PER_GROUP;

    load_groups();
    const f64 empty_ns = step_ns(false);
    const f64 empty_in_run_ns = step_ns(true);

    add_elves(0, n, player_id{1}, ElfWork::IDLE);
    const f64 idle_ns = step_ns(false);
    const f64 idle_in_run_ns = step_ns(true);
    clear_world();

    load_groups();
    add_elves(0, n, player_id{1}, ElfWork::RUNNING);
    const f64 running_ns = step_ns(true);
    free_trees();
    clear_world();

    load_groups();
    add_elves(0, n, player_id{1}, ElfWork::MOVER);
    const f64 mover_ns = step_ns(true);
    free_trees();
    clear_world();

    load_groups();
    add_cows(0, n);
    // Past the first step (timers started), cows mostly stand and think.
    update_chunk_group(world_tilemap().groups[0], CHUNK_GROUP_FIXED_STEP_SECONDS);
    const f64 cow_ns = step_ns(true);
    clear_world();

    // Eight groups of working elves on their own threads.
    load_groups();
    for (s64 slot = 0; slot < CHUNK_GROUP_COUNT; ++slot) add_elves(slot, n, player_id{1}, ElfWork::RUNNING);
    init_tilemap(world_tilemap());
    u64 frame = 0;
    const f64 step_seconds = static_cast<f64>(CHUNK_GROUP_FIXED_STEP_SECONDS) * 1.000001;
    std::vector<f64> slowest_group_ms;
    const f64 eight_frame_ns = median_ns(FRAME_REPEATS, [&] {
        run_chunk_groups(step_seconds, frame++);
        f64 slowest = 0.0;
        for (const ChunkGroup* group : world_tilemap().active_groups) slowest = std::max(slowest, group->perf_update_ms);
        slowest_group_ms.push_back(slowest);
        clear_journals();
    });
    std::sort(slowest_group_ms.begin(), slowest_group_ms.end());
    const f64 slowest_step_ns = slowest_group_ms[slowest_group_ms.size() / 2] * NANOSECONDS_PER_MILLISECOND;
    free_trees();
    clear_world();

    // Reconciliation: 10,000 idle elves of 32 players over the eight groups.
    load_groups();
    for (u64 p = 1; p <= RECONCILED_PLAYERS; ++p) {
        Player player;
        player.id = player_id{p};
        initialize_player_timetable(&player);
        player.task_manager = new TaskManager{};
        init_task_manager(player.task_manager, player.id);
        (void)store_player(player);
    }
    for (s64 i = 0; i < RECONCILED_ELVES; ++i) {
        const s64 slot = i % CHUNK_GROUP_COUNT;
        Elf elf;
        init(&elf, next_entity_id(), player_id{1 + static_cast<u64>(i) % RECONCILED_PLAYERS},
             tile_to_world_center(tile_of_group(slot, i / CHUNK_GROUP_COUNT)));
        (void)attach_entity_to_group(&world_tilemap().groups[static_cast<std::size_t>(slot)], elf);
    }
    (void)reconcile_all_player_timetables(WORK_HOUR_SECONDS);  // the first meeting publishes
    clear_journals();
    const f64 reconcile_ns = median_ns(REPEATS, [] { (void)reconcile_all_player_timetables(WORK_HOUR_SECONDS); });
    f32 sink = 0.0f;
    const f64 plain_ns = median_ns(REPEATS, [&] {
        for (ChunkGroup* group : world_tilemap().active_groups) {
            for (const Elf& elf : group->entities._elf) {
                if (elf.owner_id.value != 0 && elf.state == ELF_STATE::IDLE) sink += elf.hunger;
            }
        }
    });
    clear_world();

    std::printf("entities per group: %lld\n", static_cast<long long>(n));
    std::printf("empty group step:                             %12.1f ns\n", empty_ns);
    std::printf("empty group step, own-group lock on:          %12.1f ns\n", empty_in_run_ns);
    std::printf("step per idle elf, no lock (main thread):     %12.1f ns\n", per_entity_ns(idle_ns, empty_ns, n));
    std::printf("step per idle elf, own-group lock per elf:    %12.1f ns\n",
                per_entity_ns(idle_in_run_ns, empty_in_run_ns, n));
    std::printf("  the own-group lock per entity:              %12.1f ns\n",
                per_entity_ns(idle_in_run_ns, empty_in_run_ns, n) - per_entity_ns(idle_ns, empty_ns, n));
    std::printf("step per elf running a tree:                  %12.1f ns\n",
                per_entity_ns(running_ns, empty_in_run_ns, n));
    std::printf("step per elf moving a stack across groups and back: %6.1f ns\n",
                per_entity_ns(mover_ns, empty_in_run_ns, n));
    std::printf("step per cow:                                 %12.1f ns\n", per_entity_ns(cow_ns, empty_in_run_ns, n));
    std::printf("8 groups x %lld working elves, one step per frame:\n", static_cast<long long>(n));
    std::printf("  whole frame (barriers included):            %12.1f ns\n", eight_frame_ns);
    std::printf("  slowest group's step:                       %12.1f ns  (goal <= %.0f ns)\n", slowest_step_ns,
                STEP_BUDGET_NS);
    std::printf("reconciliation, %lld elves of %lld players:   %12.1f ns\n",
                static_cast<long long>(RECONCILED_ELVES), static_cast<long long>(RECONCILED_PLAYERS), reconcile_ns);
    std::printf("plain pass over the same elves:               %12.1f ns  (sink %.0f)\n", plain_ns,
                static_cast<f64>(sink > 0.0f ? 1.0f : 0.0f));
    std::printf("ratio slowest step / step budget:             %12.2f  (goal <= 1)\n", slowest_step_ns / STEP_BUDGET_NS);
    std::printf("ratio reconciliation / plain pass:            %12.1f  (target <= 20)\n", reconcile_ns / plain_ns);
    return 0;
}
