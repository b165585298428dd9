/*
 * Keeps the per-object persistence bookkeeping in id-keyed maps inside one function-local static:
 * the dirty, saved and deferred-rewrite flags, timestamps, and the queues the flush drains. A mark
 * appends an object's id to the bound DbState's dirty vector, under its persistence_mutex, only
 * when the flag goes from clean to dirty. persistence_take_queues swaps every queue out in one
 * locked step, and mark_saved clears the flag so the next change queues the id again. Exchange
 * orders and transactions use their own main-thread lists, guarded by a per-state queued flag.
 * persistence_route_failed_write sends each failed statement back, by operation and table, to the
 * matching retry path.
 */
#include "server/adapters/persistence/persistence_state.h"

#include "engine/lifetime.h"
#include "engine/timing.h"
#include "game/item/item_pool.h"
#include "game/world/chunk.h"
#include "server/adapters/persistence/account_persistence.h"
#include "server/adapters/persistence/camera_persistence.h"
#include "server/adapters/persistence/player_contract_persistence.h"
#include "server/adapters/persistence/timetable_persistence.h"
#include "server/adapters/persistence/persistence_flush.h"

#include <algorithm>
#include <unordered_map>

namespace tamrik {

namespace {

// The payload of a block row statement that was sent, kept so a failed delete or tombstone can be
// queued again with its full contents.
struct RememberedBlockRow {
    BlockRowRetry row;
    // The batch that carried the row; persistence_forget_block_rows_before drops entries whose
    // batch is older than the one it is given.
    u64 batch_id = 0;
};

template <typename State>
using StateTable = std::unordered_map<u64, State>;

// All state lives here. The StateTables and exchange lists are touched without a lock (main
// thread); only the delete retry lists and block row retries are locked, through queue_mutex.
struct PersistenceTables {
    StateTable<BlockPersistenceState> blocks;
    StateTable<StockpilePersistenceState> stockpiles;
    StateTable<ItemPersistenceState> items;
    StateTable<EntityPersistenceState> entities;
    StateTable<TaskPersistenceState> tasks;
    // Order and transaction states also record the exchange that owns them, so
    // release_exchange_persistence_states can drop one exchange's entries.
    StateTable<BidOrderPersistenceState> bid_orders;
    StateTable<AskOrderPersistenceState> ask_orders;
    StateTable<TransactionPersistenceState> transactions;

    // The exchange writes waiting for the exchange flush (main thread).
    std::vector<u64> bid_order_writes;
    std::vector<u64> ask_order_writes;
    std::vector<u64> transaction_writes;
    // Ids of order deletes that failed, each held once (append_once), swapped out whole by
    // persistence_take_exchange_writes.
    std::vector<u64> bid_order_delete_retries;
    std::vector<u64> ask_order_delete_retries;

    // Guarded by the bound DbState's persistence_mutex.
    std::vector<u64> task_delete_retry_ids;
    std::vector<u64> entity_delete_retry_ids;
    std::vector<u64> item_delete_retry_ids;
    // Holds at most one entry per row id: queue_block_row_retry overwrites an existing entry
    // instead of appending.
    std::vector<BlockRowRetry> block_row_retries;

    // Payloads of block row statements in flight (main thread).
    std::unordered_map<u64, RememberedBlockRow> block_rows_in_flight;

