// The answers of the exchange queries (bid and ask orders, transactions, a
// player's items there), built from the exchange's live market and assets.
//
// Every list holds at most EXCHANGE_SNAPSHOT_MAX_ENTRIES entries, the most a
// client's reader takes; a longer list is cut with one warning line. Orders
// flagged removed (kept in the tables until their removal is persisted) are
// not part of any answer.
//
// Ownership: the lists are the caller's copies; nothing points into the
// exchange. Threads: main thread only (the command phase).
#pragma once

#include <vector>

#include "engine/protocol/packet.h"
#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

inline constexpr s64 EXCHANGE_SNAPSHOT_MAX_ENTRIES = PACKET_MAX_READ_COUNT;
// The newest transactions of each book that a transactions answer carries.
inline constexpr s64 EXCHANGE_TRANSACTIONS_PER_BOOK = 16;

// The live orders of the side's table, in the table's order.
std::vector<BidOrder> exchange_bid_orders_answer(const Exchange& exchange);
std::vector<AskOrder> exchange_ask_orders_answer(const Exchange& exchange);

// For each tradeable item in its fixed order, the book's last
// EXCHANGE_TRANSACTIONS_PER_BOOK transactions, oldest first.
std::vector<Transaction> exchange_transactions_answer(Exchange& exchange);

// The player's stacks held in the exchange's slots, each with its slot, in
// slot order: free stacks first, then reserved ones, so a cut list keeps
// what the player may still trade or withdraw. At most max_entries.
struct ExchangeItemsAnswer {
    std::vector<ItemStack> stacks;
    std::vector<ItemSlot> slots;
};
ExchangeItemsAnswer exchange_items_answer(const Exchange& exchange, player_id player,
                                          s64 max_entries = EXCHANGE_SNAPSHOT_MAX_ENTRIES);

}  // namespace tamrik
