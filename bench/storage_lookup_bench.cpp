// Find by id in a typed storage of 10,000 records: the linear scan that the
// storage order defines, the id index kept beside the storage, and a plain
// hash map from id to record as the reference point. All three run in one
// program so their figures compare directly.
#include <benchmark/benchmark.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "game/object/object.h"

namespace tamrik {
namespace {

constexpr u64 RECORD_COUNT = 10'000;
constexpr std::size_t LOOKUP_COUNT = 1024;

struct Fixture {
    EntityStorage storage;
    std::unordered_map<entity_id, Entity*> by_id;
    std::vector<entity_id> lookups;

    Fixture() {
        // Cows, elves and pigs mixed, as a chunk group holds them.
        for (u64 i = 1; i <= RECORD_COUNT; ++i) {
            switch (i % 3) {
                case 0: { Cow r; r.id = entity_id{i}; entity_storage_add(&storage, r); break; }
                case 1: { Elf r; r.id = entity_id{i}; entity_storage_add(&storage, r); break; }
                default: { Pig r; r.id = entity_id{i}; entity_storage_add(&storage, r); break; }
            }
        }
        for (u64 i = 1; i <= RECORD_COUNT; ++i) by_id[entity_id{i}] = find_entity_by_id_scan(&storage, entity_id{i});
        std::mt19937_64 random(42);
        std::uniform_int_distribution<u64> pick(1, RECORD_COUNT);
        for (std::size_t i = 0; i < LOOKUP_COUNT; ++i) lookups.push_back(entity_id{pick(random)});
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_FindEntityById_Scan(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(find_entity_by_id_scan(&f.storage, f.lookups[i++ % LOOKUP_COUNT]));
    }
}
BENCHMARK(BM_FindEntityById_Scan);

void BM_FindEntityById_Index(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(find_entity_by_id(&f.storage, f.lookups[i++ % LOOKUP_COUNT]));
    }
}
BENCHMARK(BM_FindEntityById_Index);

void BM_FindEntityById_HashMap(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        auto found = f.by_id.find(f.lookups[i++ % LOOKUP_COUNT]);
        benchmark::DoNotOptimize(found == f.by_id.end() ? nullptr : found->second);
    }
}
BENCHMARK(BM_FindEntityById_HashMap);

}  // namespace
}  // namespace tamrik

BENCHMARK_MAIN();
