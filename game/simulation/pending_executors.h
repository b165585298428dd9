// The exchange executor, until the market runtime executes exchange
// commands: a command answers as the exchange would for a missing exchange
// (EXCHANGE_ACTION_REJECTED, INVALID_REQUEST) and, for an exchange that
// exists, INTERNAL_FAILURE. The real executor replaces it (and deletes this
// file).
//
// Threads: main thread only (the command phase).
#pragma once

#include "game/simulation/authoritative_commands.h"

namespace tamrik::pending_executor {

AuthoritativeGameCommandResult execute_authoritative_exchange_command(const AuthoritativeGameCommandEntry& entry);

}  // namespace tamrik::pending_executor
