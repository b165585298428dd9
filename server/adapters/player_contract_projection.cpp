/*
 * Sends players their contracts. At login the whole contract table is scanned for contracts naming
 * the player as a party, and the result is trimmed by status rank when it exceeds the snapshot
 * limit. A changed contract is sent as an upsert to each party's session peer, looked up in the
 * session table. Nothing is stored here between calls.
 */
#include "server/adapters/player_contract_projection.h"

#include <array>

#include "engine/definitions.h"
#include "game/economy/player_contracts.h"
#include "game/player.h"
#include "generated/rpc_events.h"
#include "server/adapters/player_sessions.h"

namespace tamrik {

namespace {

// The order in which contracts claim room in an overfull snapshot.
enum class Snapshot_Rank : u8 { ACTIVE, PENDING, OTHER };
// The order of the selection passes: every ACTIVE contract claims room before any PENDING one, and
// every PENDING one before the rest.
constexpr std::array<Snapshot_Rank, 3> SNAPSHOT_RANKS = {Snapshot_Rank::ACTIVE, Snapshot_Rank::PENDING,
                                                         Snapshot_Rank::OTHER};

// Any status other than ACTIVE or PENDING ranks as OTHER.
Snapshot_Rank snapshot_rank(const PlayerContract& contract) {
    switch (contract.status) {
        case CONTRACT_STATUS::ACTIVE: return Snapshot_Rank::ACTIVE;
        case CONTRACT_STATUS::PENDING: return Snapshot_Rank::PENDING;
        default: return Snapshot_Rank::OTHER;
    }
}

}  // namespace

void collect_login_player_contracts(player_id player, std::vector<PlayerContract>* out) {
    out->clear();
    // Player 0 gets an empty list.
    if (player == player_id{}) return;
    // Holds pointers into the table until the limit is known; only the contracts that are sent get
    // copied.
    std::vector<const PlayerContract*> party;
    for_each_player_contract([&](const PlayerContract& contract) {
        if (player_contract_has_party(player, contract)) party.push_back(&contract);
    });
    const size_t limit = static_cast<size_t>(PLAYER_CONTRACT_SNAPSHOT_MAX_CONTRACTS);
    if (party.size() <= limit) {
        out->reserve(party.size());
        for (const PlayerContract* contract : party) out->push_back(*contract);
        return;
    }
    // One pass per rank, each scanning from the table's end so that later contracts win. Example:
    // with a limit of 2 and party [P1, A1, P2, A2], the ACTIVE pass picks A2 and then A1, leaving
    // no room. The output is A1, A2.
    std::vector<bool> chosen(party.size(), false);
    size_t room = limit;
    for (const Snapshot_Rank rank : SNAPSHOT_RANKS) {
        for (size_t i = party.size(); i > 0 && room > 0; --i) {
            if (snapshot_rank(*party[i - 1]) != rank) continue;
            chosen[i - 1] = true;
            room -= 1;
        }
    }
    out->reserve(limit);
    // Emits in table order, whatever order the passes chose in.
    for (size_t i = 0; i < party.size(); ++i) {
        if (chosen[i]) out->push_back(*party[i]);
    }
    // Logged only when the snapshot was trimmed.
    log_warning(LOG_TOPIC_NETWORK, "Login contract snapshot of player % holds % of its % contracts.", player,
                out->size(), party.size());
}

void send_init_player_contracts(ENetPeer* peer, player_id player) {
    if (peer == nullptr || player == player_id{}) return;
    std::vector<PlayerContract> contracts;
    collect_login_player_contracts(player, &contracts);
    // Sent even when the list is empty, so the client always receives a snapshot.
    send_rpc_player_contract_snapshot(peer, contracts);
}

// An unknown player is skipped. A player without a peer misses the upsert and sees the contract
// only in its next login snapshot.
void send_player_contract_to_party(const PlayerContract* contract, player_id player) {
    if (contract == nullptr || get_player(player) == nullptr) return;
    ENetPeer* peer = server_player_session_peer(player);
    if (peer != nullptr) send_rpc_player_contract_upsert(peer, *contract);
}

void send_player_contract_to_parties(const PlayerContract* contract) {
    if (contract == nullptr) return;
    send_player_contract_to_party(contract, contract->liege_id);
    // The table refuses a contract with itself, but one party is told once.
    if (contract->vassal_id != contract->liege_id) send_player_contract_to_party(contract, contract->vassal_id);
}

}  // namespace tamrik
