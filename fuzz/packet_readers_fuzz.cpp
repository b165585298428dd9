// libFuzzer target: random bytes through every packet reader.
//
// Each input is read once by every reader on its own (from byte 0), and once
// as a message: a selector byte picks the next reader until the packet fails
// or runs out. After every read the harness checks what a reader must
// guarantee whatever the bytes: the read position stays inside the payload,
// a reader that reports success has not failed the packet, a failed packet
// stays failed, and nothing read is longer than the 4096 limit.
//
// Readers allocate from the caller's allocator by design; the harness installs
// one over temporary storage and resets it after each input, so what the
// readers hand back is released the way a frame releases it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/apollo_time.h"
#include "engine/context.h"
#include "engine/math.h"
#include "game/protocol/debug_snapshot.h"
#include "engine/protocol/packet.h"

#if __has_include("generated/wire_records.h")
#include "game/protocol/player_contract.h"
#include "generated/wire_records.h"
#define TAMRIK_FUZZ_GAME_RECORDS 1
#endif

namespace tamrik {
namespace {

struct Temporary_Allocator : Allocator {
    void* allocate(std::size_t size, std::size_t alignment) override { return talloc(size, alignment); }
    void deallocate(void*, std::size_t, std::size_t) override {}
};

[[noreturn]] void broken(const char*) { __builtin_trap(); }

void check_position(const Packet& packet) {
    if (packet.read_pos < 0 || packet.read_pos > packet.capacity) broken("read position left the payload");
    if (packet.count != 0) broken("a reader wrote");
}

template <class T>
bool read_value(Packet* packet) {
    T value{};
    return packet_read(packet, &value);
}

bool read_bool(Packet* packet) {
    bool value = false;
    const bool ok = packet_read(packet, &value);
    // Touch the value so an invalid bool would be reported by UBSan.
    if (ok && value != true && value != false) broken("invalid bool");
    return ok;
}

bool read_string_view(Packet* packet) {
    std::string_view text = "stale";
    const bool ok = packet_read(packet, &text);
    if (!ok && !text.empty()) broken("failed string not emptied");
    if (static_cast<s64>(text.size()) > PACKET_MAX_READ_COUNT) broken("string over the limit");
    if (ok && text.data()[text.size()] != '\0') broken("string without terminator");
    return ok;
}

bool read_std_string(Packet* packet) {
    std::string text = "stale";
    const bool ok = packet_read(packet, &text);
    if (!ok && !text.empty()) broken("failed string not emptied");
    if (static_cast<s64>(text.size()) > PACKET_MAX_READ_COUNT) broken("string over the limit");
    return ok;
}

template <class T>
bool read_array(Packet* packet) {
    std::vector<T> array;
    const bool ok = packet_read(packet, &array);
    if (static_cast<s64>(array.size()) > PACKET_MAX_READ_COUNT) broken("array over the limit");
    return ok;
}

using Reader = bool (*)(Packet*);

const Reader READERS[] = {
    read_value<u8>,
    read_value<u16>,
    read_value<s32>,
    read_value<f32>,
    read_value<s64>,
    read_value<u64>,
    read_value<f64>,
    read_bool,
    read_value<vec2>,
    read_value<vec3>,
    read_value<world_tile>,
    read_value<chunk_key>,
    read_value<Apollo_Time>,
    read_value<DebugGameStateSnapshot>,
    read_string_view,
    read_std_string,
    read_array<u64>,
    read_array<world_tile>,
    read_array<std::string>,
#ifdef TAMRIK_FUZZ_GAME_RECORDS
    read_value<PlayerContractTerm>,
    read_value<PlayerContract>,
    read_array<PlayerContractTerm>,
    read_array<PlayerContract>,
#define TAMRIK_FUZZ_RECORD_READERS(T) read_value<T>, read_array<T>,
    TAMRIK_WIRE_RECORDS(TAMRIK_FUZZ_RECORD_READERS)
#undef TAMRIK_FUZZ_RECORD_READERS
#endif
};
constexpr std::size_t READER_COUNT = sizeof(READERS) / sizeof(READERS[0]);

void run_one(Reader reader, const std::uint8_t* data, std::size_t size) {
    Packet packet{};
    packet_reader_init(&packet, data, static_cast<s64>(size));
    const bool ok = reader(&packet);
    check_position(packet);
    if (ok && packet.failed) broken("success reported on a failed packet");
    if (!ok && !packet.failed) broken("failure without the flag");
}

void run_message(const std::uint8_t* data, std::size_t size) {
    Packet packet{};
    packet_reader_init(&packet, data, static_cast<s64>(size));
    while (true) {
        u8 selector = 0;
        if (!packet_read_checked(&packet, &selector)) break;
        const s64 before = packet.read_pos;
        const bool ok = READERS[selector % READER_COUNT](&packet);
        check_position(packet);
        if (ok == static_cast<bool>(packet.failed)) broken("result and flag disagree");
        if (!ok) {
            // Sticky: nothing more is read and the position stays.
            const s64 failed_at = packet.read_pos;
            if (failed_at < before) broken("a read moved backwards");
            u8 extra = 0;
            if (packet_read(&packet, &extra) || packet.read_pos != failed_at) broken("read after failure");
            break;
        }
    }
}

}  // namespace
}  // namespace tamrik

// The largest plain images (the debug snapshot, a contract) are longer than
// libFuzzer's default input limit; allow them unless the run sets its own.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> arguments;
    static char max_len[] = "-max_len=16384";
    bool has_max_len = false;
    for (int i = 0; i < *argc; ++i) {
        arguments.push_back((*argv)[i]);
        if (std::string_view((*argv)[i]).starts_with("-max_len=")) has_max_len = true;
    }
    if (!has_max_len) {
        arguments.push_back(max_len);
        *argc += 1;
    }
    arguments.push_back(nullptr);
    *argv = arguments.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamrik;
    static Temporary_Allocator temporary;
    context().allocator = &temporary;
    for (Reader reader : READERS) run_one(reader, data, size);
    run_message(data, size);
    reset_temporary_storage();
    return 0;
}
