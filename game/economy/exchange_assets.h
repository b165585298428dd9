// The assets players hold at an exchange: item stacks (gold among them) in
// the exchange's item slots, holder {EXCHANGE, the exchange's block id}, each
// owned by one player. A stack is free, RESERVED (held for an open order or a
// pending withdrawal) or DESTROYED (used up by a consumption; it stays in its
// slot until its removal has been persisted). A player's free amount of a
// class is the sum of the counts of that player's free stacks of the class,
// the reserved amount the same over the RESERVED ones.
//
// The four operations (reserve, release, consume, credit) are all or
// nothing: an operation that cannot finish (too few units, a new stack its
// holder refuses) changes nothing and records nothing. They take the stacks
// in slot order. A reservation puts its units into the player's reserved
// stack of the class, a release or a credit into the player's free one, when
// there is one; so a player holds at most one free and one reserved stack of
// a class there, apart from the stacks deposits bring in until they are
// reserved (a stack taken whole with no such stack becomes it; a stack that
// would pass the s64 maximum starts a new one). Several operations that must
// stand or fall together (the consumptions and credits of one fill) form one
// ExchangeAssetBatch.
//
// Publication: every stack an operation changed is published once when it
// succeeds (revision + 1, ITEM UPDATE, DESTROY for a stack used up, CREATE
// for a new stack), then one EXCHANGE_ASSETS change per player concerned. A
// refused publication is a broken invariant and stops the process.
//
// Finding a player's stacks: the exchange's asset index
// (game/object/exchange_asset_index.h) lists each player's stack ids per
// class; an operation checks each listed stack against the item model and
// sorts them by slot, so it never walks every slot. The index notices stacks
// that entered the slots another way when the slot count outgrows what it
// accounted for; a caller that moves a stack into an exchange itself tells it
// with exchange_assets_note_stack (the deposit delivery of
// exchange_requests.h does). Builds with assertions compare every listing
// with a walk over all slots.
//
// Threads: the main thread outside the group step (commands, matching), and
// the chunk-group threads in the drop steps of deposits and withdrawals
// (exchange_requests.h). Each public call here is one unit on one exchange:
// it reads and writes that exchange's slots and index, the item pool of the
// exchange's chunk group, the item locator index and ids, and that group's
// journal. Exchange assets are world structures for the cross-group guard
// (game/world/group_guard.h): on a group thread every call runs inside a
// scope naming at least what exchange_guard_add names (the world and the
// exchange's group), so two threads never run units on one exchange at once;
// checked builds stop the process when a batch starts without the world.
// No pointer handed out by these calls outlives the next structural change
// of the pools.
#pragma once

#include <vector>

#include "engine/types.h"
#include "game/changes/item_spawn_result.h"
#include "game/changes/journal.h"
#include "game/object/object.h"
#include "game/world/group_guard.h"

namespace tamrik {

// ---- the guard ----

// Names what one unit on the exchange's assets locks: the world and the
// group of the chunk holding the exchange (its pool and journal). Nothing for
// a missing exchange.
void exchange_guard_add(GroupGuardSet& set, const Exchange* exchange);

// ---- amounts ----

// The sum of the counts of the player's stacks of the class held by the
// exchange that are not DESTROYED and whose RESERVED bit equals `reserved`;
// 0 for a missing exchange. A sum past the s64 maximum reads as the maximum.
s64 exchange_asset_amount(Exchange* exchange, player_id player, Type item_class, bool reserved);

// ---- the four operations (each all or nothing) ----

// amount >= 1 free units become RESERVED: whole stacks in slot order, then
// part of the next one, joining the player's reserved stack (a part with no
// reserved stack to join becomes a new one). False, nothing changed, for a
// missing exchange, amount < 1, too few free units or a new stack that
// cannot be attached.
bool reserve_exchange_asset(Exchange* exchange, player_id player, Type item_class, s64 amount);
// amount >= 0 RESERVED units become free (joining the player's free stack of
// the class). 0 changes no stack and still records the assets change. False
// for a missing exchange, amount < 0 or too few reserved units.
bool release_exchange_asset(Exchange* exchange, player_id player, Type item_class, s64 amount);
// amount >= 0 RESERVED units leave: a stack used up is flagged DESTROYED
// (count kept), the last one touched loses what is still needed. False for a
// missing exchange, amount < 0 or too few reserved units.
bool consume_reserved_exchange_asset(Exchange* exchange, player_id player, Type item_class, s64 amount);
// amount >= 0 free units arrive (into the first free stack, else a new one).
// 0 returns true and records nothing. False for a missing exchange,
// amount < 0 or a new stack that cannot be attached.
bool credit_exchange_asset(Exchange* exchange, player_id player, Type item_class, s64 amount);

// ---- batches ----

// Asset changes on one exchange that are published together or undone
// together. Each operation returns false when it cannot be done; the batch
// then must be rolled back (the operation may have left part of its work in
// the batch). commit() publishes; rollback() puts every stack back as it was
// and takes the new stacks out again (their ids stay spent), recording
// nothing. A batch left open is rolled back by its destructor.
class ExchangeAssetBatch {
public:
    explicit ExchangeAssetBatch(Exchange* exchange);
    ~ExchangeAssetBatch();
    ExchangeAssetBatch(const ExchangeAssetBatch&) = delete;
    ExchangeAssetBatch& operator=(const ExchangeAssetBatch&) = delete;

