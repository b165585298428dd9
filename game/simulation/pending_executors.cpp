/*
 * Answers every exchange command as a failure without checking the actor or player and without
 * changing any state. The only work is one lookup of the exchange by the payload's tile and id,
 * whose outcome picks the exchange_result code.
 */
#include "game/simulation/pending_executors.h"

#include "game/protocol/client_protocol.h"
#include "game/world/chunk.h"

namespace tamrik::pending_executor {

AuthoritativeGameCommandResult execute_authoritative_exchange_command(const AuthoritativeGameCommandEntry& entry) {
    const auto [tile, exchange] = exchange_command_target(entry.command);
    AuthoritativeGameCommandResult result =
        authoritative_command_failure(entry, AuthoritativeCommandError::EXCHANGE_ACTION_REJECTED);
    const bool found = get_exchange_from_chunk(tile, exchange) != nullptr;
    result.exchange_result = static_cast<u8>(found ? EXCHANGE_ACTION_RESULT::INTERNAL_FAILURE
                                                   : EXCHANGE_ACTION_RESULT::INVALID_REQUEST);
    return result;
}

}  // namespace tamrik::pending_executor
