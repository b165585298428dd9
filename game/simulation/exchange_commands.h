// The exchange commands (deposit, withdraw, bid, ask, cancel an order), the
// tasks the exchange requests make through the command host, and the
// starting bundle every player receives once.
//
// Threads: main thread only (the command phase; the bundle also in the
// integrate phase), while no group steps.
#pragma once

#include "game/item/item_spawning.h"
#include "game/simulation/authoritative_commands.h"

namespace tamrik {

// Gold and Axe count of the bundle.
inline constexpr s64 STARTING_BUNDLE_GOLD = 1000;
inline constexpr s64 STARTING_BUNDLE_AXES = 1;

// ok for OK and TASK_CREATED (created_count 1, error NONE), else error
// EXCHANGE_ACTION_REJECTED; object_id is the exchange, exchange_result the
// action, either way.
AuthoritativeGameCommandResult exchange_command_result(const AuthoritativeGameCommandEntry& entry,
                                                       block_id exchange, EXCHANGE_ACTION_RESULT action);
// Kinds 18 to 22: INVALID_REQUEST for actor 0, a missing player or no live
// exchange at the payload's tile and id; otherwise the exchange's answer.
AuthoritativeGameCommandResult execute_authoritative_exchange_command(const AuthoritativeGameCommandEntry& entry);

// Fills exchange_task_services() with the task host's deposit and withdraw
// makers, their removal and the idle-elf notification.
void install_exchange_task_services();

// How the bundle spawns its items (spawn_gold and spawn_axe unless a test
// puts a refusing one here).
struct StartingBundleSpawners {
    ItemSpawnResult (*gold)(player_id owner, world_tile tile, s64 count) = &spawn_gold;
    ItemSpawnResult (*axe)(player_id owner, world_tile tile) = &spawn_axe;
};
StartingBundleSpawners& starting_bundle_spawners();

// 1000 Gold and one Axe of the player on the tile, once per player: true
// when given now or before, false (nothing left behind) when the player is
// unknown or a spawn failed.
bool issue_authoritative_starting_bundle(player_id player, world_tile tile);

}  // namespace tamrik