    bool reserve(player_id player, Type item_class, s64 amount);
    bool release(player_id player, Type item_class, s64 amount);
    bool consume(player_id player, Type item_class, s64 amount);
    bool credit(player_id player, Type item_class, s64 amount);

    void commit();
    void rollback();

private:
    // Why a new stack was made: names its publication failure.
    enum class Origin : u8 { RESERVED, RELEASED, CREDITED };
    struct Touched {
        u64 id = 0;
        s64 count = 0;
        ITEM_STATE state = ITEM_STATE::NONE;
        u64 revision = 0;
    };
    struct Created {
        u64 id = 0;
        Origin origin = Origin::CREDITED;
    };

    void touch(const ItemStack& stack);
    bool is_created(u64 id) const;
    void mention(player_id player);
    // Attaches a new stack of the player to the exchange; its id, or 0.
    u64 attach_new(player_id player, Type item_class, s64 count, ITEM_STATE state, Origin origin);

    Exchange* exchange_;
    bool open_ = true;
    std::vector<Touched> touched_;
    std::vector<Created> created_;
    std::vector<player_id> players_;
};

// ---- publication and recording ----

// Records the ITEM change of an exchange stack whose revision the caller has
// raised. A null stack stops the process with "exchange item publication
// requires a live stack", a refused recording with "exchange item
// publication failed stack=% operation=%".
void publish_exchange_item_change(ItemStack* stack, CommittedWorldOperation operation);

// {kind, operation, id, revision 1, scope = the exchange's block id} into the
// journal of the chunk group that runs the chunk holding the exchange's tile
// (the global journal when that chunk or its group is missing). False for a
// missing exchange, block id 0, id 0 or operation NONE.
bool record_exchange_committed_change(Exchange* exchange, CommittedWorldObjectKind kind, u64 id,
                                      CommittedWorldOperation operation);
// EXCHANGE_ASSETS UPDATE of the player; false for a missing exchange or player 0.
bool record_exchange_assets_changed(Exchange* exchange, player_id player);

// ---- the asset index ----

// The player's live stacks of the class held by the exchange (reserved or
// free as asked, never DESTROYED), in slot order, as ids. Cleared first.
void exchange_player_stacks(Exchange* exchange, player_id player, Type item_class, bool reserved,
                            std::vector<item_id>& out);
// Every stack of the player held by the exchange, in slot order; DESTROYED
// ones (still in their slots until their removal is persisted) only when
// asked. Cleared first.
void exchange_player_all_stacks(Exchange* exchange, player_id player, bool destroyed, std::vector<item_id>& out);
// A stack the caller moved into the exchange's slots.
void exchange_assets_note_stack(Exchange* exchange, item_id stack);
// Builds the index again from the slots (after the exchange's stacks were
// read back from the database).
void exchange_assets_reindex(Exchange* exchange);

// Every new asset stack is attached through this call (the item model's
// strict attach at the exchange's tile, slot 0). A test may install one that
// refuses.
using ExchangeAssetAttachFn = ItemSpawnResult (*)(ItemStack* stack, ItemOwner owner, world_tile pos);
ExchangeAssetAttachFn& exchange_asset_attach();
ItemSpawnResult exchange_asset_attach_default(ItemStack* stack, ItemOwner owner, world_tile pos);

}  // namespace tamrik
