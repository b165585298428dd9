// The authoritative game command: the one record through which every change
// a player asks of the world passes, its kinds, the result an executor hands
// back and the error it reports, and the builders and result helpers the
// executors share.
//
// The record (game/changes/authoritative_command_record.h) is a zero-filled
// command with a one-byte kind and one payload slot per kind; a builder sets
// the kind and fills only that kind's slot.
//
// Plain values and pure functions: any thread. Executing a command is main
// thread only (see each executor).
#pragma once

#include <span>
#include <utility>

#include "engine/types.h"
#include "game/changes/authoritative_command_record.h"
#include "game/object/object.h"
#include "game/protocol/player_contract.h"

namespace tamrik {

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
AuthoritativeGameCommand make_spawn_bed_command(world_tile tile);
AuthoritativeGameCommand make_spawn_workshop_command(world_tile tile, u8 workshop_type);
AuthoritativeGameCommand make_spawn_wall_command(world_tile tile);
AuthoritativeGameCommand make_spawn_exchange_command(world_tile tile);
AuthoritativeGameCommand make_spawn_wheats_command(world_tile start, world_tile end);
AuthoritativeGameCommand make_gather_command(world_tile start, world_tile end);
AuthoritativeGameCommand make_select_ore_command(world_tile tile, block_id ore);
AuthoritativeGameCommand make_reap_wheats_command(world_tile start, world_tile end);
AuthoritativeGameCommand make_select_tree_command(world_tile tile, block_id tree);
AuthoritativeGameCommand make_select_hunt_target_command(entity_id target);
AuthoritativeGameCommand make_spawn_stockpile_command(world_tile start, world_tile end);
AuthoritativeGameCommand make_craft_order_command(world_tile workshop_tile, block_id workshop, u8 order_type,
                                                  Type item, s32 amount);
AuthoritativeGameCommand make_remove_craft_order_command(world_tile workshop_tile, block_id workshop,
                                                         craftorder_id order);
AuthoritativeGameCommand make_exchange_deposit_command(world_tile exchange_tile, block_id exchange, Type item,
                                                       s64 amount);
AuthoritativeGameCommand make_exchange_withdraw_command(world_tile exchange_tile, block_id exchange, Type item,
                                                        s64 amount);
AuthoritativeGameCommand make_bid_order_command(world_tile exchange_tile, block_id exchange, Type item, s64 price,
                                                s64 volume);
AuthoritativeGameCommand make_ask_order_command(world_tile exchange_tile, block_id exchange, Type item, s64 price,
                                                s64 volume);
AuthoritativeGameCommand make_cancel_order_command(world_tile exchange_tile, block_id exchange, u8 order_type,
                                                   u64 order);
AuthoritativeGameCommand make_spawn_entity_command(u8 entity_type, world_tile tile);
AuthoritativeGameCommand make_set_player_timetable_command(const PlayerTimetable& timetable);

// Kinds 18 to 22.
bool is_exchange_command(u8 kind);
// The exchange tile and block id of kinds 18 to 22; ((0, 0), 0) otherwise.
std::pair<world_tile, block_id> exchange_command_target(const AuthoritativeGameCommand& command);

// ---- the queue and execution (main thread, command phase) ----

// What the host needs from layers above it, installed at start-up: the
// timetable row write (null: the write counts as failed) and the consumer of
// each drained command's result (null: results go nowhere).
struct AuthoritativeCommandHostPort {
    bool (*persist_player_timetable)(Player* player) = nullptr;
    void (*consume_result)(const AuthoritativeGameCommandEntry& entry,
                           const AuthoritativeGameCommandResult& result) = nullptr;
};
AuthoritativeCommandHostPort& authoritative_command_host_port();

// False, queueing nothing, for kind 0; otherwise appends a copy to the host
// state's queue. Nothing else is checked.
bool enqueue_authoritative_game_command(player_id actor, const AuthoritativeGameCommand& command);
// Runs one command: kind 24 inline, the others through their executors;
// kind 0 and kinds above 24 fail with INVALID_COMMAND.
AuthoritativeGameCommandResult execute_authoritative_game_command(const AuthoritativeGameCommandEntry& entry);
// Executes every queued command in arrival order (commands queued meanwhile
// run too), stores each result as the host state's last result and hands it
// to the port's consumer before the next command runs; empties the queue.
// Returns the number of commands run.
s64 drain_authoritative_game_commands();

}  // namespace tamrik
