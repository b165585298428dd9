// Persistence bookkeeping: per persisted object whether its row exists
// (saved) and whether it changed since its row was last queued (dirty), the
// dirty queues the frame flush drains, the delete-retry queues, and the
// states of exchange orders and transactions with the queues of the exchange
// writes (the exchange flush, server/adapters/economy/exchange_persistence.h,
// drains them).
//
// Tables: process-wide hash tables keyed by object id, one per kind. They
// belong to the main thread and take no lock. A state pointer returned by a
// lookup stays valid until the next insertion into or removal from the same
// table (std::unordered_map keeps nodes stable on insert, but a reset or a
// removal of that id frees it).
//
// Queues: the five dirty queues live in DbState (task, stockpile, entity,
// item, block); the task and entity delete-retry queues and the two row-retry
// queues of destroyed blocks and item stacks are process-wide. Every append
// and the flush's take-over hold DbState::persistence_mutex; nothing else is
// locked while it is held. The exchange write queues (orders and
// transactions asking for a write, order deletes to try again) are
// main-thread only and take no lock: the market and its projections run
// there.
//
// The marks work on the DbState given by persistence_bind_db (the server's
// main connection, or a test's); before binding they only set flags.
//
// Threads: main thread only, apart from the queue appends, which are safe on
// any thread because they hold the mutex.
#pragma once

#include "engine/types.h"
#include "game/object/object.h"
#include "server/database/block_records.h"
#include "server/database/postgres_backend.h"

#include <string>
#include <vector>

