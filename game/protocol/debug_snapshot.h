// DebugGameStateSnapshot: the body of the DEBUG_GAME_STATE_SNAPSHOT message.
//
// A plain 4992-byte image that travels as it lies in memory, in one piece.
// Every member is an 8-byte integer or a byte array, so there is no padding
// anywhere; the static_asserts below pin the sizes and offsets of the wire
// layout. A value-initialised snapshot (`DebugGameStateSnapshot snapshot{};`)
// is all zero, which the message needs: entries past each count are zero and
// unused name bytes never carry stale memory.
//
// Plain value: no ownership, any thread.
#pragma once

#include <cstddef>

#include "engine/protocol/packet.h"
#include "engine/types.h"

namespace tamrik {

constexpr s64 DEBUG_SNAPSHOT_MAX_WHEATS = 64;
constexpr s64 DEBUG_SNAPSHOT_MAX_ITEMS = 64;
constexpr s64 DEBUG_SNAPSHOT_MAX_ELVES = 16;
constexpr s64 DEBUG_SNAPSHOT_MAX_EXCHANGES = 4;
// Bytes of an item's type name, including at least one terminating zero.
constexpr s64 DEBUG_SNAPSHOT_ITEM_NAME_BYTES = 32;

struct DebugWheatEntry {
    s64 tile_x = 0;
    s64 tile_y = 0;
    s64 wheatstate = 0;  // the WHEAT_STATE value
};

struct DebugItemEntry {
    u64 owner_id = 0;
    s64 count = 0;
    char item_name[DEBUG_SNAPSHOT_ITEM_NAME_BYTES] = {};  // at most 31 bytes of text, zero-filled
};

struct DebugElfEntry {
    u64 id = 0;
    s64 state = 0;  // the ELF_STATE value
};

struct DebugBlockEntry {
    u64 id = 0;
    s64 tile_x = 0;
    s64 tile_y = 0;
};

struct DebugGameStateSnapshot {
    s64 wheat_count = 0;
    DebugWheatEntry wheats[DEBUG_SNAPSHOT_MAX_WHEATS] = {};
    s64 item_count = 0;
    DebugItemEntry items[DEBUG_SNAPSHOT_MAX_ITEMS] = {};
    s64 elf_count = 0;
    DebugElfEntry tamrik[DEBUG_SNAPSHOT_MAX_ELVES] = {};
    s64 exchange_count = 0;
    DebugBlockEntry exchanges[DEBUG_SNAPSHOT_MAX_EXCHANGES] = {};
};

static_assert(sizeof(DebugWheatEntry) == 24);
static_assert(sizeof(DebugItemEntry) == 48);
static_assert(offsetof(DebugItemEntry, item_name) == 16);
static_assert(sizeof(DebugElfEntry) == 16);
static_assert(sizeof(DebugBlockEntry) == 24);
static_assert(offsetof(DebugGameStateSnapshot, wheats) == 8);
static_assert(offsetof(DebugGameStateSnapshot, item_count) == 1544);
static_assert(offsetof(DebugGameStateSnapshot, items) == 1552);
static_assert(offsetof(DebugGameStateSnapshot, elf_count) == 4624);
static_assert(offsetof(DebugGameStateSnapshot, tamrik) == 4632);
static_assert(offsetof(DebugGameStateSnapshot, exchange_count) == 4888);
static_assert(offsetof(DebugGameStateSnapshot, exchanges) == 4896);
static_assert(sizeof(DebugGameStateSnapshot) == 4992);
static_assert(std::is_trivially_copyable_v<DebugGameStateSnapshot>);

template <> struct Packet_Plain_Record<DebugGameStateSnapshot> : std::true_type {};

}  // namespace tamrik
