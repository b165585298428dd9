// What a player hears about its queued commands: the consumer the command
// drain hands every result to, and the exchange-action answer addressed to a
// player.
//
// Only the timetable command (its update result, and on success a fresh
// timetable snapshot), the exchange commands (the exchange's verdict,
// success or not) and refused contract commands (one warning line, no
// event) are answered; every other command shows only through replication.
//
// Threads: main thread only (the command phase).
#pragma once

#include "game/protocol/client_protocol.h"
#include "game/simulation/authoritative_commands.h"

namespace tamrik {

void consume_authoritative_game_command_result(const AuthoritativeGameCommandEntry& entry,
                                               const AuthoritativeGameCommandResult& result);

// EXCHANGE_ACTION_RESULT to the player's session peer; nothing (and nothing
// kept for later) for a null player or one without a session.
void send_exchange_action_result(const Player* player, world_tile exchange_tile, block_id exchange,
                                 EXCHANGE_ACTION_RESULT result);

// Start-up: installs the consumer and the timetable row write into the
// command host's port.
void install_rpc_command_results();

}  // namespace tamrik
