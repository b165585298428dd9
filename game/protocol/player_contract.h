// Player contracts between a liege and a vassal: the records.
//
// PlayerContract and PlayerContractTerm are whole-record images: their
// in-memory layout is their wire form (sent and received as one raw block),
// so the two enums are 8 bytes wide and there is no padding anywhere; the
// static_asserts below pin sizes and offsets. Every member has a zero default,
// so a new record is all zero: terms past `term_count` and text bytes past
// `text_length` never carry stale memory onto the wire.
//
// Plain values: no ownership, no pointers; copy freely on any thread.
#pragma once

#include <cstddef>
#include <type_traits>

#include "engine/types.h"
#include "game/protocol/packet_game.h"
#include "generated/object_types.h"

namespace tamrik {

enum class CONTRACT_STATUS : u64 {
    NONE = 0,
    PENDING = 1,
    ACTIVE = 2,
    REJECTED = 3,
    BROKEN = 4,
    EXPIRED = 5,
    SUPERSEDED = 6,
};

enum class CONTRACT_TERM_KIND : u64 {
    NONE = 0,
    TRIBUTE = 1,
    DURATION = 2,
    BREAK_PENALTY = 3,
    OBLIGATION = 4,
    RIGHT = 5,
    NOTE = 6,
    RENEWAL = 7,
};

constexpr s64 PLAYER_CONTRACT_MAX_TERMS = 16;
constexpr s64 PLAYER_CONTRACT_TERM_TEXT_BYTES = 256;

struct PlayerContractTerm {
    CONTRACT_TERM_KIND kind = CONTRACT_TERM_KIND::NONE;
    s64 value_a = 0;
    s64 value_b = 0;
    s64 text_length = 0;  // bytes of `text` in use, 0 to 256
    char text[PLAYER_CONTRACT_TERM_TEXT_BYTES] = {};
};

struct PlayerContract {
    player_contract_id id{};
    player_id liege_id{};
    player_id vassal_id{};
    player_id proposed_by{};
    CONTRACT_STATUS status = CONTRACT_STATUS::NONE;
    player_contract_id supersedes_contract_id{};  // 0 = none
    s64 term_count = 0;                           // 0 to 16
    PlayerContractTerm terms[PLAYER_CONTRACT_MAX_TERMS] = {};
};

static_assert(sizeof(CONTRACT_STATUS) == 8 && sizeof(CONTRACT_TERM_KIND) == 8);
static_assert(offsetof(PlayerContractTerm, kind) == 0);
static_assert(offsetof(PlayerContractTerm, value_a) == 8);
static_assert(offsetof(PlayerContractTerm, value_b) == 16);
static_assert(offsetof(PlayerContractTerm, text_length) == 24);
static_assert(offsetof(PlayerContractTerm, text) == 32);
static_assert(sizeof(PlayerContractTerm) == 288);
static_assert(offsetof(PlayerContract, id) == 0);
static_assert(offsetof(PlayerContract, liege_id) == 8);
static_assert(offsetof(PlayerContract, vassal_id) == 16);
static_assert(offsetof(PlayerContract, proposed_by) == 24);
static_assert(offsetof(PlayerContract, status) == 32);
static_assert(offsetof(PlayerContract, supersedes_contract_id) == 40);
static_assert(offsetof(PlayerContract, term_count) == 48);
static_assert(offsetof(PlayerContract, terms) == 56);
static_assert(sizeof(PlayerContract) == 4664);
static_assert(std::is_trivially_copyable_v<PlayerContract>);

template <> struct Packet_Plain_Record<PlayerContractTerm> : std::true_type {};
template <> struct Packet_Plain_Record<PlayerContract> : std::true_type {};

}  // namespace tamrik
