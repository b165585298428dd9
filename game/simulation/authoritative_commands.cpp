/*
 * Builds, queues and runs the authoritative game commands. Each builder starts from a
 * value-initialized command, sets the kind and fills only that kind's slot. The queue lives in the
 * host state: enqueue appends, and drain runs each entry through the kind dispatcher, which hands
 * most kinds to per-feature executors and handles the timetable kind here. The host port is one
 * shared instance holding two function pointers that layers above install. A null persist pointer
 * makes every timetable command fail, and a null consumer drops the results.
 */
#include "game/simulation/authoritative_commands.h"

#include <algorithm>

#include "engine/assert.h"
#include "game/changes/committed_change_recorders.h"
#include "game/changes/committed_changes.h"
#include "game/entity/timetable_reconciliation.h"
#include "game/player.h"
#include "game/simulation/construction_commands.h"
#include "game/simulation/craft_order_commands.h"
#include "game/simulation/exchange_commands.h"
#include "game/simulation/work_commands.h"
#include "game/simulation/player_contract_commands.h"
#include "game/world_clock.h"

namespace tamrik {

namespace {

// Gives the enum's one-byte value. Results store this value, and the range checks compare against
// it, so those checks depend on how the enumerators are numbered.
constexpr u8 kind_value(AuthoritativeGameCommandKind kind) { return static_cast<u8>(kind); }

// The pointer to member picks which PlayerContractSlot of the command receives the contract id.
// The accept, reject and break builders share this helper and differ only in their kind and
// member. Every other field stays zero.
AuthoritativeGameCommand contract_id_command(AuthoritativeGameCommandKind kind, PlayerContractSlot AuthoritativeGameCommand::*slot,
                                             player_contract_id contract) {
    AuthoritativeGameCommand command{};
    command.kind = kind;
    (command.*slot).contract = contract;
    return command;
}

// Gives a zeroed command with only the kind set; each builder below then overwrites its own slot
// and nothing else.
AuthoritativeGameCommand command_of(AuthoritativeGameCommandKind kind) {
    AuthoritativeGameCommand command{};
    command.kind = kind;
    return command;
}

// Kind 24, run inline: the first failing step decides the error; a failed
// save keeps the new timetable (its row is retried by the persistence port).
AuthoritativeGameCommandResult execute_set_player_timetable(const AuthoritativeGameCommandEntry& entry) {
    // An actor id of 0 is refused before the player lookup. Actor, player and timetable checks all
    // come before any write, so these three failures leave the player unchanged.
    if (entry.actor_id.value == 0) return authoritative_command_failure(entry, AuthoritativeCommandError::INVALID_ACTOR);
    Player* player = get_player(entry.actor_id);
    if (player == nullptr) return authoritative_command_failure(entry, AuthoritativeCommandError::MISSING_PLAYER);
    const PlayerTimetable& timetable = entry.command.set_player_timetable.timetable;
    if (!player_timetable_valid(&timetable)) {
        return authoritative_command_failure(entry, AuthoritativeCommandError::INVALID_TIMETABLE);
    }
    // From here the player is mutated. Later failures, such as a failed save, do not roll back
    // these writes.
    player->timetable = timetable;
    // Every accepted timetable bumps the revision. If the increment wraps to 0, the revision is
    // set to 1, so a revision written here is never 0.
    player->timetable_revision += 1;
    if (player->timetable_revision == 0) player->timetable_revision = 1;
    // Publication is checked only through the assert. The steps that follow run whatever it
    // returned.
    const bool recorded = record_player_timetable_committed_change(player);
    tamrik_assert(recorded, "player timetable publication failed player=%", player->id);
    (void)reconcile_player_timetable(player, current_game_seconds());
    // The port is read on every call, so a persist function installed after start-up is used from
    // the next command on. A null pointer and a false return both give PERSISTENCE_FAILED.
    const auto persist = authoritative_command_host_port().persist_player_timetable;
    if (persist == nullptr || !persist(player)) {
        return authoritative_command_failure(entry, AuthoritativeCommandError::PERSISTENCE_FAILED);
    }
    // On success, object_id carries the player id and created_count is 1. The error keeps its
    // default value.
    AuthoritativeGameCommandResult result{};
    result.ok = true;
    result.kind = kind_value(entry.command.kind);
    result.actor_id = entry.actor_id;
    result.object_id = player->id.value;
    result.created_count = 1;
    return result;
}

}  // namespace

// The result is value-initialized, so ok is false and object_id and created_count are 0. Only the
// kind, actor and given error are copied in.
AuthoritativeGameCommandResult authoritative_command_failure(const AuthoritativeGameCommandEntry& entry,
                                                             AuthoritativeCommandError error) {
    AuthoritativeGameCommandResult result{};
    result.kind = kind_value(entry.command.kind);
    result.actor_id = entry.actor_id;
    result.error = error;
    return result;
}

// A closed range test on the kind byte. It holds only while the four contract kinds stay
// contiguous from PROPOSE to BREAK in the enum.
bool is_player_contract_command(u8 kind) {
    return kind >= kind_value(AuthoritativeGameCommandKind::PROPOSE_PLAYER_CONTRACT) &&
           kind <= kind_value(AuthoritativeGameCommandKind::BREAK_PLAYER_CONTRACT);
}

// The contract id is reported even when ok is false, so a consumer can tell which contract a
// failure refers to. The error is always INVALID_PLAYER_CONTRACT on failure, whatever the cause
// was.
AuthoritativeGameCommandResult player_contract_command_result(const AuthoritativeGameCommandEntry& entry, bool ok,
                                                              player_contract_id contract) {
    AuthoritativeGameCommandResult result{};
    result.ok = ok;
    result.kind = kind_value(entry.command.kind);
    result.actor_id = entry.actor_id;
    result.object_id = contract.value;
    result.created_count = ok ? 1 : 0;
    result.error = ok ? AuthoritativeCommandError::NONE : AuthoritativeCommandError::INVALID_PLAYER_CONTRACT;
    return result;
}

// The terms are clipped to PLAYER_CONTRACT_MAX_TERMS. For example, 20 terms with a maximum of 16
// give a term_count of 16, and only the first 16 are copied. With 3 terms the count is 3, and the
// term entries after those 3 stay zero from the initialization.
AuthoritativeGameCommand make_propose_player_contract_command(player_id liege, player_id vassal,
                                                              std::span<const PlayerContractTerm> terms,
                                                              player_contract_id supersedes) {
    AuthoritativeGameCommand command{};
    command.kind = AuthoritativeGameCommandKind::PROPOSE_PLAYER_CONTRACT;
    ProposePlayerContractSlot& slot = command.propose_player_contract;
    slot.liege = liege;
    slot.vassal = vassal;
    slot.supersedes = supersedes;
    // Both operands are converted to s64, so the unsigned span size and the constant compare in
    // one signed type.
    slot.term_count = std::min<s64>(static_cast<s64>(terms.size()), PLAYER_CONTRACT_MAX_TERMS);
    std::copy_n(terms.begin(), slot.term_count, slot.terms);
    return command;
}

AuthoritativeGameCommand make_accept_player_contract_command(player_contract_id contract) {
    return contract_id_command(AuthoritativeGameCommandKind::ACCEPT_PLAYER_CONTRACT,
                               &AuthoritativeGameCommand::accept_player_contract, contract);
}

AuthoritativeGameCommand make_reject_player_contract_command(player_contract_id contract) {
    return contract_id_command(AuthoritativeGameCommandKind::REJECT_PLAYER_CONTRACT,
                               &AuthoritativeGameCommand::reject_player_contract, contract);
}

AuthoritativeGameCommand make_break_player_contract_command(player_contract_id contract) {
    return contract_id_command(AuthoritativeGameCommandKind::BREAK_PLAYER_CONTRACT,
                               &AuthoritativeGameCommand::break_player_contract, contract);
}

// Each placement builder stores the tile unchecked. Any validation is left to the matching
// executor.
AuthoritativeGameCommand make_spawn_bed_command(world_tile tile) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::PLACE_BED);
    command.place_bed.tile = tile;
    return command;
}

