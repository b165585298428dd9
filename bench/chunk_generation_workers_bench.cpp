// Chunks generated per second by the generation worker group with one worker
// and with all eight, and their ratio (the scaling of the group), measured in
// one run. A third figure runs the server's own path: requests through
// ensure_server_chunk_generation and collection by pre_update until every
// chunk is READY. Figures only; nothing is asserted.

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "engine/context.h"
#include "engine/definitions.h"
#include "engine/timing.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/noise/world_generation.h"
#include "game/simulation/chunk_generation.h"
#include "server/adapters/chunk_generation_workers.h"

using namespace tamrik;

namespace {

// Distinct chunks per measured run (a square around the origin, land and sea).
constexpr s64 BENCH_CHUNK_SIDE = 16;
constexpr s64 BENCH_CHUNK_COUNT = BENCH_CHUNK_SIDE * BENCH_CHUNK_SIDE;
constexpr int BENCH_REPEATS = 3;

Work_Thread_Group::Work_Status bench_job(Work_Thread_Group&, s64, void* thread_data, void* work) {
    generate_chunk_async(static_cast<ChunkGenerationWork*>(work), thread_data);
    return Work_Thread_Group::Work_Status::CONTINUE;
}

// Seconds for `workers` threads to generate every chunk of the square once.
f64 run_group(s64 workers) {
    std::vector<std::unique_ptr<Chunk>> chunks;
    std::vector<std::unique_ptr<EntityStorage>> storages;
    std::vector<ChunkGenerationWork> items(BENCH_CHUNK_COUNT);
    for (s64 i = 0; i < BENCH_CHUNK_COUNT; ++i) {
        chunks.push_back(std::make_unique<Chunk>());
        storages.push_back(std::make_unique<EntityStorage>());
        chunks.back()->key = chunk_key{i % BENCH_CHUNK_SIDE - BENCH_CHUNK_SIDE / 2, i / BENCH_CHUNK_SIDE - BENCH_CHUNK_SIDE / 2};
        items[static_cast<size_t>(i)].chunk = chunks.back().get();
        items[static_cast<size_t>(i)].key = chunks.back()->key;
        items[static_cast<size_t>(i)].entities = storages.back().get();
    }
    Work_Thread_Group group;
    group.init(workers, bench_job, CHUNK_GENERATION_WORKER_TEMPORARY_STORAGE_BYTES, "bench-gen");
    group.start();
    const f64 start = seconds_since_init();
    for (ChunkGenerationWork& item : items) group.add_work(&item);
    std::vector<void*> done;
    while (static_cast<s64>(done.size()) < BENCH_CHUNK_COUNT) {
        group.take_completed_work(done);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const f64 elapsed = seconds_since_init() - start;
    group.request_exit_and_join();
    group.reset();
    for (auto& storage : storages) reset_entity_storage(storage.get());
    return elapsed;
}

// Seconds from the first request to the last READY chunk on the server path.
f64 run_server_path() {
    reset_tilemap_chunk_group_storage();
    reset_tilemap_chunks();
    start_server_chunk_generation_without_database(true);
    const f64 start = seconds_since_init();
    for (s64 i = 0; i < BENCH_CHUNK_COUNT; ++i) {
        ensure_server_chunk_generation({i % BENCH_CHUNK_SIDE - BENCH_CHUNK_SIDE / 2, i / BENCH_CHUNK_SIDE - BENCH_CHUNK_SIDE / 2},
                                       player_id{}, false);
    }
    while (server_chunk_generation_work_in_flight() > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        pre_update();
    }
    const f64 elapsed = seconds_since_init() - start;
    stop_server_chunk_generation();
    reset_tilemap_chunk_group_storage();
    reset_tilemap_chunks();
    return elapsed;
}

f64 best_of(f64 (*run)(s64), s64 workers) {
    f64 best = run(workers);
    for (int i = 1; i < BENCH_REPEATS; ++i) best = std::min(best, run(workers));
    return best;
}

}  // namespace

// Log lines would dominate the figures; threads started later inherit it.
static void quiet_logger(std::string_view, void*, const Log_Info&) {}

int main() {
    context().logger = quiet_logger;
    init_world_tile_chance(WORLD_SEED_DEFAULT);
    set_world_generation_seed(WORLD_SEED_DEFAULT);
    const f64 one = best_of(run_group, 1);
    const f64 eight = best_of(run_group, CHUNK_GENERATION_WORKER_COUNT);
    f64 server = run_server_path();
    for (int i = 1; i < BENCH_REPEATS; ++i) server = std::min(server, run_server_path());

    const f64 per_second_one = static_cast<f64>(BENCH_CHUNK_COUNT) / one;
    const f64 per_second_eight = static_cast<f64>(BENCH_CHUNK_COUNT) / eight;
    std::printf("hardware threads: %u\n", std::thread::hardware_concurrency());
    std::printf("chunks per run: %lld (best of %d runs)\n", static_cast<long long>(BENCH_CHUNK_COUNT), BENCH_REPEATS);
    std::printf("1 worker:  %.1f chunks/s\n", per_second_one);
    std::printf("8 workers: %.1f chunks/s\n", per_second_eight);
    std::printf("scaling ratio (8 / 1): %.2f\n", per_second_eight / per_second_one);
    std::printf("server path, 8 workers, request to READY: %.1f chunks/s\n", static_cast<f64>(BENCH_CHUNK_COUNT) / server);
    return 0;
}
