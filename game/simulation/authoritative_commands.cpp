#include "game/simulation/authoritative_commands.h"

#include <algorithm>

namespace tamrik {

namespace {

constexpr u8 kind_value(AuthoritativeGameCommandKind kind) { return static_cast<u8>(kind); }

AuthoritativeGameCommand contract_id_command(AuthoritativeGameCommandKind kind, PlayerContractSlot AuthoritativeGameCommand::*slot,
                                             player_contract_id contract) {
    AuthoritativeGameCommand command{};
    command.kind = kind;
    (command.*slot).contract = contract;
    return command;
}

}  // namespace

AuthoritativeGameCommandResult authoritative_command_failure(const AuthoritativeGameCommandEntry& entry,
                                                             AuthoritativeCommandError error) {
    AuthoritativeGameCommandResult result{};
    result.kind = kind_value(entry.command.kind);
    result.actor_id = entry.actor_id;
    result.error = error;
    return result;
}

bool is_player_contract_command(u8 kind) {
    return kind >= kind_value(AuthoritativeGameCommandKind::PROPOSE_PLAYER_CONTRACT) &&
           kind <= kind_value(AuthoritativeGameCommandKind::BREAK_PLAYER_CONTRACT);
}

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

AuthoritativeGameCommand make_propose_player_contract_command(player_id liege, player_id vassal,
                                                              std::span<const PlayerContractTerm> terms,
                                                              player_contract_id supersedes) {
    AuthoritativeGameCommand command{};
    command.kind = AuthoritativeGameCommandKind::PROPOSE_PLAYER_CONTRACT;
    ProposePlayerContractSlot& slot = command.propose_player_contract;
    slot.liege = liege;
    slot.vassal = vassal;
    slot.supersedes = supersedes;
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

}  // namespace tamrik
