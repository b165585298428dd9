// Moving a stack between holders, slot positions and pools, keeping its three
// links (pool entry, slot, locator; item_pool.h) consistent, and making the
// move transactional: capture the state before, move, raise the stack's
// revision and publish an ITEM MOVE (plus a STOCKPILE UPDATE for each
// stockpile that lost or gained the stack), and put everything back when the
// publication is refused. Also the re-pooling of an entity's carried stacks
// when it changes group, the sweep of world stacks into the group they lie in,
// and the drop of a carried stack onto the ground.
//
// Target tile: every move takes a target holder and a target tile, which is
// either a tile or KEEP_ITEM_POSITION (the stack keeps its slot's position).
// Any tile is a tile, (0, 0) included.
//
// Failure: a move refuses (false) before any change for what ordinary play
// can produce (unknown id, missing pool, slot, storage or target pool, a
// stockpile tile taken or outside); a refusal by the target after the source
// slot was removed is undone inside the move. The assertions ("item move
// rollback failed ...", "item transfer rollback lost ...", "item transfer
// publication rollback failed ...", "source/target stockpile transfer
// publication failed ...") fire only on links already broken or a journal
// refusing a well-formed change.
//
// Cost: O(1) in the sizes of the pools and storages, apart from the scan of a
// stockpile's tile slots and the pool checks of item_pool.h. Every array a
// move appends to gets its room before the first change.
//
// Threads: a move reads and writes the locator index, both pools, both slot
// storages and, through publication, the journal of the group holding the
// stack afterwards. One call (a transactional move with its capture, move,
// publication and restore, or a migration) is one unit that the cross-group
// guard encloses when it spans groups; nothing keeps a pool pointer past it.
// `migrate_items_out` runs on the main thread before the groups step.
#pragma once

#include <optional>

#include "engine/types.h"
#include "game/item/item_records.h"
#include "game/object/object.h"

namespace tamrik {

struct ChunkGroup;

// A move's target tile: a tile, or std::nullopt to keep the current position.
using ItemTargetTile = std::optional<world_tile>;
inline constexpr std::nullopt_t KEEP_ITEM_POSITION = std::nullopt;

// What a transactional move needs to undo itself.
struct ItemOwnerTransfer {
    // The stack's slot before the move (holder, position, number, state, pool links).
    ItemSlot source_slot{};
    // The stack's revision before the move.
    u64 source_revision = 0;
    // For a stockpile target: its tile slot at the target tile before the move.
    ItemSlot target_slot{};
    bool has_target_slot = false;
};
// All zero but the pool index of both slots (-1).
ItemOwnerTransfer empty_item_owner_transfer();

// Publishes a moved stack; false when refused.
using ItemMovePublisher = bool (*)(ItemStack* stack);

// The bare move: no revision change, no publication.
bool move_item_between_owners(item_id id, ItemOwner target, ItemTargetTile tile);
// The game's entry: the transactional move published as an ITEM MOVE.
bool transfer_item_between_owners(item_id id, ItemOwner target, ItemTargetTile tile);
bool transfer_item_between_owners_for_target(item_id id, ItemOwner target, ItemTargetTile tile);
bool transfer_item_between_owners_transactional(item_id id, ItemOwner target, ItemTargetTile tile,
                                                ItemMovePublisher publish);
// The state before a move; nullopt when the stack, its slot, a stockpile
// target's storage or its tile slot at the target tile is missing.
std::optional<ItemOwnerTransfer> capture_item_owner_transfer(item_id id, ItemOwner target, ItemTargetTile tile);
// Moves the stack back to the captured holder and position and puts back its
// revision, slot number and state and a stockpile target's tile slot. True
// when holder, position and revision are the captured ones.
bool restore_item_owner_transfer(item_id id, const ItemOwnerTransfer& transfer);
// record_item_committed_change(stack, MOVE).
bool publish_committed_item_move(ItemStack* stack);
// True at once for a holder that is not a STOCKPILE; else bumps the
// stockpile's revision and publishes its UPDATE (false when it is missing or
// its start tile lies in no chunk with a group).
bool publish_transferred_stockpile(ItemOwner owner);

// Moves the stack's pool entry to another pool; holder and slot stay. No
// revision change, nothing published. True at once when already there.
bool migrate_item_stack_to_pool(item_id id, chunk_group_id target_pool);

// (migrate_items_out, the sweep of a group's world stacks lying in another
// group's chunks, is the step entry of game/world/step_hooks.h.)

// Drops a stack carried by an entity onto the tile the entity stands on (the
// fallback tile when the entity is dead or missing), clearing its
// reservation. A drop that fails after the reservation was cleared still
// publishes the stack (revision raised, ITEM UPDATE), so the release is seen.
bool drop_entity_item_to_world(item_id id, world_tile fallback_tile);

}  // namespace tamrik
