// The authoritative game command: the one record through which every change
// a player asks of the world passes, its kinds, the result an executor hands
// back and the error it reports, and the builders and result helpers the
// executors share.
//
// A command is a zero-filled record with a one-byte kind and one payload
// slot per kind, each slot in its own place (a record of slots, not an
// overlay); a builder sets the kind and fills only that kind's slot. The
// record owns no memory and is copied by value. The slots of the contract
// commands (kinds 14 to 17) are here; the other kinds' slots join the record
// with their executors.
//
// Plain values and pure functions: any thread. Executing a command is main
// thread only (see each executor).
#pragma once

#include <span>

#include "engine/types.h"
#include "game/object/object.h"
#include "game/protocol/player_contract.h"

namespace tamrik {

enum class AuthoritativeGameCommandKind : u8 {
    NONE = 0,  // an empty command
    PLACE_BED = 1,
    PLACE_WORKSHOP = 2,
    PLACE_WALL = 3,
    PLACE_EXCHANGE = 4,
    SOW_WHEAT_AREA = 5,
    GATHER_BERRY_AREA = 6,
    MINE_ORE_TARGET = 7,
    REAP_WHEAT_AREA = 8,
    CUT_TREE_TARGET = 9,
    HUNT_TARGET = 10,
    CREATE_STOCKPILE = 11,
    ADD_CRAFT_ORDER = 12,
    CANCEL_CRAFT_ORDER = 13,
    PROPOSE_PLAYER_CONTRACT = 14,
    ACCEPT_PLAYER_CONTRACT = 15,
    REJECT_PLAYER_CONTRACT = 16,
    BREAK_PLAYER_CONTRACT = 17,
    EXCHANGE_DEPOSIT = 18,
    EXCHANGE_WITHDRAW = 19,
    EXCHANGE_BID = 20,
    EXCHANGE_ASK = 21,
    EXCHANGE_CANCEL_ORDER = 22,
    SPAWN_ENTITY = 23,
    SET_PLAYER_TIMETABLE = 24,
};

enum class AuthoritativeCommandError : u8 {
    NONE = 0,
    INVALID_COMMAND = 1,
    INVALID_ACTOR = 2,
    INVALID_WORKSHOP_TYPE = 3,
    MISSING_PLAYER = 4,
    MISSING_TASK_MANAGER = 5,
    MISSING_CHUNK = 6,
    CHUNK_NOT_READY = 7,
    POSITION_OCCUPIED = 8,
    BLOCK_SPAWN_FAILED = 9,
    BLOCK_LOOKUP_FAILED = 10,
    BUILD_TASK_CREATION_FAILED = 11,
    HAUL_TASK_CREATION_FAILED = 12,
    INVALID_AREA = 13,
    NO_VALID_TARGETS = 14,
    SOW_TASK_CREATION_FAILED = 15,
    GATHER_TASK_CREATION_FAILED = 16,
    INVALID_RESOURCE_TARGET = 17,
    TARGET_ALREADY_ASSIGNED = 18,
    PERSISTENCE_FAILED = 19,
    MINE_TASK_CREATION_FAILED = 20,
    REAP_TASK_CREATION_FAILED = 21,
    WOODCUT_TASK_CREATION_FAILED = 22,
    HUNT_TASK_CREATION_FAILED = 23,
    STOCKPILE_CREATION_FAILED = 24,
    INVALID_CRAFT_ORDER = 25,
    WORKSHOP_NOT_OWNED = 26,
    CRAFT_ORDER_NOT_FOUND = 27,
    CRAFT_TASK_CREATION_FAILED = 28,
    ENTITY_SPAWN_FAILED = 29,
    INVALID_PLAYER_CONTRACT = 30,
    INVALID_TIMETABLE = 31,
    EXCHANGE_ACTION_REJECTED = 32,
    ROLLBACK_FAILED = 33,
};

// PROPOSE_PLAYER_CONTRACT: terms past term_count stay zero.
struct ProposePlayerContractSlot {
    player_id liege{};
    player_id vassal{};
    player_contract_id supersedes{};  // 0: none
    s64 term_count = 0;               // 0 to 16 when built by the builder
    PlayerContractTerm terms[PLAYER_CONTRACT_MAX_TERMS] = {};
};

// ACCEPT_, REJECT_ and BREAK_PLAYER_CONTRACT, each in a slot of its own.
struct PlayerContractSlot {
    player_contract_id contract{};
};

struct AuthoritativeGameCommand {
    AuthoritativeGameCommandKind kind = AuthoritativeGameCommandKind::NONE;
    ProposePlayerContractSlot propose_player_contract;
    PlayerContractSlot accept_player_contract;
    PlayerContractSlot reject_player_contract;
    PlayerContractSlot break_player_contract;
};

// One queued command and the player on whose behalf it runs.
struct AuthoritativeGameCommandEntry {
    player_id actor_id{};
    AuthoritativeGameCommand command;
};

struct AuthoritativeGameCommandResult {
    bool ok = false;
    u8 kind = 0;  // the command's kind
    player_id actor_id{};
    // The command's main object (each executor says which); also on some
    // failures.
    u64 object_id = 0;
    s64 created_count = 0;
    // The exchange's verdict (EXCHANGE_ACTION_RESULT) for kinds 18 to 22; 0
    // (OK) for every other kind.
    u8 exchange_result = 0;
    AuthoritativeCommandError error = AuthoritativeCommandError::NONE;
};

// Every field zero but kind and actor_id (from the entry) and error.
AuthoritativeGameCommandResult authoritative_command_failure(const AuthoritativeGameCommandEntry& entry,
                                                             AuthoritativeCommandError error);

// Kinds 14 to 17.
bool is_player_contract_command(u8 kind);

// The result of a contract command: object_id is the contract id, on failure
// too; created_count 1 when ok; error INVALID_PLAYER_CONTRACT when not ok.
AuthoritativeGameCommandResult player_contract_command_result(const AuthoritativeGameCommandEntry& entry, bool ok,
                                                              player_contract_id contract);

// Builders: a zeroed command with the kind and its slot. The proposal keeps
// the first min(terms.size(), 16) terms as they are; nothing is validated.
AuthoritativeGameCommand make_propose_player_contract_command(player_id liege, player_id vassal,
                                                              std::span<const PlayerContractTerm> terms,
                                                              player_contract_id supersedes);
AuthoritativeGameCommand make_accept_player_contract_command(player_contract_id contract);
AuthoritativeGameCommand make_reject_player_contract_command(player_contract_id contract);
AuthoritativeGameCommand make_break_player_contract_command(player_contract_id contract);

}  // namespace tamrik
