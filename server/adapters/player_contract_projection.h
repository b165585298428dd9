// What a logging-in player is told of its contracts: one
// PLAYER_CONTRACT_SNAPSHOT event holding, as raw records, the contracts of
// the table in which the player is liege or vassal, whatever their status.
//
// The snapshot is a counted array, and a client reads at most
// PACKET_MAX_READ_COUNT elements of one; a longer one could not be read at
// all. A player with more contracts gets every ACTIVE one, then the PENDING
// ones, then the others, each kind newest first (later in the table), until
// the limit is reached; the chosen contracts are listed in table order. The
// rest stay in the table and the database.
//
// A changed contract goes to its parties as PLAYER_CONTRACT_UPSERT (the
// raw record), to each party's session peer; a party without a session gets
// it in its next login snapshot.
//
// Threads: main thread only (the login handling of the command phase, the
// replication pass); the contract table is read while no command runs.
#pragma once

#include <enet/enet.h>

#include <vector>

#include "engine/protocol/packet.h"
#include "engine/types.h"
#include "game/protocol/player_contract.h"

namespace tamrik {

// Most contracts one login snapshot carries.
inline constexpr s64 PLAYER_CONTRACT_SNAPSHOT_MAX_CONTRACTS = PACKET_MAX_READ_COUNT;

// Copies the contracts of the player's snapshot into `out` (emptied first),
// in table order; nothing for player 0.
void collect_login_player_contracts(player_id player, std::vector<PlayerContract>* out);

// Sends the player's snapshot to the peer, also when it is empty; nothing
// for a null peer or player 0.
void send_init_player_contracts(ENetPeer* peer, player_id player);

// PLAYER_CONTRACT_UPSERT to the player's session peer; nothing when the
// player does not exist or has no session.
void send_player_contract_to_party(const PlayerContract* contract, player_id player);
// To the liege, then to the vassal unless it is the liege; nothing for null.
void send_player_contract_to_parties(const PlayerContract* contract);

}  // namespace tamrik
