// The executor of the four contract commands (kinds 14 to 17): it unpacks
// the command, calls the contract operation (game/economy/player_contracts.h,
// which holds every rule, changes the table and journals the change) and
// turns the answer into the command result. Every refusal is
// INVALID_PLAYER_CONTRACT; nothing is undone here because a refused
// operation changed nothing.
//
// Threads: main thread only (the command phase).
#pragma once

#include "game/simulation/authoritative_commands.h"

namespace tamrik {

// object_id: 0 for an actor that is 0 or no player, for a refused proposal
// and for a kind other than 14 to 17; the new contract's id for a proposal
// that succeeded; the command's contract id for an accept, reject or break,
// whatever the answer. A proposal passes its term count clamped to 0..16.
AuthoritativeGameCommandResult execute_authoritative_player_contract_command(
    const AuthoritativeGameCommandEntry& entry);

}  // namespace tamrik
