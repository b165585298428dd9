// Stand-ins for the four economy mirror calls that the exchange projections
// make (server/adapters/economy/exchange_projections.h): the economy keeps a
// holding per item stack, a quote per resting order and a trade record per
// fill. The economy runtime defines these four, with EconomyQuote, in its own
// module; when it lands it replaces this file (header and source) as a
// whole, and the callers stay as they are. Until then the calls do nothing.
//
// Threads: main thread (the projections run in the commit step).
#pragma once

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

// One resting order as the economy sees it; identified by (exchange_id,
// order_id, is_bid).
struct EconomyQuote {
    block_id exchange_id{};
    u64 order_id = 0;
    player_id owner_id{};
    Type item_type = nullptr;
    s64 price = 0;
    s64 volume = 0;
    bool is_bid = false;
};

// Mirrors the stack (a used-up one, or one without units, leaves the mirror).
void economy_project_holding(const ItemStack* stack);
// Stores the quote in place of one with the same key, else appends it.
void economy_project_quote(const EconomyQuote& quote);
// Drops the quote with the key.
void economy_remove_quote(block_id exchange_id, u64 order_id, bool is_bid);
// Stores a copy of the fill under its id.
void economy_project_transaction(block_id exchange_id, const Transaction& transaction);

}  // namespace tamrik
