// What the committed exchange changes lead to outside the market, and the
// market's return from the database.
//
// project_server_exchange_change takes one committed change of the four
// exchange kinds (its scope is the exchange's block id; the world-change
// consumer calls it for each and ignores the result):
// - EXCHANGE_ASSETS (id: a player): each of the player's stacks at the
//   exchange is mirrored into the economy and, unless used up, marked for
//   persistence; then the player gets an items snapshot (also when nothing
//   is left).
// - EXCHANGE_BID_ORDER / EXCHANGE_ASK_ORDER: DESTROY drops the economy's
//   quote, tells every logged-in player, and either asks for the row's
//   deletion (a saved row while the database is in service) or drops the
//   order's state and frees the removed order at once. CREATE and UPDATE
//   project the quote, mark the order for a write, and send the order to each
//   subscriber (CREATE as an upsert, UPDATE as an update).
// - EXCHANGE_TRANSACTION: the fill is mirrored into the economy, marked for a
//   write and sent to each subscriber.
// A change whose exchange is missing logs "exchange change projection skipped
// missing exchange=% kind=% id=%" (warning, Database) and is dropped; one
// whose order or fill is missing is dropped silently.
//
// The outputs go through ExchangeProjectionOutputs: the economy's four
// mirror calls by default, and the message senders, which the replication
// and RPC layers install (null: nothing is sent).
//
// restore_exchange_market re-enters an exchange's stored orders and fills
// when its chunk is hydrated (after the chunk's item stacks were read):
// bid orders, ask orders, then transactions, each read on its own (a failed
// read logs "Failed to read bid orders for exchange %: %", "Failed to read
// ask orders for exchange %: %" or "Failed to read transactions for exchange
// %: %" and the next still runs). The readers deliver rows in id order, which
// is placement order, so orders queue within a price as they were placed. No
// matching, nothing sent, nothing mirrored; every restored order and fill is
// saved and clean. A row whose id the exchange already holds, or whose item
// has no book, is skipped with a warning ("Exchange restore skipped % % of
// exchange %: %").
//
// Threads: main thread only (the commit step, chunk hydration inside its
// synchronous barrier).
#pragma once

#include <enet/enet.h>

#include <span>

#include "game/changes/journal.h"
#include "game/economy/economy.h"
#include "game/object/object.h"

namespace tamrik {

struct ExchangeProjectionOutputs {
    // The economy's mirror calls.
    void (*project_holding)(const ItemStack* stack) = &economy_project_holding;
    void (*project_quote)(const EconomyQuote& quote) = &economy_project_quote;
    void (*remove_quote)(block_id exchange, u64 order_id, bool is_bid) = &economy_remove_quote;
    void (*project_transaction)(block_id exchange, const Transaction& transaction) = &economy_project_transaction;
    // Messages to one player (an upsert or update of an order, a new fill),
    // to every logged-in player (an order's destroy), and the items snapshot
    // to one peer. Null until installed.
    void (*send_init_bid_order)(world_tile tile, block_id exchange, const BidOrder& order, player_id player) = nullptr;
    void (*send_init_ask_order)(world_tile tile, block_id exchange, const AskOrder& order, player_id player) = nullptr;
    void (*send_update_bid_order)(const BidOrder& order, world_tile tile, block_id exchange, player_id player) = nullptr;
    void (*send_update_ask_order)(const AskOrder& order, world_tile tile, block_id exchange, player_id player) = nullptr;
    void (*send_destroy_bid_order)(const BidOrder& order, world_tile tile, block_id exchange) = nullptr;
    void (*send_destroy_ask_order)(const AskOrder& order, world_tile tile, block_id exchange) = nullptr;
    void (*send_init_transaction)(world_tile tile, block_id exchange, const Transaction& transaction,
                                  player_id player) = nullptr;
    void (*send_items_snapshot)(ENetPeer* peer, world_tile tile, block_id exchange, std::span<const ItemStack> stacks,
                                std::span<const ItemSlot> slots) = nullptr;
};
ExchangeProjectionOutputs& exchange_projection_outputs();

// The dispatch described above; true when the change was projected.
bool project_server_exchange_change(const CommittedWorldChange& change);
bool project_server_exchange_order_change(Exchange* exchange, const CommittedWorldChange& change);
bool project_server_exchange_transaction_change(Exchange* exchange, const CommittedWorldChange& change);
// The player's live stacks at the exchange with their slots, in slot order,
// to the player's peer; nothing without exchange, player or peer.
void send_exchange_items_snapshot(Exchange* exchange, player_id player);

// Reads through the connection bound to the persistence state
// (persistence_bind_db): the server's main connection.
void restore_exchange_market(Exchange* exchange);
// One stored order into the exchange's table (saved) and at the back of its
// price's queue; null when skipped (see above).
BidOrder* add_persisted_bid_to_exchange(Exchange* exchange, const BidOrder& stored);
AskOrder* add_persisted_ask_to_exchange(Exchange* exchange, const AskOrder& stored);

}  // namespace tamrik