AuthoritativeGameCommand make_spawn_workshop_command(world_tile tile, u8 workshop_type) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::PLACE_WORKSHOP);
    command.place_workshop.tile = tile;
    command.place_workshop.workshop_type = workshop_type;
    return command;
}

AuthoritativeGameCommand make_spawn_wall_command(world_tile tile) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::PLACE_WALL);
    command.place_wall.tile = tile;
    return command;
}

AuthoritativeGameCommand make_spawn_exchange_command(world_tile tile) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::PLACE_EXCHANGE);
    command.place_exchange.tile = tile;
    return command;
}

// Each area builder stores start and end as given. Nothing here orders, clamps or compares the two
// corners.
AuthoritativeGameCommand make_spawn_wheats_command(world_tile start, world_tile end) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::SOW_WHEAT_AREA);
    command.sow_wheat_area = AreaSlot{start, end};
    return command;
}

AuthoritativeGameCommand make_gather_command(world_tile start, world_tile end) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::GATHER_BERRY_AREA);
    command.gather_berry_area = AreaSlot{start, end};
    return command;
}

// Each target builder pairs a tile with the block id expected there. Nothing here checks that they
// agree.
AuthoritativeGameCommand make_select_ore_command(world_tile tile, block_id ore) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::MINE_ORE_TARGET);
    command.mine_ore_target = BlockTargetSlot{tile, ore};
    return command;
}

