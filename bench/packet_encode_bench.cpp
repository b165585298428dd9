// Records encoded per second for an entity update batch, beside a plain memcpy
// of the same bytes, measured in one run and printed as a ratio.
//
// The records are cows written by their generated writer (two class bytes,
// then the members one by one, 64 bytes on the wire); the batch is one
// replication header followed by (class byte, record) pairs, built in
// temporary storage and dropped as a frame drops it.
// No assertion on the figures: they are for reading.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/context.h"
#include "engine/math.h"
#include "engine/protocol/packet.h"
#include "generated/wire_records.h"

namespace tamrik {
namespace {

constexpr int BATCH_RECORDS = 256;
constexpr int WARMUP_BATCHES = 200;
constexpr double MEASURE_SECONDS = 0.5;
// Header bytes of a replication message: type REPLICATION, operation UPDATE.
constexpr u8 PACKET_TYPE_REPLICATION = 4;
constexpr u8 REPLICATION_UPDATE = 2;

void encode_batch(Packet* packet, const std::vector<Cow>& cows) {
    packet_write(packet, PACKET_TYPE_REPLICATION);
    packet_write(packet, REPLICATION_UPDATE);
    packet_write(packet, static_cast<u8>(OBJECT_TYPE::ENTITY));
    for (const Cow& cow : cows) {
        packet_write(packet, static_cast<u8>(entity_type_of(cow.entity_type)));
        packet_write(packet, cow);
    }
}

template <class Fn>
double batches_per_second(Fn&& fn) {
    for (int i = 0; i < WARMUP_BATCHES; ++i) fn();
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    long batches = 0;
    double elapsed = 0;
    do {
        for (int i = 0; i < 100; ++i) fn();
        batches += 100;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < MEASURE_SECONDS);
    return static_cast<double>(batches) / elapsed;
}

int run() {
    std::vector<Cow> entities(BATCH_RECORDS);
    for (int i = 0; i < BATCH_RECORDS; ++i) {
        Cow& cow = entities[static_cast<std::size_t>(i)];
        cow.id = entity_id{static_cast<u64>(i + 1)};
        cow.p = vec2{static_cast<f32>(i), 160.0f};
        cow.health = 100;
        cow.target_p = vec2{128.0f, 160.0f};
        cow.state = COW_STATE::WALKING;
    }

    Packet reference{};
    encode_batch(&reference, entities);
    const std::vector<u8> encoded(reference.data, reference.data + reference.count);
    reset_temporary_storage();
    std::vector<u8> target(encoded.size());

    const double encode_rate = batches_per_second([&] {
        Packet packet{};
        encode_batch(&packet, entities);
        benchmark::DoNotOptimize(packet.data);
        benchmark::ClobberMemory();
        reset_temporary_storage();
    });
    const double copy_rate = batches_per_second([&] {
        std::memcpy(target.data(), encoded.data(), encoded.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    });

    std::printf("entity update batch: %d records, %zu bytes (%zu per record with its class byte)\n", BATCH_RECORDS,
                encoded.size(), (encoded.size() - 3) / BATCH_RECORDS);
    std::printf("encode:  %.3e records/s  (%.1f MB/s)\n", encode_rate * BATCH_RECORDS,
                encode_rate * static_cast<double>(encoded.size()) / 1e6);
    std::printf("memcpy:  %.3e records/s  (%.1f MB/s)\n", copy_rate * BATCH_RECORDS,
                copy_rate * static_cast<double>(encoded.size()) / 1e6);
    std::printf("encode / memcpy time ratio: %.2f\n", copy_rate / encode_rate);
    return 0;
}

}  // namespace
}  // namespace tamrik

int main() { return tamrik::run(); }
