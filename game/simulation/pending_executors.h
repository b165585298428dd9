// Executors whose subsystems are not built yet, under the names the real
// executors take: every craft-order command answers INVALID_COMMAND having changed nothing; an exchange
// command answers as the exchange would for a missing exchange
// (EXCHANGE_ACTION_REJECTED, INVALID_REQUEST) and, for an exchange that
// exists, INTERNAL_FAILURE until the market runtime executes it. The real
// executors replace these one by one (and delete them here).
//
// Threads: main thread only (the command phase).
#pragma once

#include "game/simulation/authoritative_commands.h"

namespace tamrik::pending_executor {

AuthoritativeGameCommandResult execute_authoritative_add_craft_order(const AuthoritativeGameCommandEntry& entry);
AuthoritativeGameCommandResult execute_authoritative_cancel_craft_order(const AuthoritativeGameCommandEntry& entry);
AuthoritativeGameCommandResult execute_authoritative_exchange_command(const AuthoritativeGameCommandEntry& entry);

}  // namespace tamrik::pending_executor
