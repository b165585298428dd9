// World generation throughput on one thread: whole chunks (terrain, natural
// blocks, wild animals, ids) per second, and the terrain alone computed four
// tiles at a time against one tile at a time.
#include <benchmark/benchmark.h>

#include "game/noise/world_generation.h"

namespace tamrik {
namespace {

// Chunks visited in turn: a square around the origin, so the mix of land,
// coast and sea is that of a real world rather than one repeated chunk.
constexpr s64 BENCH_CHUNK_RADIUS = 16;

chunk_key bench_key(s64 n) {
    const s64 side = 2 * BENCH_CHUNK_RADIUS;
    const s64 i = n % (side * side);
    return chunk_key{i % side - BENCH_CHUNK_RADIUS, i / side - BENCH_CHUNK_RADIUS};
}

void BM_GenerateChunk(benchmark::State& state) {
    init_world_tile_chance(WORLD_SEED_DEFAULT);
    GeneratedChunk chunk;
    s64 n = 0;
    for (auto _ : state) {
        generate_world_chunk(WORLD_SEED_DEFAULT, bench_key(n++), chunk);
        benchmark::DoNotOptimize(chunk.blocks.data());
    }
    state.counters["chunks_per_second"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GenerateChunk)->Unit(benchmark::kMicrosecond);

void BM_ChunkTerrainFourLanes(benchmark::State& state) {
    std::array<TILE_TYPE, CHUNK_TILE_COUNT> tiles;
    s64 n = 0;
    for (auto _ : state) {
        generate_world_chunk_tiles(bench_key(n++), tiles);
        benchmark::DoNotOptimize(tiles.data());
    }
    state.counters["chunks_per_second"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkTerrainFourLanes)->Unit(benchmark::kMicrosecond);

void BM_ChunkTerrainOneTileAtATime(benchmark::State& state) {
    std::array<TILE_TYPE, CHUNK_TILE_COUNT> tiles;
    s64 n = 0;
    for (auto _ : state) {
        const chunk_key key = bench_key(n++);
        for (int y = 0; y < CHUNK_SIDE_TILES; ++y) {
            for (int x = 0; x < CHUNK_SIDE_TILES; ++x) {
                tiles[y * CHUNK_SIDE_TILES + x] =
                    procedural_terrain_type(world_tile{key.x * CHUNK_SIDE_TILES + x, key.y * CHUNK_SIDE_TILES + y});
            }
        }
        benchmark::DoNotOptimize(tiles.data());
    }
    state.counters["chunks_per_second"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkTerrainOneTileAtATime)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tamrik

BENCHMARK_MAIN();
