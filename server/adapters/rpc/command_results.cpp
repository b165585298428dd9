/*
 * Turns each executed command's result into the sender's answer or a log line.
 * install_rpc_command_results puts consume_authoritative_game_command_result, and the timetable
 * persistence, into the command host port. The consumer picks by command kind: a timetable result
 * goes to the actor's session peer as a result code with the timetable revision, plus a snapshot
 * on success; a refused contract command is logged; an exchange command is answered with the
 * executor's exchange result. Any other kind gets no answer.
 */
#include "server/adapters/rpc/command_results.h"

#include "engine/definitions.h"
#include "game/player.h"
#include "game/world_clock.h"
#include "generated/rpc_events.h"
#include "server/adapters/persistence/timetable_persistence.h"
#include "server/adapters/player_sessions.h"

namespace tamrik {

namespace {

// Success wins over any error value; errors other than the two named ones all read as
// INVALID_TIMETABLE.
PLAYER_TIMETABLE_UPDATE_RESULT timetable_update_code(const AuthoritativeGameCommandResult& result) {
    if (result.ok) return PLAYER_TIMETABLE_UPDATE_RESULT::OK;
    switch (result.error) {
        case AuthoritativeCommandError::MISSING_PLAYER: return PLAYER_TIMETABLE_UPDATE_RESULT::MISSING_PLAYER;
        case AuthoritativeCommandError::PERSISTENCE_FAILED: return PLAYER_TIMETABLE_UPDATE_RESULT::PERSISTENCE_FAILED;
        default: return PLAYER_TIMETABLE_UPDATE_RESULT::INVALID_TIMETABLE;
    }
}

void answer_timetable_command(const AuthoritativeGameCommandEntry& entry,
                              const AuthoritativeGameCommandResult& result) {
    const Player* player = get_player(entry.actor_id);
    ENetPeer* peer = server_player_session_peer(player);
    // An actor without a session peer gets no answer, not even the result code.
    if (peer == nullptr) return;
    send_rpc_player_timetable_update_result(peer, timetable_update_code(result), player->timetable_revision);
    // The snapshot follows the result, is taken at the current game time, and is sent only after
    // success.
    if (result.ok) send_rpc_player_timetable_snapshot(peer, player_timetable_snapshot(player, current_game_seconds()));
}

// The texts match the handlers' queue-time warnings, so a refusal reads alike whether the queue or
// the executor made it.
void log_refused_contract_command(const AuthoritativeGameCommandEntry& entry) {
    const AuthoritativeGameCommand& command = entry.command;
    switch (command.kind) {
        case AuthoritativeGameCommandKind::PROPOSE_PLAYER_CONTRACT: {
            const ProposePlayerContractSlot& slot = command.propose_player_contract;
            log_warning(LOG_TOPIC_NETWORK, "Rejected player contract proposal actor=% liege=% vassal=% supersedes=%",
                        entry.actor_id, slot.liege, slot.vassal, slot.supersedes);
            break;
        }
        case AuthoritativeGameCommandKind::ACCEPT_PLAYER_CONTRACT:
            log_warning(LOG_TOPIC_NETWORK, "Rejected player contract accept actor=% contract=%", entry.actor_id,
                        command.accept_player_contract.contract);
            break;
        case AuthoritativeGameCommandKind::REJECT_PLAYER_CONTRACT:
            log_warning(LOG_TOPIC_NETWORK, "Rejected player contract rejection actor=% contract=%", entry.actor_id,
                        command.reject_player_contract.contract);
            break;
        case AuthoritativeGameCommandKind::BREAK_PLAYER_CONTRACT:
            log_warning(LOG_TOPIC_NETWORK, "Rejected player contract break actor=% contract=%", entry.actor_id,
                        command.break_player_contract.contract);
            break;
        default: break;
    }
}

}  // namespace

void consume_authoritative_game_command_result(const AuthoritativeGameCommandEntry& entry,
                                               const AuthoritativeGameCommandResult& result) {
    // The kind is narrowed to one byte for the two family tests; the timetable test comes first.
    const u8 kind = static_cast<u8>(entry.command.kind);
    if (entry.command.kind == AuthoritativeGameCommandKind::SET_PLAYER_TIMETABLE) {
        answer_timetable_command(entry, result);
    } else if (is_player_contract_command(kind)) {
        if (!result.ok) log_refused_contract_command(entry);
    } else if (is_exchange_command(kind)) {
        // The tile and exchange id come back out of the stored command, not from the request.
        const auto [tile, exchange] = exchange_command_target(entry.command);
        send_exchange_action_result(get_player(entry.actor_id), tile, exchange,
                                    static_cast<EXCHANGE_ACTION_RESULT>(result.exchange_result));
    }
}

void send_exchange_action_result(const Player* player, world_tile exchange_tile, block_id exchange,
                                 EXCHANGE_ACTION_RESULT result) {
    // No session peer means the answer is dropped.
    ENetPeer* peer = server_player_session_peer(player);
    if (peer == nullptr) return;
    send_rpc_exchange_action_result(peer, exchange_tile, exchange, result);
}

void install_rpc_command_results() {
    AuthoritativeCommandHostPort& port = authoritative_command_host_port();
    port.consume_result = consume_authoritative_game_command_result;
    port.persist_player_timetable = player_timetable_persist_authoritative;
}

}  // namespace tamrik
