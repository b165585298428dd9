// Cost of running behaviour trees in the group step, measured in one run:
// eight groups of 1,250 elves (10,000) stepped by the real group threads, one
// step per frame, the elves idle beside the same elves running their task
// trees (half walking a long path towards a construction, half building
// one), beside the step budget of 1/240 s.
//
// Prints: median nanoseconds per frame and of the slowest group's step, then
// the ratios.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/bench_timing.h"
#include "game/behaviour/behaviour.h"
#include "game/changes/committed_changes.h"
#include "game/entity/elf.h"
#include "game/entity/entity.h"
#include "game/player.h"
#include "game/task/tasks.h"
#include "game/world/block_placement.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/world_clock.h"

namespace tamrik {
namespace {

constexpr int FRAME_REPEATS = 101;
constexpr s64 ELVES_PER_GROUP = 1250;
constexpr f64 STEP_BUDGET_NS = 1e9 / 240.0;
constexpr f64 NANOSECONDS_PER_MILLISECOND = 1e6;
// A construction far from done, so the builders keep building through the run.
constexpr f32 LONG_WAY_TO_GO = -1.0e6f;
constexpr player_id OWNER{1};

using bench::median_ns;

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

world_tile tile_in(s64 slot, s64 x, s64 y) { return world_tile{2 * slot * CHUNK_SIDE_TILES + x, y}; }

void clear_journals() {
    for (ChunkGroup& group : world_tilemap().groups) clear_committed_change_journal(&group.committed_changes);
    clear_committed_change_journal(global_committed_changes());
}

// A wall at the east end of every row; elves of even index walk from the
// west end of their row, the others stand beside the wall and build. With
// working = false the same elves stand idle.
void add_elves(s64 slot, bool working) {
    Player* player = get_player(OWNER);
    std::vector<block_id> walls;
    for (s64 y = 0; y < CHUNK_SIDE_TILES; ++y) {
        const BlockSpawnResult wall = spawn_wall(OWNER, tile_in(slot, CHUNK_SIDE_TILES - 1, y));
        walls.push_back(wall.id);
        if (Block* block = get_block_from_chunk(tile_in(slot, CHUNK_SIDE_TILES - 1, y), wall.id)) {
            block->build_progress = LONG_WAY_TO_GO;
        }
    }
    for (s64 i = 0; i < ELVES_PER_GROUP; ++i) {
        const s64 row = i % CHUNK_SIDE_TILES;
        const bool walker = i % 2 == 0;
        const world_tile at = tile_in(slot, walker ? 0 : CHUNK_SIDE_TILES - 2, row);
        Elf elf;
        init(&elf, next_entity_id(), OWNER, tile_to_world_center(at));
        const EntitySpawnResult attached = attach_entity_to_group(&world_tilemap().groups[slot], elf);
        if (!working) continue;
        BuildTask build;
        init_new_task(&build, OWNER, task_id{});
        build.location = tile_in(slot, CHUNK_SIDE_TILES - 1, row);
        build.blockid = walls[static_cast<std::size_t>(row)];
        BuildTask* task = task_add_root(player->task_manager, build);
        Elf* stored = get_elf(attached.id);
        (void)task_assign(task, stored);
        task->state = TASK_STATE::RUNNING;
        stored->state = ELF_STATE::BUILDING;
        stored->behaviour = make_buildbehaviour(false);
    }
}

struct FrameFigures {
    f64 frame_ns = 0.0;
    f64 slowest_group_ns = 0.0;
};

FrameFigures measure(bool working) {
    load_groups();
    for (s64 slot = 0; slot < CHUNK_GROUP_COUNT; ++slot) add_elves(slot, working);
    init_tilemap(world_tilemap());
    u64 frame = 0;
    const f64 step_seconds = static_cast<f64>(CHUNK_GROUP_FIXED_STEP_SECONDS) * 1.000001;
    run_chunk_groups(step_seconds, frame++);  // the walkers find their paths
    clear_journals();
    std::vector<f64> slowest_ms;
    FrameFigures figures;
    figures.frame_ns = median_ns(FRAME_REPEATS, [&] {
        run_chunk_groups(step_seconds, frame++);
        f64 slowest = 0.0;
        for (const ChunkGroup* group : world_tilemap().active_groups) slowest = std::max(slowest, group->perf_update_ms);
        slowest_ms.push_back(slowest);
        clear_journals();
    });
    std::sort(slowest_ms.begin(), slowest_ms.end());
    figures.slowest_group_ns = slowest_ms[slowest_ms.size() / 2] * NANOSECONDS_PER_MILLISECOND;
    release_every_elf_tree();
    shutdown_chunk_groups();
    reset_tilemap_chunks();
    reset_tilemap_chunk_group_storage();
    return figures;
}

}  // namespace
}  // namespace tamrik

int main() {
    using namespace tamrik;
    task_index_verification() = false;  // time the index, not the checked builds' scan
    install_task_elf_work_call_sites();
    install_behaviour_elf_work_call_sites();
    world_clock() = WorldClockSettings{};
    Player player;
    player.id = OWNER;
    initialize_player_timetable(&player);
    player.timetable.schema_version = 0;  // works at any hour
    player.task_manager = new TaskManager{};
    init_task_manager(player.task_manager, OWNER);
    (void)store_player(player);

    const FrameFigures idle = measure(false);
    const FrameFigures working = measure(true);

    std::printf("behaviour step, 8 groups x %lld elves on the group threads, one step per frame\n",
                static_cast<long long>(ELVES_PER_GROUP));
    std::printf("  idle elves:    frame %.0f ns, slowest group %.0f ns\n", idle.frame_ns, idle.slowest_group_ns);
    std::printf("  running trees: frame %.0f ns, slowest group %.0f ns\n", working.frame_ns,
                working.slowest_group_ns);
    std::printf("  ratio running / idle frame: %.2f\n", working.frame_ns / idle.frame_ns);
    std::printf("  running frame / step budget (%.0f ns): %.3f\n", STEP_BUDGET_NS, working.frame_ns / STEP_BUDGET_NS);
    deinit_authoritative_players();
    return 0;
}
