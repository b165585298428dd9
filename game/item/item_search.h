// The questions work and needs ask of the items: which lying stack an elf
// should fetch for a haul, which of a player's stacks an elf should eat from,
// which of a player's tools an elf should take for a task, and how many items
// of a kind a player (or everybody) holds. (Tool capabilities: tools.h; the
// items of one storage and their consumption: item_consumption.h.)
//
// The three searches pick one stack and reserve it on the spot, so two elves
// never pick the same stack: RESERVED is set, the revision raised and an ITEM
// UPDATE recorded; a refused recording stops the process ("item reservation
// publication failed stack=%", "owned item reservation publication failed
// stack=%", "tool reservation publication failed stack=%"). The holder of the
// claim releases it.
//
// Orders: the candidates are ordered by the key comparisons below and the
// first that qualifies is taken. A search takes the best candidate in one
// pass (find_best_stack) or orders the candidates and runs the path or route
// test only until the first candidate passes it: the stack chosen is the one
// the full order would choose; candidates equal in every key have no defined
// order. The owned searches' candidate lists live in the calling thread's
// temporary storage for the length of the call.
//
// Threads: the searches read the pools and world slots of every active group
// and reserve a stack that may belong to another group than the caller's: on
// a group thread during the step that is the cross-group guard's case. The
// amount queries only read.
#pragma once

#include <optional>

#include "engine/types.h"
#include "game/item/item_records.h"
#include "game/object/object.h"

namespace tamrik {

// The sort key of find_best_stack and find_best_owned_item.
struct ItemKey {
    item_id id{};
    f32 distance = 0.0f;  // world units between the stack's tile and the searched tile
};

// The sort key of find_best_owned_tool.
struct ToolKey {
    item_id id{};
    f32 work_rate_multiplier = 0.0f;  // of the capability that qualified the tool, as stored
    f32 distance = 0.0f;              // world units between the tool's tile and the work tile
};

// d = a - b: -1 when d < 0, 1 when d > 0, else 0 (also when d is not a number).
int compare_float_keys(f32 a, f32 b);
// find_best_stack's order: the distances only.
int compare_itemkeys(const ItemKey& a, const ItemKey& b);
// find_best_owned_item's order: the distances; when they are equal, the smaller id.
int compare_owned_itemkeys(const ItemKey& a, const ItemKey& b);
// The larger multiplier first (a NaN multiplier compares equal to any); when
// the multipliers are equal, the nearer first.
int compare_toolkeys(const ToolKey& a, const ToolKey& b);

// The distance in world units between the corners of two tiles.
f32 item_search_distance(world_tile a, world_tile b);

// The nearest lying stack of the kind, of any player, that is live, holds at
// least minimum_count and is not RESERVED; reserved.
std::optional<item_id> find_best_stack(Type item_type, world_tile from, s64 minimum_count);
// find_best_stack(Log, from, 1).
std::optional<item_id> find_best_log(world_tile from);
// find_best_stack unchanged.
std::optional<item_id> find_best_item(Type item_type, world_tile from, s64 minimum_count);
// The player's nearest unreserved live stack of the kind with at least
// minimum_count, lying in the world or in a stockpile, reachable from the
// seeker by an interaction path within its tile's group; reserved.
std::optional<item_id> find_best_owned_item(Type item_type, player_id owner, world_tile seeker, s64 minimum_count);
// The player's unreserved live tool lying in the world whose kind can do the
// action with at least the power, reachable by chunk routes seeker -> tool ->
// work; highest multiplier first, then nearest the work tile; reserved.
std::optional<item_id> find_best_owned_tool(TOOL_ACTION action, player_id owner, world_tile seeker, world_tile work,
                                            s32 minimum_power);

// ---- amounts ----

// The holder-kind bits of the amount queries (ENTITY 4 and WORKSHOP 8 do not
// follow the order of OWNER_KIND).
inline constexpr u8 ITEM_OWNER_KIND_BIT_OTHER = 1;
inline constexpr u8 ITEM_OWNER_KIND_BIT_CHUNK_GROUP = 2;
inline constexpr u8 ITEM_OWNER_KIND_BIT_ENTITY = 4;
inline constexpr u8 ITEM_OWNER_KIND_BIT_WORKSHOP = 8;
inline constexpr u8 ITEM_OWNER_KIND_BIT_STOCKPILE = 16;
inline constexpr u8 ITEM_OWNER_KIND_BIT_EXCHANGE = 32;

// The reservation filter: every live stack, only unreserved, only reserved.
inline constexpr u8 ITEM_RESERVATION_ANY = 0;
inline constexpr u8 ITEM_RESERVATION_UNRESERVED = 1;
inline constexpr u8 ITEM_RESERVATION_RESERVED = 2;

u8 owner_kind_mask(ItemOwner owner);

// The count of the pool's live stacks of the kind (of the owner, with
// filter_by_owner) whose holder's bit is in owner_kinds and that pass the
// reservation filter; 0 for a null pool.
s64 item_amount_in_pool(const ItemPool* pool, player_id owner, bool filter_by_owner, Type item_type, u8 owner_kinds,
                        u8 reservation);
// The same summed over the pools of every active group, with and without the
// owner filter.
s64 item_amount(player_id owner, Type item_type, u8 owner_kinds, u8 reservation);
s64 item_amount_all_owners(Type item_type, u8 owner_kinds, u8 reservation);
s64 item_amount_for_target(player_id owner, Type item_type, u8 owner_kinds, u8 reservation);
s64 item_amount_all_owners_for_target(Type item_type, u8 owner_kinds, u8 reservation);

}  // namespace tamrik