AuthoritativeGameCommand make_reap_wheats_command(world_tile start, world_tile end) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::REAP_WHEAT_AREA);
    command.reap_wheat_area = AreaSlot{start, end};
    return command;
}

AuthoritativeGameCommand make_select_tree_command(world_tile tile, block_id tree) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::CUT_TREE_TARGET);
    command.cut_tree_target = BlockTargetSlot{tile, tree};
    return command;
}

AuthoritativeGameCommand make_select_hunt_target_command(entity_id target) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::HUNT_TARGET);
    command.hunt_target.target = target;
    return command;
}

AuthoritativeGameCommand make_spawn_stockpile_command(world_tile start, world_tile end) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::CREATE_STOCKPILE);
    command.create_stockpile = AreaSlot{start, end};
    return command;
}

// The amount is stored as an s32 without any range check, and zero or negative values pass through
// unchanged.
AuthoritativeGameCommand make_craft_order_command(world_tile workshop_tile, block_id workshop, u8 order_type,
                                                  Type item, s32 amount) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::ADD_CRAFT_ORDER);
    command.add_craft_order = AddCraftOrderSlot{workshop_tile, workshop, order_type, item, amount};
    return command;
}

AuthoritativeGameCommand make_remove_craft_order_command(world_tile workshop_tile, block_id workshop,
                                                         craftorder_id order) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::CANCEL_CRAFT_ORDER);
    command.cancel_craft_order = CancelCraftOrderSlot{workshop_tile, workshop, order};
    return command;
}

// The exchange builders all carry the exchange's tile and block id. This is what lets
// exchange_command_target read the target without knowing the order details.
AuthoritativeGameCommand make_exchange_deposit_command(world_tile exchange_tile, block_id exchange, Type item,
                                                       s64 amount) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::EXCHANGE_DEPOSIT);
    command.exchange_deposit = ExchangeItemSlot{exchange_tile, exchange, item, amount};
    return command;
}

AuthoritativeGameCommand make_exchange_withdraw_command(world_tile exchange_tile, block_id exchange, Type item,
                                                        s64 amount) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::EXCHANGE_WITHDRAW);
    command.exchange_withdraw = ExchangeItemSlot{exchange_tile, exchange, item, amount};
    return command;
}

AuthoritativeGameCommand make_bid_order_command(world_tile exchange_tile, block_id exchange, Type item, s64 price,
                                                s64 volume) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::EXCHANGE_BID);
    command.exchange_bid = ExchangeOrderSlot{exchange_tile, exchange, item, price, volume};
    return command;
}

AuthoritativeGameCommand make_ask_order_command(world_tile exchange_tile, block_id exchange, Type item, s64 price,
                                                s64 volume) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::EXCHANGE_ASK);
    command.exchange_ask = ExchangeOrderSlot{exchange_tile, exchange, item, price, volume};
    return command;
}

// The order id is a raw u64. The order type tells the executor which side of the book to search;
// nothing here checks either value.
AuthoritativeGameCommand make_cancel_order_command(world_tile exchange_tile, block_id exchange, u8 order_type,
                                                   u64 order) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::EXCHANGE_CANCEL_ORDER);
    command.exchange_cancel_order = ExchangeCancelOrderSlot{exchange_tile, exchange, order_type, order};
    return command;
}

AuthoritativeGameCommand make_spawn_entity_command(u8 entity_type, world_tile tile) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::SPAWN_ENTITY);
    command.spawn_entity = SpawnEntitySlot{entity_type, tile};
    return command;
}

AuthoritativeGameCommand make_set_player_timetable_command(const PlayerTimetable& timetable) {
    AuthoritativeGameCommand command = command_of(AuthoritativeGameCommandKind::SET_PLAYER_TIMETABLE);
    command.set_player_timetable.timetable = timetable;
    return command;
}

// Like the contract check, this relies on the five exchange kinds staying contiguous from DEPOSIT
// to CANCEL_ORDER.
bool is_exchange_command(u8 kind) {
    return kind >= kind_value(AuthoritativeGameCommandKind::EXCHANGE_DEPOSIT) &&
           kind <= kind_value(AuthoritativeGameCommandKind::EXCHANGE_CANCEL_ORDER);
}

// Each case reads the slot that belongs to its kind, so it never reads another kind's payload. Any
// non-exchange kind gets a zero tile and a zero block id.
std::pair<world_tile, block_id> exchange_command_target(const AuthoritativeGameCommand& command) {
    switch (command.kind) {
        case AuthoritativeGameCommandKind::EXCHANGE_DEPOSIT:
            return {command.exchange_deposit.exchange_tile, command.exchange_deposit.exchange};
        case AuthoritativeGameCommandKind::EXCHANGE_WITHDRAW:
            return {command.exchange_withdraw.exchange_tile, command.exchange_withdraw.exchange};
        case AuthoritativeGameCommandKind::EXCHANGE_BID:
            return {command.exchange_bid.exchange_tile, command.exchange_bid.exchange};
        case AuthoritativeGameCommandKind::EXCHANGE_ASK:
            return {command.exchange_ask.exchange_tile, command.exchange_ask.exchange};
        case AuthoritativeGameCommandKind::EXCHANGE_CANCEL_ORDER:
            return {command.exchange_cancel_order.exchange_tile, command.exchange_cancel_order.exchange};
        default: return {world_tile{}, block_id{}};
    }
}

