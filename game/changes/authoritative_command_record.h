// The authoritative game command record: its kinds, one payload slot per
// kind (each slot in its own place: a record of slots, not an overlay), the
// queue entry, the result an executor hands back and the error it reports.
// The builders, executors and the queue's operations are
// game/simulation/authoritative_commands.h; the queue itself lives in the
// command host's state (game/changes/committed_changes.h).
//
// A command is zero everywhere but its kind and that kind's slot. It owns no
// memory and is copied by value (an item class is a pointer to a constant
// class descriptor).
//
// Plain values: any thread.
#pragma once

#include "engine/math.h"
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

// PLACE_BED, PLACE_WALL, PLACE_EXCHANGE.
struct TileSlot {
    world_tile tile{};
};

// PLACE_WORKSHOP: the type byte as received.
struct PlaceWorkshopSlot {
    world_tile tile{};
    u8 workshop_type = 0;
};

// SOW_WHEAT_AREA, GATHER_BERRY_AREA, REAP_WHEAT_AREA, CREATE_STOCKPILE: two
// corners in any order.
struct AreaSlot {
    world_tile start{};
    world_tile end{};
};

// MINE_ORE_TARGET, CUT_TREE_TARGET.
struct BlockTargetSlot {
    world_tile tile{};
    block_id block{};
};

// HUNT_TARGET.
struct HuntTargetSlot {
    entity_id target{};
};

// ADD_CRAFT_ORDER: the order type byte as received; item null for a class
// byte that names none.
struct AddCraftOrderSlot {
    world_tile workshop_tile{};
    block_id workshop{};
    u8 order_type = 0;
    Type item = nullptr;
    s32 amount = 0;
};

// CANCEL_CRAFT_ORDER.
struct CancelCraftOrderSlot {
    world_tile workshop_tile{};
    block_id workshop{};
    craftorder_id order{};
};

// EXCHANGE_DEPOSIT, EXCHANGE_WITHDRAW: item null for a class byte that
// names none.
struct ExchangeItemSlot {
    world_tile exchange_tile{};
    block_id exchange{};
    Type item = nullptr;
    s64 amount = 0;
};

// EXCHANGE_BID, EXCHANGE_ASK.
struct ExchangeOrderSlot {
    world_tile exchange_tile{};
    block_id exchange{};
    Type item = nullptr;
    s64 price = 0;
    s64 volume = 0;
};

// EXCHANGE_CANCEL_ORDER: a bid or ask order id by the ORDER_TYPE byte.
struct ExchangeCancelOrderSlot {
    world_tile exchange_tile{};
    block_id exchange{};
    u8 order_type = 0;
    u64 order = 0;
};

// SPAWN_ENTITY: the ENTITY_TYPE byte as received.
struct SpawnEntitySlot {
    u8 entity_type = 0;
    world_tile tile{};
};

// SET_PLAYER_TIMETABLE.
struct SetPlayerTimetableSlot {
    PlayerTimetable timetable{};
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
    TileSlot place_bed;
    PlaceWorkshopSlot place_workshop;
    TileSlot place_wall;
    TileSlot place_exchange;
    AreaSlot sow_wheat_area;
    AreaSlot gather_berry_area;
    BlockTargetSlot mine_ore_target;
    AreaSlot reap_wheat_area;
    BlockTargetSlot cut_tree_target;
    HuntTargetSlot hunt_target;
    AreaSlot create_stockpile;
    AddCraftOrderSlot add_craft_order;
    CancelCraftOrderSlot cancel_craft_order;
    ProposePlayerContractSlot propose_player_contract;
    PlayerContractSlot accept_player_contract;
    PlayerContractSlot reject_player_contract;
    PlayerContractSlot break_player_contract;
    ExchangeItemSlot exchange_deposit;
    ExchangeItemSlot exchange_withdraw;
    ExchangeOrderSlot exchange_bid;
    ExchangeOrderSlot exchange_ask;
    ExchangeCancelOrderSlot exchange_cancel_order;
    SpawnEntitySlot spawn_entity;
    SetPlayerTimetableSlot set_player_timetable;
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

}  // namespace tamrik