namespace tamrik {

struct BlockPersistenceState {
    bool dirty = false;
    bool saved = false;
    f64 last_generated_checkpoint_time = 0.0;
    // A world-generated block's change inside its checkpoint interval waits
    // for the interval's end.
    bool rewrite_deferred = false;
};

struct EntityPersistenceState {
    bool dirty = false;
    bool saved = false;
    f64 last_persist_time = 0.0;
    // An UPDATE inside the rewrite interval waits for the interval's end.
    bool rewrite_deferred = false;
};

struct ItemPersistenceState {
    bool dirty = false;
    bool saved = false;
};

struct TaskPersistenceState {
    bool dirty = false;
    bool saved = false;
};

struct StockpilePersistenceState {
    bool dirty = false;
    bool saved = false;
};

// `queued`: the id waits in its exchange write queue (at most once).
struct BidOrderPersistenceState {
    bid_order_id id;
    block_id exchange_id;
    bool dirty = false;
    bool saved = false;
    bool delete_requested = false;
    bool queued = false;
};

struct AskOrderPersistenceState {
    ask_order_id id;
    block_id exchange_id;
    bool dirty = false;
    bool saved = false;
    bool delete_requested = false;
    bool queued = false;
};

struct TransactionPersistenceState {
    transaction_id id;
    block_id exchange_id;
    bool dirty = false;
    bool saved = false;
    bool queued = false;
};

// The object the flush and the requeue talk about: its kind and id.
enum class PersistKind : u8 {
    TASK = 0,
    STOCKPILE = 1,
    ENTITY = 2,
    ITEM = 3,
    BLOCK = 4,
    TASK_DELETE = 5,
    ENTITY_DELETE = 6,
    BLOCK_ROW_RETRY = 7,  // delete or tombstone of a destroyed block
    ITEM_DELETE = 8,
    PLAYER_CONTRACT = 9,  // the contract row and its terms, written whole
    ECONOMY_EVENT = 10,   // an accepted production event with its lines
    ECONOMY_DAY = 11,     // a closed day with its prices, record and wealth
    BID_ORDER = 12,       // create or volume update of an order's row
    ASK_ORDER = 13,
    TRANSACTION = 14,     // create of a fill's row
    BID_ORDER_DELETE = 15,
    ASK_ORDER_DELETE = 16,
    STARTING_BUNDLE_MARKER = 17,  // a player's users.starting_bundle_issued
    PLAYER_CAMERA = 18,           // a player's saved camera (users.camera)
    WORLD_CLOCK = 19,             // the world clock's row
    ACCOUNT = 20,                 // a new account's users row (and subscription row)
    HOME_CLAIM = 21,              // a player's chunk_claims row
};

struct PersistKey {
    PersistKind kind = PersistKind::TASK;
    u64 id = 0;
    friend bool operator==(PersistKey, PersistKey) = default;
};

struct PersistKeyHash {
    std::size_t operator()(PersistKey key) const noexcept {
        return std::hash<u64>{}(key.id * 16 + static_cast<u64>(key.kind));
    }
};

// The seven queues the flush takes in one hold of the mutex (plus the two
// row-retry queues of destroyed blocks and item stacks).
struct TakenPersistenceQueues {
    std::vector<u64> task_deletes;
    std::vector<u64> entity_deletes;
    std::vector<BlockRowRetry> block_row_retries;
    std::vector<u64> item_deletes;
    std::vector<u64> tasks;
    std::vector<u64> stockpiles;
    std::vector<u64> entities;
    std::vector<u64> items;
    std::vector<u64> blocks;
};

// ---- binding ----

// The connection whose dirty queues the marks fill (null: none).
void persistence_bind_db(DbState* db);
DbState* persistence_bound_db();

// ---- state lookups (id 0 never has a state) ----

BlockPersistenceState* block_persistence_state(block_id id, bool create);
EntityPersistenceState* entity_persistence_state(entity_id id, bool create);
ItemPersistenceState* item_persistence_state(item_id id, bool create);
TaskPersistenceState* task_persistence_state(task_id id, bool create);
StockpilePersistenceState* stockpile_persistence_state(stockpile_id id, bool create);
BidOrderPersistenceState* bid_order_persistence_state(bid_order_id id, block_id exchange_id, bool create);
AskOrderPersistenceState* ask_order_persistence_state(ask_order_id id, block_id exchange_id, bool create);
TransactionPersistenceState* transaction_persistence_state(transaction_id id, block_id exchange_id, bool create);

// ---- queries (never create a state; false / 0 for null or no state) ----

bool block_persistence_is_dirty(const Block* block);
bool block_persistence_is_saved(const Block* block);
f64 block_persistence_checkpoint_time(const Block* block);
// The deferred-rewrite flag of a world-generated block: set (true when it
// was not set yet, the caller then files the block) and cleared (true when
// it was set), as the entity's below.
bool block_persistence_defer_rewrite(const Block* block);
bool block_persistence_take_deferred_rewrite(const Block* block);
bool entity_persistence_is_dirty(const Entity* entity);
bool entity_persistence_is_saved(const Entity* entity);
f64 entity_persistence_last_persist_time(const Entity* entity);
// Sets the entity's deferred-rewrite flag; true when it was not set yet
// (the caller then queues the entity). False for null.
bool entity_persistence_defer_rewrite(const Entity* entity);
// Clears the flag; true when it was set.
bool entity_persistence_take_deferred_rewrite(const Entity* entity);
bool item_persistence_is_dirty(const ItemStack* stack);
bool item_persistence_is_saved(const ItemStack* stack);
bool task_persistence_is_dirty(const Task* task);
bool task_persistence_is_saved(const Task* task);
bool stockpile_persistence_is_dirty(const Stockpile* stockpile);
bool stockpile_persistence_is_saved(const Stockpile* stockpile);

// ---- mark saved (saved, not dirty; creates the state) ----

void block_persistence_mark_saved(const Block* block);
void entity_persistence_mark_saved(const Entity* entity);  // also stamps last_persist_time
void item_persistence_mark_saved(const ItemStack* stack);
void task_persistence_mark_saved(const Task* task);
void stockpile_persistence_mark_saved(const Stockpile* stockpile);

void block_persistence_set_checkpoint_time(const Block* block, f64 time);

// ---- clear dirty (saved untouched; nothing created) ----

void block_persistence_clear_dirty(const Block* block);
void entity_persistence_clear_dirty(const Entity* entity);
void task_persistence_clear_dirty(const Task* task);
void stockpile_persistence_clear_dirty(const Stockpile* stockpile);

// ---- mark dirty: a clean-to-dirty change queues the id once ----

void block_mark_persist_dirty(const Block* block);
void entity_mark_persist_dirty(const Entity* entity);
void item_mark_persist_dirty(const ItemStack* stack);
void task_mark_db_dirty(const Task* task);
void stockpile_mark_db_dirty(const Stockpile* stockpile);

// The same by id, for callers that hold only the id (requeue, retries).
void block_mark_persist_dirty_id(block_id id);
void entity_mark_persist_dirty_id(entity_id id);
void item_mark_persist_dirty_id(item_id id);
void task_mark_db_dirty_id(task_id id);
void stockpile_mark_db_dirty_id(stockpile_id id);

// ---- removal ----

void remove_block_persistence_state(block_id id);
void remove_entity_persistence_state(entity_id id);
void remove_item_persistence_state(item_id id);
void remove_task_persistence_state(task_id id);
void remove_stockpile_persistence_state(stockpile_id id);
void remove_bid_order_persistence_state(bid_order_id id);
void remove_ask_order_persistence_state(ask_order_id id);
void remove_transaction_persistence_state(transaction_id id);

// ---- retries ----

// Appends the id to its dirty queue again without a test (the write could
// not be queued; the dirty flag is still set). Id 0 is ignored.
void queue_task_persistence_retry(task_id id);
void queue_entity_persistence_retry(entity_id id);
void queue_stockpile_persistence_retry(stockpile_id id);
void queue_item_persistence_retry(item_id id);
void queue_block_persistence_retry(block_id id);

// Delete retries: appended unless already queued. Id 0 is ignored.
void queue_task_persistence_delete_retry(task_id id);
void queue_entity_persistence_delete_retry(entity_id id);
void queue_item_persistence_delete_retry(item_id id);
// A block delete or tombstone; an entry for the same id replaces the older.
void queue_block_row_retry(const BlockRowRetry& row);

// ---- exchange writes ----

// Asks the exchange flush for a write of the order or transaction: finds or
// creates its state (with the exchange's id), sets dirty and queues the id
// unless it waits already. Id 0 is ignored.
void bid_order_persistence_mark_dirty(bid_order_id id, block_id exchange_id);
void ask_order_persistence_mark_dirty(ask_order_id id, block_id exchange_id);
void transaction_persistence_mark_dirty(transaction_id id, block_id exchange_id);
// Asks for the deletion of a saved order's row (delete_requested) and queues
// the id; nothing without a state.
void bid_order_persistence_request_delete(bid_order_id id);
void ask_order_persistence_request_delete(ask_order_id id);
// Queues the id again (its write could not be queued, or it left the
// flush's hold still asking for one); nothing without a state.
void queue_bid_order_persistence_write(bid_order_id id);
void queue_ask_order_persistence_write(ask_order_id id);
void queue_transaction_persistence_write(transaction_id id);
// An order delete that did not reach the database (its order and state are
// gone): tried again by the exchange flush. Appended unless queued; id 0 is
// ignored.
void queue_bid_order_persistence_delete_retry(bid_order_id id);
void queue_ask_order_persistence_delete_retry(ask_order_id id);

// The ids waiting for the exchange flush, taken in one go (the states'
// `queued` flags cleared); the buffers' old contents are dropped.
struct TakenExchangeWrites {
    std::vector<u64> bid_deletes;
    std::vector<u64> ask_deletes;
    std::vector<u64> asks;
    std::vector<u64> bids;
    std::vector<u64> transactions;
};
void persistence_take_exchange_writes(TakenExchangeWrites& into);
// What waits (objects: queued orders and transactions; statements: delete
// retries).
s64 persistence_exchange_writes_waiting();
s64 persistence_exchange_deletes_waiting();

// Drops every order and transaction state of the exchange (its block is
// going), and every state with the queues.
void release_exchange_persistence_states(block_id exchange);
void reset_exchange_persistence_states();

// ---- queues as a whole ----

// Moves every queue out under the mutex, leaving them empty.
TakenPersistenceQueues persistence_take_queues(DbState& db);
// The same into buffers the caller keeps: their old contents are dropped and
// their storage goes back to the queues, so a frame's flush allocates nothing.
void persistence_take_queues(DbState& db, TakenPersistenceQueues& into);

// Empties every table and queue and forgets the flush's failure-mode
// bookkeeping (start-up, state load, world reset, shutdown).
void reset_server_persistence_state();

// Copies of the queues for inspection (tests, diagnostics).
std::vector<u64> persistence_task_delete_retry_ids();
std::vector<u64> persistence_entity_delete_retry_ids();
std::vector<u64> persistence_item_delete_retry_ids();
std::vector<BlockRowRetry> persistence_block_row_retries();

// The retry payload of a block row statement that is queued now, kept until
// its batch is known to have committed (see persistence_flush.h).
// batch_id: the batch the statement joined.
void persistence_remember_block_row(const BlockRowRetry& row, u64 batch_id);
const BlockRowRetry* persistence_remembered_block_row(u64 id);
// Drops the payloads of batches below batch_id (their outcome is known: a
// rolled-back one has already queued its retry).
void persistence_forget_block_rows_before(u64 batch_id);

// ---- requeue ----

// The lookups the requeue and the flush use to find live objects by id.
// Each may be null (that kind is then treated as gone). Items, tasks and
// stockpiles are wired by their own subsystems.
struct PersistenceObjectLookups {
    Task* (*get_task)(task_id id) = nullptr;
    Stockpile* (*find_stockpile)(stockpile_id id) = nullptr;
    Entity* (*get_entity_raw)(entity_id id) = nullptr;  // destroyed included
    ItemStack* (*get_item_raw)(item_id id) = nullptr;    // destroyed included
    Block* (*get_block_raw)(block_id id) = nullptr;      // destroyed included
};

// The lookups in use; the defaults find blocks, entities and item stacks in
// the world map and its item pools.
PersistenceObjectLookups& persistence_object_lookups();
void persistence_use_world_lookups();

// Routes one write that did not reach the database back by its labels: a
// failed task or entity delete to its delete-retry queue, a failed block or
// item-stack delete or tombstone to its row-retry queue, a failed upsert of a
// task, stockpile, entity, item stack or block marks the live object dirty
// again, a failed timetable write goes to the timetable retry list, and any
// failed statement of a contract write puts the contract on the contract
// retry list, a failed economy write ("upsert" of "economic_*", "daily_*" or
// "economy_state") goes to the economy's retry route
// (PersistenceFlushHooks::queue_economy_retry). Exchange writes: a failed
// order create or volume update makes the order dirty again while its state
// exists (a create also unsaved), a failed order delete goes to its
// delete-retry queue, a failed transaction create makes the fill dirty and
// unsaved. A failed starting-bundle marker goes back to the starter state's
// pending markers (PersistenceFlushHooks::starting_bundle_marker_failed), a
// failed camera update puts its player on the camera retry list, a failed
// world-clock write is owed again (PersistenceFlushHooks::world_clock_write_failed),
// and a failed account create or home claim insert is held to be sent again
// (account_persistence.h). Other labels are dropped here.
void persistence_route_failed_write(DbState& db, const PendingResult& entry);

// The kind a (op, table) label pair belongs to; false for labels outside the
// object kinds.
bool persistence_key_of(std::string_view op, std::string_view table, PersistKind* kind);

}  // namespace tamrik