// ---- the queue and execution ----

AuthoritativeCommandHostPort& authoritative_command_host_port() {
    // Constructed on first use with both pointers null. Callers install their functions by
    // assigning through the returned reference, and every later reader sees the same instance.
    static AuthoritativeCommandHostPort port;
    return port;
}

// Only kind NONE is refused. Storage is ensured before the push, so enqueueing works before
// anything else has touched the host state. The actor is stored with a copy of the command.
bool enqueue_authoritative_game_command(player_id actor, const AuthoritativeGameCommand& command) {
    if (command.kind == AuthoritativeGameCommandKind::NONE) return false;
    ensure_authoritative_host_storage();
    authoritative_host_state().commands.push_back(AuthoritativeGameCommandEntry{actor, command});
    return true;
}

AuthoritativeGameCommandResult execute_authoritative_game_command(const AuthoritativeGameCommandEntry& entry) {
    using Kind = AuthoritativeGameCommandKind;
    // The byte is computed once, for the range checks that follow the switch.
    const u8 kind = kind_value(entry.command.kind);
    // The kinds listed here go straight to their executors. Contract, exchange and spawn kinds
    // fall through to the checks below.
    switch (entry.command.kind) {
        case Kind::SET_PLAYER_TIMETABLE: return execute_set_player_timetable(entry);
        case Kind::PLACE_BED: return execute_authoritative_place_bed(entry);
        case Kind::PLACE_WORKSHOP: return execute_authoritative_place_workshop(entry);
        case Kind::PLACE_WALL: return execute_authoritative_place_wall(entry);
        case Kind::PLACE_EXCHANGE: return execute_authoritative_place_exchange(entry);
        case Kind::SOW_WHEAT_AREA: return execute_authoritative_sow_wheat_area(entry);
        case Kind::GATHER_BERRY_AREA: return execute_authoritative_gather_berry_area(entry);
        case Kind::MINE_ORE_TARGET: return execute_authoritative_mine_ore_target(entry);
        case Kind::REAP_WHEAT_AREA: return execute_authoritative_reap_wheat_area(entry);
        case Kind::CUT_TREE_TARGET: return execute_authoritative_cut_tree_target(entry);
        case Kind::HUNT_TARGET: return execute_authoritative_hunt_target(entry);
        case Kind::CREATE_STOCKPILE: return execute_authoritative_create_stockpile(entry);
        case Kind::ADD_CRAFT_ORDER: return execute_authoritative_add_craft_order(entry);
        case Kind::CANCEL_CRAFT_ORDER: return execute_authoritative_cancel_craft_order(entry);
        default: break;
    }
    // The order of checks is contract range, then exchange range, then spawn. Anything left,
    // including NONE passed in directly, fails with INVALID_COMMAND.
    if (is_player_contract_command(kind)) return execute_authoritative_player_contract_command(entry);
    if (is_exchange_command(kind)) return execute_authoritative_exchange_command(entry);
    if (entry.command.kind == Kind::SPAWN_ENTITY) return execute_authoritative_spawn_entity(entry);
    return authoritative_command_failure(entry, AuthoritativeCommandError::INVALID_COMMAND);
}

// For example, if two commands are queued and the consumer queues one more while handling the
// first, all three run in this call and 3 is returned.
s64 drain_authoritative_game_commands() {
    ensure_authoritative_host_storage();
    AuthoritativeHostState& state = authoritative_host_state();
    s64 ran = 0;
    // By index and by copy: a command's consumer may queue more, which
    // moves the queue's storage.
    for (std::size_t i = 0; i < state.commands.size(); ++i) {
        const AuthoritativeGameCommandEntry entry = state.commands[i];
        // last_result is overwritten each time, so after the drain it holds the final command's
        // result. With an empty queue it keeps its earlier value.
        state.last_result = execute_authoritative_game_command(entry);
        ran += 1;
        // The consumer is optional and is looked up again for each command. It runs before the
        // next command executes.
        if (const auto consume = authoritative_command_host_port().consume_result) consume(entry, state.last_result);
    }
    // The queue is cleared only after the loop. This drops entries that have already run,
    // including those appended during this drain.
    state.commands.clear();
    return ran;
}

}  // namespace tamrik
