/*
 * Checks that the actor is nonzero and a known player, then routes the four contract kinds to the
 * contract operations. Each operation's boolean answer, or contract pointer, becomes the result's
 * ok flag, and the contract id becomes its object.
 */
#include "game/simulation/player_contract_commands.h"

#include <algorithm>
#include <span>

#include "game/economy/player_contracts.h"
#include "game/player.h"

namespace tamrik {

AuthoritativeGameCommandResult execute_authoritative_player_contract_command(
    const AuthoritativeGameCommandEntry& entry) {
    const player_id actor = entry.actor_id;
    if (actor.value == 0 || get_player(actor) == nullptr) {
        return player_contract_command_result(entry, false, player_contract_id{});
    }
    const AuthoritativeGameCommand& command = entry.command;
    switch (command.kind) {
        case AuthoritativeGameCommandKind::PROPOSE_PLAYER_CONTRACT: {
            const ProposePlayerContractSlot& slot = command.propose_player_contract;
            // The clamp bounds the span length. Example: a term_count of -3 gives an empty span,
            // 40 gives PLAYER_CONTRACT_MAX_TERMS entries, and 5 passes 5.
            const s64 count = std::clamp<s64>(slot.term_count, 0, PLAYER_CONTRACT_MAX_TERMS);
            // The terms are read in place: the entry outlives the call.
            const std::span<const PlayerContractTerm> terms(slot.terms, static_cast<std::size_t>(count));
            const PlayerContract* contract =
                authoritative_propose_player_contract(actor, slot.liege, slot.vassal, terms, slot.supersedes);
            // A null contract is the refusal; the object id is then the empty contract id.
            return player_contract_command_result(entry, contract != nullptr,
                                                  contract != nullptr ? contract->id : player_contract_id{});
        }
        case AuthoritativeGameCommandKind::ACCEPT_PLAYER_CONTRACT: {
            const player_contract_id id = command.accept_player_contract.contract;
            // For accept, reject and break the command's own contract id is echoed as the object
            // even when the operation refuses.
            return player_contract_command_result(entry, authoritative_accept_player_contract(actor, id), id);
        }
        case AuthoritativeGameCommandKind::REJECT_PLAYER_CONTRACT: {
            const player_contract_id id = command.reject_player_contract.contract;
            return player_contract_command_result(entry, authoritative_reject_player_contract(actor, id), id);
        }
        case AuthoritativeGameCommandKind::BREAK_PLAYER_CONTRACT: {
            const player_contract_id id = command.break_player_contract.contract;
            return player_contract_command_result(entry, authoritative_break_player_contract(actor, id), id);
        }
        default: return player_contract_command_result(entry, false, player_contract_id{});
    }
}

}  // namespace tamrik
