// Stockpile hauling: once a frame, at the end of the integrate phase, every
// loose Log stack of every active group that nobody has claimed is offered to
// the player of the elf standing nearest, for that player's best stockpile
// and its next free tile. The search is here; the transaction that reserves
// the tile and the stack and makes the StockpileHaulTask is installed in
// `stockpile_haul_call_sites()` at start-up (stockpile_haul_tasks.h; without
// it the scan finds its candidates and creates nothing).
//
// Cost: with no free stockpile tile anywhere the scan looks at no stack. A
// scan keeps only hints that cannot change an answer while it runs (nothing
// frees a tile during the scan): the first slot of a stockpile that may still
// be free, and the owners found without any free tile.
//
// Threads: main thread, while the group threads wait at their barrier.
#pragma once

#include <optional>

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

struct StockpileHaulCallSites {
    // Reserves the tile and the stack, makes and publishes the task; the
    // task or null (refused). Null entry: no task is made.
    StockpileHaulTask* (*schedule_transaction)(Player* player, ItemStack* stack, Stockpile* stockpile,
                                               world_tile tile) = nullptr;
};
StockpileHaulCallSites& stockpile_haul_call_sites();

// One scan; the number of tasks made.
s64 schedule_stockpile_hauling();

// What the scan offers for a stack, without making anything: the player of
// the nearest elf, its best stockpile and the tile; nullopt when the stack
// is not a candidate or there is nowhere to put it.
struct StockpileHaulTarget {
    Player* player = nullptr;
    Stockpile* stockpile = nullptr;
    world_tile tile{};
};
std::optional<StockpileHaulTarget> find_stockpile_haul_target(const ItemSlot& slot);

// A stack the scan may haul: a Log with at least one item, neither
// DESTROYED nor RESERVED.
bool stack_is_haulable(const ItemStack* stack);

}  // namespace tamrik
