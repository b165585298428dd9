// The generated-block checkpoint over a world of generated chunks: the
// server's scan (chunks skipped by their live-block counts, only bushes
// examined) against the walk over every block, in one run, in two states:
//   quiet  - no bush is due (the usual frame: nothing is marked, the scan
//            goes round the whole world);
//   busy   - every bush is growing and due (each frame marks the limit).
// Prints the median milliseconds per frame of each and their ratio. It
// asserts nothing and needs no database.
//
//   build/release/bench/generated_block_checkpoint_bench [chunks]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_timing.h"
#include "engine/context.h"
#include "engine/definitions.h"
#include "game/noise/world_generation.h"
#include "game/object/class_defaults.h"
#include "game/simulation/chunk_generation.h"
#include "game/world/chunk.h"
#include "server/adapters/persistence/generated_block_checkpoint.h"
#include "server/adapters/persistence/persistence_state.h"

using namespace tamrik;

namespace {

constexpr s64 DEFAULT_CHUNKS = 1000;
constexpr int FRAMES = 41;

void generate_world(s64 chunks) {
    set_generated_block_checkpoint(block_persistence_set_checkpoint_time);
    const s64 side = 32;
    for (s64 i = 0; i < chunks; ++i) {
        Chunk* chunk = init_chunk(chunk_key{i % side, i / side});
        ChunkGenerationWork work;
        work.chunk = chunk;
        work.key = chunk->key;
        EntityStorage creatures;
        work.entities = &creatures;
        chunk->generation_state = ChunkGenerationState::GENERATING_TILES;
        generate_chunk(&work);
        reset_entity_storage(&creatures);
        chunk->generation_state = ChunkGenerationState::FINALIZING;
        (void)assign_generated_chunk_block_ids(chunk);
        chunk->generation_state = ChunkGenerationState::READY;
    }
}

s64 count_blocks(s64* bushes) {
    s64 all = 0;
    for (Chunk& chunk : world_tilemap().chunk_storage) {
        all += chunk_live_block_count(&chunk);
        *bushes += chunk.blocks._bush.size();
    }
    return all;
}

// Every bush growing, last checkpointed at `time`, clean.
void set_bushes(f64 time) {
    for (Chunk& chunk : world_tilemap().chunk_storage) {
        for (Bush& bush : chunk.blocks._bush) {
            bush.bushstate = BUSH_STATE::GROWING;
            block_persistence_clear_dirty(&bush);
            block_persistence_set_checkpoint_time(&bush, time);
        }
    }
}

// The median of FRAMES frames; the cleaning between busy frames is not timed.
f64 frame_ms(DbState& db, f64 now, GeneratedBlockCheckpointRange range, bool clean_after) {
    std::vector<f64> samples;
    for (int i = 0; i < FRAMES; ++i) {
        samples.push_back(bench::median_ns(1, [&] { (void)checkpoint_generated_blocks_on(db, now, range); }) / 1e6);
        if (clean_after) set_bushes(1.0);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const s64 chunks = argc > 1 ? std::atoll(argv[1]) : DEFAULT_CHUNKS;
    if (chunks <= 0 || chunks > TILEMAP_MAX_CHUNKS) {
        std::fprintf(stderr, "usage: generated_block_checkpoint_bench [chunks (1..%lld)]\n",
                     static_cast<long long>(TILEMAP_MAX_CHUNKS));
        return 2;
    }
    install_project_logger();
    context().log_level = Log_Level::NORMAL;
    register_block_cdos();
    init_world_tile_chance(WORLD_SEED_DEFAULT);
    generate_world(chunks);
    s64 bushes = 0;
    const s64 blocks = count_blocks(&bushes);

    DbState db;
    // The frame needs a connection; the scan sends nothing.
    db.conn = reinterpret_cast<PGconn*>(&db);
    const f64 now = 1000.0;

    set_bushes(now);  // quiet: nothing due
    const f64 quiet_walk = frame_ms(db, now, checkpoint_generated_blocks_range_full_walk, false);
    const f64 quiet_scan = frame_ms(db, now, checkpoint_generated_blocks_range, false);
    set_bushes(1.0);  // busy: every bush due; cleaned after each frame
    const f64 busy_walk = frame_ms(db, now, checkpoint_generated_blocks_range_full_walk, true);
    const f64 busy_scan = frame_ms(db, now, checkpoint_generated_blocks_range, true);
    db.conn = nullptr;

    std::printf("generated-block checkpoint: %lld chunks, %lld live blocks, %lld bushes\n",
                static_cast<long long>(chunks), static_cast<long long>(blocks), static_cast<long long>(bushes));
    std::printf("  quiet frame: full walk %.3f ms, counted scan %.3f ms, ratio %.1fx\n", quiet_walk, quiet_scan,
                quiet_walk / quiet_scan);
    std::printf("  busy frame:  full walk %.3f ms, counted scan %.3f ms, ratio %.1fx\n", busy_walk, busy_scan,
                busy_walk / busy_scan);
    return 0;
}
