// The index an exchange keeps of the asset stacks in its item slots: for each
// player, the ids of that player's stacks of each item class held there, so
// the market finds a player's stacks of one class without walking every slot
// of the exchange. Plain data; the market code (game/economy/exchange_assets)
// fills and reads it and checks every entry against the item model before
// trusting it: an id whose stack has left the exchange or changed hands is
// dropped when met, a stack found used up moves to the player's used-up list
// (where it stays while it keeps its slot), and stacks that entered the
// slots by another way are found by the re-indexing described there.
//
// Ownership: each Exchange holds its index by value. Threads: whoever works
// on the exchange's assets (see game/economy/exchange_assets.h).
#pragma once

#include <array>
#include <unordered_map>
#include <vector>

#include "engine/types.h"

namespace tamrik {

// One slot per ITEM_TYPE code (0 is no class; 1 to 11 the item classes).
inline constexpr std::size_t EXCHANGE_ASSET_CLASS_SLOTS = 12;

struct ExchangePlayerAssets {
    // Ids of live stacks by ITEM_TYPE code, in the order they joined.
    std::array<std::vector<u64>, EXCHANGE_ASSET_CLASS_SLOTS> stacks{};
    // Ids of used-up (DESTROYED) stacks still in their slots, any class.
    std::vector<u64> used_up;
};

struct ExchangeAssetIndex {
    // Player id -> that player's stacks.
    std::unordered_map<u64, ExchangePlayerAssets> players;
    // The number of slots the index has accounted for: the slot count at the
    // last full indexing plus the stacks added through the index since. More
    // slots than this means a stack came in another way.
    u64 known_slots = 0;
    bool built = false;
};

}  // namespace tamrik