    // Set by persistence_bind_db. While null, append_dirty drops its ids and queue_mutex falls
    // back to fallback_mutex.
    DbState* db = nullptr;
    // Used when no DbState is bound, so appends still have a lock.
    std::mutex fallback_mutex;
};

// The three statements of a contract write, each carrying the contract id.
bool is_player_contract_write(std::string_view op, std::string_view table) {
    // ("upsert", "player_contracts") matches and ("delete", "player_contracts") does not; the
    // terms table matches on delete or insert only.
    if (table == "player_contracts") return op == "upsert";
    return table == "player_contract_terms" && (op == "delete" || op == "insert");
}

// The tables the economy writes (its retry route sorts them further).
bool is_economy_table(std::string_view table) {
    // Prefix match: "daily_economy" and "economic_production_lines" pass, and "economy_state" is
    // the only exact name.
    return table.starts_with("economic_") || table.starts_with("daily_") || table == "economy_state";
}

// Constructed on first call and shared by every function in this file.
PersistenceTables& tables() {
    static PersistenceTables instance;
    return instance;
}

// Chosen per call, so a lock taken before persistence_bind_db guards a different mutex than one
// taken after it.
std::mutex& queue_mutex() {
    PersistenceTables& t = tables();
    return t.db != nullptr ? t.db->persistence_mutex : t.fallback_mutex;
}

template <typename State>
State* lookup(StateTable<State>& table, u64 id, bool create) {
    // An existing entry is returned whatever the create flag is, so a lookup with create false
    // still finds a state made earlier.
    auto found = table.find(id);
    if (found != table.end()) return &found->second;
    // Id 0 is never inserted: with create true it yields null, and callers that create check for
    // it.
    if (!create || id == 0) return nullptr;
    return &table.emplace(id, State{}).first->second;
}

template <typename State>
const State* find_state(StateTable<State>& table, u64 id) {
    auto found = table.find(id);
    return found == table.end() ? nullptr : &found->second;
}

template <typename State, typename Id>
State* order_lookup(StateTable<State>& table, Id id, block_id exchange_id, bool create) {
    // An existing state keeps its exchange_id unless that is 0. For example, a state stored with
    // exchange 0 and looked up with exchange 7 takes 7, while one stored with 5 keeps 5.
    auto found = table.find(id.value);
    if (found != table.end()) {
        if (found->second.exchange_id.value == 0 && exchange_id.value != 0) found->second.exchange_id = exchange_id;
        return &found->second;
    }
    if (!create || id.value == 0) return nullptr;
    State state;
    state.id = id;
    state.exchange_id = exchange_id;
    return &table.emplace(id.value, state).first->second;
}

// Appends to a dirty queue of the bound connection under its mutex.
void append_dirty(std::vector<u64> DbState::*queue, u64 id) {
    // Without a bound connection the id is dropped here; the caller's dirty flag has already been
    // set by then.
    DbState* db = tables().db;
    if (db == nullptr) return;
    std::lock_guard lock(db->persistence_mutex);
    (db->*queue).push_back(id);
}

template <typename State>
void mark_dirty(StateTable<State>& table, std::vector<u64> DbState::*queue, u64 id) {
    // Id 0 is ignored, which matches lookup refusing to create it.
    if (id == 0) return;
    State* state = lookup(table, id, true);
    // The flag keeps each id to one entry: marking an entity twice before a flush queues it once.
    // Once mark_saved or clear_dirty resets the flag, the next mark queues it again.
    if (state->dirty) return;
    state->dirty = true;
    append_dirty(queue, id);
}

template <typename State>
void mark_saved(StateTable<State>& table, u64 id) {
    // With create true, lookup returns null only for id 0, so marking id 0 saved does nothing.
    State* state = lookup(table, id, true);
    if (state == nullptr) return;
    state->saved = true;
    state->dirty = false;
}

// Unlike mark_saved, this creates no state for an unknown id and leaves saved as it was.
template <typename State>
void clear_dirty(StateTable<State>& table, u64 id) {
    auto found = table.find(id);
    if (found != table.end()) found->second.dirty = false;
}

// A linear scan keeps ids unique; the lock comes from queue_mutex so the check and the push happen
// together.
void append_unique(std::vector<u64>& queue, u64 id) {
    if (id == 0) return;
    std::lock_guard lock(queue_mutex());
    if (std::find(queue.begin(), queue.end(), id) == queue.end()) queue.push_back(id);
}

// World lookups: a block by the block index, an entity by the entity index
// and its group's storage.
Block* world_get_block_raw(block_id id) { return get_block_raw(id); }

Entity* world_get_entity_raw(entity_id id) {
    Tilemap& map = world_tilemap();
    // The index maps an entity id to a 1-based group slot; slot 0 or a slot past the last group
    // yields null.
    auto found = map.entity_index.find(id);
    if (found == map.entity_index.end()) return nullptr;
    u64 slot = found->second.value;
    if (slot == 0 || slot > map.groups.size()) return nullptr;
    // For example, slot 3 searches map.groups[2].entities for the id.
    return find_entity_by_id(&map.groups[slot - 1].entities, id);
}

}  // namespace

// ---- binding ----

void persistence_bind_db(DbState* db) { tables().db = db; }
// Returns whatever persistence_bind_db last stored, null before the first bind.
DbState* persistence_bound_db() { return tables().db; }

// ---- lookups ----

BlockPersistenceState* block_persistence_state(block_id id, bool create) {
    // Each lookup passes the typed id's raw value; create false never adds an entry.
    return lookup(tables().blocks, id.value, create);
}
EntityPersistenceState* entity_persistence_state(entity_id id, bool create) {
    return lookup(tables().entities, id.value, create);
}
ItemPersistenceState* item_persistence_state(item_id id, bool create) {
    return lookup(tables().items, id.value, create);
}
TaskPersistenceState* task_persistence_state(task_id id, bool create) {
    return lookup(tables().tasks, id.value, create);
}
StockpilePersistenceState* stockpile_persistence_state(stockpile_id id, bool create) {
    return lookup(tables().stockpiles, id.value, create);
}
BidOrderPersistenceState* bid_order_persistence_state(bid_order_id id, block_id exchange_id, bool create) {
    return order_lookup(tables().bid_orders, id, exchange_id, create);
}
AskOrderPersistenceState* ask_order_persistence_state(ask_order_id id, block_id exchange_id, bool create) {
    return order_lookup(tables().ask_orders, id, exchange_id, create);
}
TransactionPersistenceState* transaction_persistence_state(transaction_id id, block_id exchange_id, bool create) {
    return order_lookup(tables().transactions, id, exchange_id, create);
}

// ---- queries ----

bool block_persistence_is_dirty(const Block* block) {
    // Queries use find_state, which never creates, so asking about an unknown or null object
    // reports false or 0 and leaves the tables unchanged.
    const BlockPersistenceState* s = block ? find_state(tables().blocks, block->id.value) : nullptr;
    return s != nullptr && s->dirty;
}
bool block_persistence_is_saved(const Block* block) {
    const BlockPersistenceState* s = block ? find_state(tables().blocks, block->id.value) : nullptr;
    return s != nullptr && s->saved;
}
f64 block_persistence_checkpoint_time(const Block* block) {
    const BlockPersistenceState* s = block ? find_state(tables().blocks, block->id.value) : nullptr;
    // 0.0 when the block has no state, the same value a block that was never checkpointed reports.
    return s != nullptr ? s->last_generated_checkpoint_time : 0.0;
}
bool block_persistence_defer_rewrite(const Block* block) {
    // Returns true only on the change from not deferred to deferred. A second call before the take
    // returns false, so the caller learns whether it was first.
    BlockPersistenceState* s = block ? lookup(tables().blocks, block->id.value, true) : nullptr;
    if (s == nullptr || s->rewrite_deferred) return false;
    s->rewrite_deferred = true;
    return true;
}
bool block_persistence_take_deferred_rewrite(const Block* block) {
    // The take creates no state and returns true once per defer, clearing the flag so a later
    // defer can succeed again.
    BlockPersistenceState* s = block ? lookup(tables().blocks, block->id.value, false) : nullptr;
    if (s == nullptr || !s->rewrite_deferred) return false;
    s->rewrite_deferred = false;
    return true;
}
bool entity_persistence_is_dirty(const Entity* entity) {
    const EntityPersistenceState* s = entity ? find_state(tables().entities, entity->id.value) : nullptr;
    return s != nullptr && s->dirty;
}
bool entity_persistence_is_saved(const Entity* entity) {
    const EntityPersistenceState* s = entity ? find_state(tables().entities, entity->id.value) : nullptr;
    return s != nullptr && s->saved;
}
f64 entity_persistence_last_persist_time(const Entity* entity) {
    const EntityPersistenceState* s = entity ? find_state(tables().entities, entity->id.value) : nullptr;
    return s != nullptr ? s->last_persist_time : 0.0;
}
bool entity_persistence_defer_rewrite(const Entity* entity) {
    EntityPersistenceState* s = entity ? lookup(tables().entities, entity->id.value, true) : nullptr;
    if (s == nullptr || s->rewrite_deferred) return false;
    s->rewrite_deferred = true;
    return true;
}
bool entity_persistence_take_deferred_rewrite(const Entity* entity) {
    EntityPersistenceState* s = entity ? lookup(tables().entities, entity->id.value, false) : nullptr;
    if (s == nullptr || !s->rewrite_deferred) return false;
    s->rewrite_deferred = false;
    return true;
}
bool item_persistence_is_dirty(const ItemStack* stack) {
    const ItemPersistenceState* s = stack ? find_state(tables().items, stack->id.value) : nullptr;
    return s != nullptr && s->dirty;
}
bool item_persistence_is_saved(const ItemStack* stack) {
    const ItemPersistenceState* s = stack ? find_state(tables().items, stack->id.value) : nullptr;
    return s != nullptr && s->saved;
}
bool task_persistence_is_dirty(const Task* task) {
    const TaskPersistenceState* s = task ? find_state(tables().tasks, task->id.value) : nullptr;
    return s != nullptr && s->dirty;
}
bool task_persistence_is_saved(const Task* task) {
    const TaskPersistenceState* s = task ? find_state(tables().tasks, task->id.value) : nullptr;
    return s != nullptr && s->saved;
}
bool stockpile_persistence_is_dirty(const Stockpile* stockpile) {
    const StockpilePersistenceState* s = stockpile ? find_state(tables().stockpiles, stockpile->id.value) : nullptr;
    return s != nullptr && s->dirty;
}
bool stockpile_persistence_is_saved(const Stockpile* stockpile) {
    const StockpilePersistenceState* s = stockpile ? find_state(tables().stockpiles, stockpile->id.value) : nullptr;
    return s != nullptr && s->saved;
}

// ---- mark saved ----

void block_persistence_mark_saved(const Block* block) {
    if (block != nullptr) mark_saved(tables().blocks, block->id.value);
}
void entity_persistence_mark_saved(const Entity* entity) {
    if (entity == nullptr) return;
    // Like mark_saved, but it also stamps last_persist_time with seconds_since_init, which
    // entity_persistence_last_persist_time reports.
    EntityPersistenceState* state = lookup(tables().entities, entity->id.value, true);
    if (state == nullptr) return;
    state->saved = true;
    state->dirty = false;
    state->last_persist_time = seconds_since_init();
}
void item_persistence_mark_saved(const ItemStack* stack) {
    if (stack != nullptr) mark_saved(tables().items, stack->id.value);
}
void task_persistence_mark_saved(const Task* task) {
    if (task != nullptr) mark_saved(tables().tasks, task->id.value);
}
void stockpile_persistence_mark_saved(const Stockpile* stockpile) {
    if (stockpile != nullptr) mark_saved(tables().stockpiles, stockpile->id.value);
}

void block_persistence_set_checkpoint_time(const Block* block, f64 time) {
    if (block == nullptr) return;
    // Creates the state when missing, so a checkpoint time can be recorded for a block that has
    // never been marked.
    BlockPersistenceState* state = lookup(tables().blocks, block->id.value, true);
    if (state != nullptr) state->last_generated_checkpoint_time = time;
}

// ---- clear dirty ----

void block_persistence_clear_dirty(const Block* block) {
    if (block != nullptr) clear_dirty(tables().blocks, block->id.value);
}
void entity_persistence_clear_dirty(const Entity* entity) {
    if (entity != nullptr) clear_dirty(tables().entities, entity->id.value);
}
void task_persistence_clear_dirty(const Task* task) {
    if (task != nullptr) clear_dirty(tables().tasks, task->id.value);
}
void stockpile_persistence_clear_dirty(const Stockpile* stockpile) {
    if (stockpile != nullptr) clear_dirty(tables().stockpiles, stockpile->id.value);
}

// ---- mark dirty ----

void block_mark_persist_dirty_id(block_id id) { mark_dirty(tables().blocks, &DbState::block_dirty_ids, id.value); }
void entity_mark_persist_dirty_id(entity_id id) {
    mark_dirty(tables().entities, &DbState::entity_dirty_ids, id.value);
}
void item_mark_persist_dirty_id(item_id id) { mark_dirty(tables().items, &DbState::item_dirty_ids, id.value); }
void task_mark_db_dirty_id(task_id id) { mark_dirty(tables().tasks, &DbState::task_dirty_ids, id.value); }
void stockpile_mark_db_dirty_id(stockpile_id id) {
    mark_dirty(tables().stockpiles, &DbState::stockpile_dirty_ids, id.value);
}

void block_mark_persist_dirty(const Block* block) {
    // The object wrappers ignore null and pass the typed id on to the id forms above.
    if (block != nullptr) block_mark_persist_dirty_id(block->id);
}
void entity_mark_persist_dirty(const Entity* entity) {
    if (entity != nullptr) entity_mark_persist_dirty_id(entity->id);
}
void item_mark_persist_dirty(const ItemStack* stack) {
    if (stack != nullptr) item_mark_persist_dirty_id(stack->id);
}
void task_mark_db_dirty(const Task* task) {
    if (task != nullptr) task_mark_db_dirty_id(task->id);
}
void stockpile_mark_db_dirty(const Stockpile* stockpile) {
    if (stockpile != nullptr) stockpile_mark_db_dirty_id(stockpile->id);
}

// ---- removal ----

void remove_block_persistence_state(block_id id) { tables().blocks.erase(id.value); }
// Each removal erases only the state entry: an id already in a dirty queue or retry list stays
// there, and a later mark starts a fresh state.
void remove_entity_persistence_state(entity_id id) { tables().entities.erase(id.value); }
void remove_item_persistence_state(item_id id) { tables().items.erase(id.value); }
void remove_task_persistence_state(task_id id) { tables().tasks.erase(id.value); }
void remove_stockpile_persistence_state(stockpile_id id) { tables().stockpiles.erase(id.value); }
void remove_bid_order_persistence_state(bid_order_id id) { tables().bid_orders.erase(id.value); }
void remove_ask_order_persistence_state(ask_order_id id) { tables().ask_orders.erase(id.value); }
void remove_transaction_persistence_state(transaction_id id) { tables().transactions.erase(id.value); }

// ---- retries ----

void queue_task_persistence_retry(task_id id) {
    // Retries append the id directly, without reading or setting the dirty flag, so an id already
    // queued can be appended a second time.
    if (id.value != 0) append_dirty(&DbState::task_dirty_ids, id.value);
}
void queue_entity_persistence_retry(entity_id id) {
    if (id.value != 0) append_dirty(&DbState::entity_dirty_ids, id.value);
}
void queue_stockpile_persistence_retry(stockpile_id id) {
    if (id.value != 0) append_dirty(&DbState::stockpile_dirty_ids, id.value);
}
void queue_item_persistence_retry(item_id id) {
    if (id.value != 0) append_dirty(&DbState::item_dirty_ids, id.value);
}
void queue_block_persistence_retry(block_id id) {
    if (id.value != 0) append_dirty(&DbState::block_dirty_ids, id.value);
}

// Delete retries go through append_unique: each id is held once, under queue_mutex.
void queue_task_persistence_delete_retry(task_id id) { append_unique(tables().task_delete_retry_ids, id.value); }
void queue_entity_persistence_delete_retry(entity_id id) {
    append_unique(tables().entity_delete_retry_ids, id.value);
}
void queue_item_persistence_delete_retry(item_id id) { append_unique(tables().item_delete_retry_ids, id.value); }

void queue_block_row_retry(const BlockRowRetry& row) {
    // Rows with id 0 are ignored.
    if (row.id == 0) return;
    std::lock_guard lock(queue_mutex());
    std::vector<BlockRowRetry>& queue = tables().block_row_retries;
    // A newer payload for the same row replaces the queued one. For example, a queued delete of
    // row 9 followed by a tombstone for row 9 leaves only the tombstone.
    for (BlockRowRetry& queued : queue) {
        if (queued.id == row.id) {
            queued = row;
            return;
        }
    }
    queue.push_back(row);
}

// ---- exchange writes ----

namespace {

template <typename State>
void queue_write(State& state, std::vector<u64>& queue) {
    // The queued flag keeps each state to one entry in its write list until take_writes clears it.
    if (state.queued) return;
    state.queued = true;
    queue.push_back(state.id.value);
}

// Creates the state (with its exchange) if needed, sets dirty, and queues one write for it.
template <typename State>
void mark_exchange_dirty(StateTable<State>& table, std::vector<u64>& queue, u64 id, block_id exchange_id) {
    if (id == 0) return;
    State* state = order_lookup(table, decltype(State::id){id}, exchange_id, true);
    state->dirty = true;
    queue_write(*state, queue);
}

// Only a known state can request a delete. An id with no state is passed over, and no write is
// queued for it.
template <typename State>
void request_delete(StateTable<State>& table, std::vector<u64>& queue, u64 id) {
    auto found = table.find(id);
    if (found == table.end()) return;
    found->second.delete_requested = true;
    queue_write(found->second, queue);
}

// Re-queues a write for a state that already exists, leaving its flags as they are.
template <typename State>
void queue_existing(StateTable<State>& table, std::vector<u64>& queue, u64 id) {
    auto found = table.find(id);
    if (found != table.end()) queue_write(found->second, queue);
}

// Used for the main-thread exchange lists, so it takes no lock; id 0 and duplicates are skipped.
void append_once(std::vector<u64>& queue, u64 id) {
    if (id != 0 && std::find(queue.begin(), queue.end(), id) == queue.end()) queue.push_back(id);
}

template <typename State>
void take_writes(StateTable<State>& table, std::vector<u64>& queue, std::vector<u64>& into) {
    // Clearing into first means the swap leaves the shared list empty. Clearing each queued flag
    // afterwards lets a later mark queue the id again, even while the taken copy is being written.
    into.clear();
    into.swap(queue);
    for (u64 id : into) {
        auto found = table.find(id);
        if (found != table.end()) found->second.queued = false;
    }
}

// A failed order write: dirty again while the order is stored, and unsaved
// when its create did not land.
template <typename State>
void route_failed_order_write(StateTable<State>& table, std::vector<u64>& writes, std::vector<u64>& delete_retries,
                              std::string_view op, u64 id) {
    // A failed order delete goes only to the delete retry list, never into the write list.
    if (op == "delete") {
        append_once(delete_retries, id);
        return;
    }
    auto found = table.find(id);
    // A write whose state has been removed in the meantime is dropped.
    if (found == table.end()) return;
    State& state = found->second;
    state.dirty = true;
    // A failed create also clears saved, recording that the row was not created. A failed update
    // keeps saved and is only marked dirty and queued again.
    if (op == "create") state.saved = false;
    queue_write(state, writes);
}

}  // namespace

// The exchange marks and deletes run on the main thread and use the tables directly, without the
// queue mutex.
void bid_order_persistence_mark_dirty(bid_order_id id, block_id exchange_id) {
    mark_exchange_dirty(tables().bid_orders, tables().bid_order_writes, id.value, exchange_id);
}
void ask_order_persistence_mark_dirty(ask_order_id id, block_id exchange_id) {
    mark_exchange_dirty(tables().ask_orders, tables().ask_order_writes, id.value, exchange_id);
}
void transaction_persistence_mark_dirty(transaction_id id, block_id exchange_id) {
    mark_exchange_dirty(tables().transactions, tables().transaction_writes, id.value, exchange_id);
}
void bid_order_persistence_request_delete(bid_order_id id) {
    request_delete(tables().bid_orders, tables().bid_order_writes, id.value);
}
void ask_order_persistence_request_delete(ask_order_id id) {
    request_delete(tables().ask_orders, tables().ask_order_writes, id.value);
}
void queue_bid_order_persistence_write(bid_order_id id) {
    queue_existing(tables().bid_orders, tables().bid_order_writes, id.value);
}
void queue_ask_order_persistence_write(ask_order_id id) {
    queue_existing(tables().ask_orders, tables().ask_order_writes, id.value);
}
void queue_transaction_persistence_write(transaction_id id) {
    queue_existing(tables().transactions, tables().transaction_writes, id.value);
}
void queue_bid_order_persistence_delete_retry(bid_order_id id) { append_once(tables().bid_order_delete_retries, id.value); }
void queue_ask_order_persistence_delete_retry(ask_order_id id) { append_once(tables().ask_order_delete_retries, id.value); }

// Hands over the order deletes and every write list in one call, leaving each list empty and each
// taken state free to queue again.
void persistence_take_exchange_writes(TakenExchangeWrites& into) {
    PersistenceTables& t = tables();
    into.bid_deletes.clear();
    into.bid_deletes.swap(t.bid_order_delete_retries);
    into.ask_deletes.clear();
    into.ask_deletes.swap(t.ask_order_delete_retries);
    take_writes(t.ask_orders, t.ask_order_writes, into.asks);
    take_writes(t.bid_orders, t.bid_order_writes, into.bids);
    take_writes(t.transactions, t.transaction_writes, into.transactions);
}

// Counts list entries, not distinct states; with the queued flag these are the same.
s64 persistence_exchange_writes_waiting() {
    const PersistenceTables& t = tables();
    return static_cast<s64>(t.bid_order_writes.size() + t.ask_order_writes.size() + t.transaction_writes.size());
}

s64 persistence_exchange_deletes_waiting() {
    const PersistenceTables& t = tables();
    return static_cast<s64>(t.bid_order_delete_retries.size() + t.ask_order_delete_retries.size());
}

// Drops all exchange states and lists together, so no queued id outlives its state here.
void reset_exchange_persistence_states() {
    PersistenceTables& t = tables();
    t.bid_orders.clear();
    t.ask_orders.clear();
    t.transactions.clear();
    t.bid_order_writes.clear();
    t.ask_order_writes.clear();
    t.transaction_writes.clear();
    t.bid_order_delete_retries.clear();
    t.ask_order_delete_retries.clear();
}

void release_exchange_persistence_states(block_id exchange) {
    if (exchange.value == 0) return;
    PersistenceTables& t = tables();
    auto drop = [&](auto& table) {
        // Matches on the exchange recorded by order_lookup; a state still holding exchange 0 is
        // not released by any nonzero exchange.
        std::erase_if(table, [&](const auto& entry) { return entry.second.exchange_id == exchange; });
    };
    drop(t.bid_orders);
    drop(t.ask_orders);
    drop(t.transactions);
    // Queued ids without a state are passed over by the flush.
}

// ---- queues as a whole ----

TakenPersistenceQueues persistence_take_queues(DbState& db) {
    // Convenience form that returns a freshly filled TakenPersistenceQueues.
    TakenPersistenceQueues taken;
    persistence_take_queues(db, taken);
    return taken;
}

void persistence_take_queues(DbState& db, TakenPersistenceQueues& taken) {
    // The taken vectors are emptied outside the lock. Each swap then hands the cleared vector back
    // to its queue, so the queue ends empty and keeps reusing storage.
    taken.task_deletes.clear();
    taken.entity_deletes.clear();
    taken.block_row_retries.clear();
    taken.item_deletes.clear();
    taken.tasks.clear();
    taken.stockpiles.clear();
    taken.entities.clear();
    taken.items.clear();
    taken.blocks.clear();
    PersistenceTables& t = tables();
    // Locks the passed db's mutex directly rather than queue_mutex; the bound DbState is the one
    // whose mutex guards the appends.
    std::lock_guard lock(db.persistence_mutex);
    taken.task_deletes.swap(t.task_delete_retry_ids);
    taken.entity_deletes.swap(t.entity_delete_retry_ids);
    taken.block_row_retries.swap(t.block_row_retries);
    taken.item_deletes.swap(t.item_delete_retry_ids);
    taken.tasks.swap(db.task_dirty_ids);
    taken.stockpiles.swap(db.stockpile_dirty_ids);
    taken.entities.swap(db.entity_dirty_ids);
    taken.items.swap(db.item_dirty_ids);
    taken.blocks.swap(db.block_dirty_ids);
}

// Clears every table, retry list and in-flight row, then the flush's failure-mode bookkeeping,
// then the bound connection's dirty queues.
void reset_server_persistence_state() {
    PersistenceTables& t = tables();
    t.blocks.clear();
    t.stockpiles.clear();
    t.items.clear();
    t.entities.clear();
    t.tasks.clear();
    reset_exchange_persistence_states();
    t.task_delete_retry_ids.clear();
    t.entity_delete_retry_ids.clear();
    t.item_delete_retry_ids.clear();
    t.block_row_retries.clear();
    t.block_rows_in_flight.clear();
    persistence_flush_reset();
    // Without a bound connection there are no DbState queues to clear.
    if (t.db != nullptr) {
        t.db->task_dirty_ids.clear();
        t.db->stockpile_dirty_ids.clear();
        t.db->entity_dirty_ids.clear();
        t.db->item_dirty_ids.clear();
        t.db->block_dirty_ids.clear();
    }
}
// Registered to run when connections are reset, in the tables' slot of that reset order.
LIFETIME_RESET(Lifetime::CONNECTIONS, LIFETIME_ORDER_TABLES, reset_server_persistence_state);

// Each accessor returns a copy taken under queue_mutex, so the caller can read it while other
// threads keep appending.
std::vector<u64> persistence_task_delete_retry_ids() {
    std::lock_guard lock(queue_mutex());
    return tables().task_delete_retry_ids;
}
std::vector<u64> persistence_entity_delete_retry_ids() {
    std::lock_guard lock(queue_mutex());
    return tables().entity_delete_retry_ids;
}
std::vector<u64> persistence_item_delete_retry_ids() {
    std::lock_guard lock(queue_mutex());
    return tables().item_delete_retry_ids;
}
std::vector<BlockRowRetry> persistence_block_row_retries() {
    std::lock_guard lock(queue_mutex());
    return tables().block_row_retries;
}

// A later statement for the same row replaces the remembered one along with its batch id.
void persistence_remember_block_row(const BlockRowRetry& row, u64 batch_id) {
    tables().block_rows_in_flight[row.id] = RememberedBlockRow{row, batch_id};
}
const BlockRowRetry* persistence_remembered_block_row(u64 id) {
    auto found = tables().block_rows_in_flight.find(id);
    return found == tables().block_rows_in_flight.end() ? nullptr : &found->second.row;
}
// For example, with rows remembered at batches 5, 6 and 7, forgetting before 7 keeps only the row
// from batch 7.
void persistence_forget_block_rows_before(u64 batch_id) {
    std::erase_if(tables().block_rows_in_flight, [&](const auto& entry) { return entry.second.batch_id < batch_id; });
}

// ---- requeue ----

PersistenceObjectLookups& persistence_object_lookups() {
    // The two lookups not given here start null. The requeue checks each lookup for null and skips
    // that object's re-mark when it is missing.
    static PersistenceObjectLookups lookups{nullptr, nullptr, &world_get_entity_raw, &get_item_raw, &world_get_block_raw};
    return lookups;
}

// Restores only the three world lookups and leaves the other two as they were.
void persistence_use_world_lookups() {
    PersistenceObjectLookups& l = persistence_object_lookups();
    l.get_entity_raw = &world_get_entity_raw;
    l.get_item_raw = &get_item_raw;
    l.get_block_raw = &world_get_block_raw;
}

// Maps a statement's operation and table to the kind used to key it, and returns false for a pair
// with no kind. The checks run in order, so the contract, user and clock tables are settled before
// the generic table names below.
bool persistence_key_of(std::string_view op, std::string_view table, PersistKind* kind) {
    if (is_player_contract_write(op, table)) {
        *kind = PersistKind::PLAYER_CONTRACT;
        return true;
    }
    if (op == "update" && table == "users.starting_bundle") {
        *kind = PersistKind::STARTING_BUNDLE_MARKER;
        return true;
    }
    if (op == "update" && table == "users.camera") {
        *kind = PersistKind::PLAYER_CAMERA;
        return true;
    }
    if (op == "upsert" && table == "world_clock") {
        *kind = PersistKind::WORLD_CLOCK;
        return true;
    }
    if (op == "create" && (table == "users" || table == "chunk_claims")) {
        *kind = table == "users" ? PersistKind::ACCOUNT : PersistKind::HOME_CLAIM;
        return true;
    }
    // Orders accept delete, create or update. For example, ("upsert", "bid_orders") returns false.
    if (table == "bid_orders" || table == "ask_orders") {
        const bool bid = table == "bid_orders";
        if (op == "delete") {
            *kind = bid ? PersistKind::BID_ORDER_DELETE : PersistKind::ASK_ORDER_DELETE;
        } else if (op == "create" || op == "update") {
            *kind = bid ? PersistKind::BID_ORDER : PersistKind::ASK_ORDER;
        } else {
            return false;
        }
        return true;
    }
    if (table == "transactions") {
        // Only the create of a transaction has a kind.
        if (op != "create") return false;
        *kind = PersistKind::TRANSACTION;
        return true;
    }
    // A failed delete of a blocks row keys as BLOCK_ROW_RETRY, the same kind a tombstone's retry
    // carries.
    if (op == "delete") {
        if (table == "tasks") *kind = PersistKind::TASK_DELETE;
        else if (table == "entities") *kind = PersistKind::ENTITY_DELETE;
        else if (table == "blocks") *kind = PersistKind::BLOCK_ROW_RETRY;
        else if (table == "item_stacks") *kind = PersistKind::ITEM_DELETE;
        else return false;
        return true;
    }
    // Past this point only upserts have a kind. For example, ("update", "tasks") and ("upsert",
    // "users.timetable") both return false.
    if (op != "upsert") return false;
    if (table == "economic_production_events" || table == "economic_production_lines") {
        *kind = PersistKind::ECONOMY_EVENT;
        return true;
    }
    if (table == "daily_item_prices" || table == "daily_economy" || table == "daily_player_wealth" ||
        table == "daily_player_wealth_items") {
        *kind = PersistKind::ECONOMY_DAY;
        return true;
    }
    if (table == "tasks") *kind = PersistKind::TASK;
    else if (table == "stockpiles" || table == "stockpile_slots") *kind = PersistKind::STOCKPILE;
    else if (table == "entities") *kind = PersistKind::ENTITY;
    else if (table == "item_stacks" || table == "item_slots") *kind = PersistKind::ITEM;
    else if (table == "blocks") *kind = PersistKind::BLOCK;
    else return false;
    return true;
}

// Runs for each statement of a batch that did not commit. Each branch returns after it, so only
// one route applies, and statements of unknown tables or operations are dropped.
void persistence_route_failed_write(DbState&, const PendingResult& entry) {
    const PersistenceObjectLookups& l = persistence_object_lookups();
    // A contract write is retried as a whole contract, whichever of its three statements failed.
    if (is_player_contract_write(entry.op, entry.table)) {
        queue_player_contract_persistence_retry(player_contract_id{entry.object_id});
        return;
    }
    if (entry.op == "update" && entry.table == "users.starting_bundle") {
        // Hooked routes do nothing while their hook is null.
        if (persistence_flush_hooks().starting_bundle_marker_failed != nullptr) {
            persistence_flush_hooks().starting_bundle_marker_failed(entry.object_id, entry.connection_lost);
        }
        return;
    }
    if (entry.op == "update" && entry.table == "users.camera") {
        queue_player_camera_persistence_retry(player_id{entry.object_id});
        return;
    }
    if (entry.op == "upsert" && entry.table == "world_clock") {
        if (persistence_flush_hooks().world_clock_write_failed != nullptr) {
            persistence_flush_hooks().world_clock_write_failed(entry.connection_lost);
        }
        return;
    }
    // Account and home-claim rows carry the batch id and the connection_lost flag to their own
    // failure handlers.
    if (entry.op == "create" && entry.table == "users") {
        account_row_write_failed(player_id{entry.object_id}, entry.batch_id, entry.connection_lost);
        return;
    }
    if (entry.op == "create" && entry.table == "chunk_claims") {
        home_claim_write_failed(player_id{entry.object_id}, entry.batch_id, entry.connection_lost);
        return;
    }
    // From here on the exchange and world routes use the tables directly.
    PersistenceTables& t = tables();
    if (entry.table == "bid_orders") {
        route_failed_order_write(t.bid_orders, t.bid_order_writes, t.bid_order_delete_retries, entry.op, entry.object_id);
        return;
    }
    if (entry.table == "ask_orders") {
        route_failed_order_write(t.ask_orders, t.ask_order_writes, t.ask_order_delete_retries, entry.op, entry.object_id);
        return;
    }
    if (entry.table == "transactions") {
        auto found = t.transactions.find(entry.object_id);
        // Only a failed create of a transaction whose state still exists is requeued; it becomes
        // dirty and unsaved so it is created again.
        if (entry.op != "create" || found == t.transactions.end()) return;
        found->second.dirty = true;
        found->second.saved = false;
        queue_write(found->second, t.transaction_writes);
        return;
    }
    // Delete routes: stockpiles go to their hook, and tasks, entities and item stacks go to their
    // unique delete retry lists.
    if (entry.op == "delete") {
        if (entry.table == "stockpiles") {
            if (persistence_flush_hooks().queue_stockpile_delete_retry != nullptr) {
                persistence_flush_hooks().queue_stockpile_delete_retry(entry.object_id);
            }
            return;
        }
        if (entry.table == "tasks") {
            queue_task_persistence_delete_retry(task_id{entry.object_id});
        } else if (entry.table == "entities") {
            queue_entity_persistence_delete_retry(entity_id{entry.object_id});
        } else if (entry.table == "item_stacks") {
            // The stack has left memory; without a retry it would come back
            // at the next start.
            queue_item_persistence_delete_retry(item_id{entry.object_id});
        } else if (entry.table == "blocks") {
            // The remembered payload keeps the row's full contents; when it has been forgotten, a
            // row carrying only the id is queued instead.
            const BlockRowRetry* row = persistence_remembered_block_row(entry.object_id);
            if (row != nullptr) {
                queue_block_row_retry(*row);
            } else {
                BlockRowRetry plain;
                plain.id = entry.object_id;
                queue_block_row_retry(plain);
            }
        }
        return;
    }
    // Among the remaining operations, only upserts are retried.
    if (entry.op != "upsert") return;
    if (entry.table == "users.timetable") {
        queue_player_timetable_persistence_retry(player_id{entry.object_id});
        return;
    }
    if (is_economy_table(entry.table)) {
        if (persistence_flush_hooks().queue_economy_retry != nullptr) {
            persistence_flush_hooks().queue_economy_retry(entry.table, entry.object_id);
        }
        return;
    }
    if (entry.table == "blocks") {
        // A tombstone travels as an upsert of a destroyed block's row.
        const BlockRowRetry* row = persistence_remembered_block_row(entry.object_id);
        // A remembered row that is not a tombstone falls through to a plain block re-mark.
        if (row != nullptr && row->tombstone) {
            queue_block_row_retry(*row);
            return;
        }
        // The object is looked up again in memory. One that no longer exists, or whose lookup is
        // null, is not marked, and its failed write is dropped.
        Block* block = l.get_block_raw ? l.get_block_raw(block_id{entry.object_id}) : nullptr;
        if (block != nullptr) block_mark_persist_dirty(block);
    } else if (entry.table == "tasks") {
        // The task and stockpile lookups may be null until something sets them; with a null lookup
        // these rows are dropped as well.
        Task* task = l.get_task ? l.get_task(task_id{entry.object_id}) : nullptr;
        if (task != nullptr) task_mark_db_dirty(task);
    } else if (entry.table == "stockpiles") {
        Stockpile* stockpile = l.find_stockpile ? l.find_stockpile(stockpile_id{entry.object_id}) : nullptr;
        if (stockpile != nullptr) stockpile_mark_db_dirty(stockpile);
    } else if (entry.table == "entities") {
        Entity* entity = l.get_entity_raw ? l.get_entity_raw(entity_id{entry.object_id}) : nullptr;
        if (entity != nullptr) entity_mark_persist_dirty(entity);
    } else if (entry.table == "item_stacks") {
        ItemStack* stack = l.get_item_raw ? l.get_item_raw(item_id{entry.object_id}) : nullptr;
        if (stack != nullptr) item_mark_persist_dirty(stack);
    }
}

}  // namespace tamrik
