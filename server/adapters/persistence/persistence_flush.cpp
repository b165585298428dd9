#include "server/adapters/persistence/persistence_flush.h"

#include "engine/definitions.h"
#include "game/world/chunk.h"
#include "server/adapters/persistence/camera_persistence.h"
#include "server/adapters/persistence/account_persistence.h"
#include "server/adapters/persistence/object_writes.h"
#include "server/adapters/persistence/player_contract_persistence.h"
#include "server/database/pipeline.h"
#include "server/database/type_registry.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace tamrik {

namespace {

// A batch whose outcome is not known yet.
struct SentBatch {
    u64 id = 0;
    bool probe = false;            // sent apart in failure mode
    std::vector<PersistKey> keys;  // probe batches: the objects it carries
    // Probe batches: those of the objects whose own statements it holds (one
    // with a write in flight elsewhere rides along without): only these land
    // when it commits.
    std::vector<PersistKey> wrote;
    bool resolved = false;  // outcome read; dropped from the list
};

struct FailureTracking {
    std::vector<SentBatch> sent;
    std::unordered_set<u64> rolled_back;                         // batch ids handed back
    // Batch ids whose writes came back because the connection was lost: no
    // verdict on the writes themselves.
    std::unordered_set<u64> lost;
    std::unordered_map<u64, std::vector<PersistKey>> returned;  // batch id -> objects handed back
    s64 consecutive_rollbacks = 0;
    // Objects handed back by a rolled-back frame batch -> the first batch id
    // sent after they were queued again. With results a frame or more late,
    // the batches between carry other writes and commit, so "two batches in
    // a row" alone would never see a write that fails every time it is sent.
    std::unordered_map<PersistKey, u64, PersistKeyHash> rolled_back_once;
    bool failure_mode = false;
    // Objects kept out of the normal batch: waiting in a group, in a probe
    // batch in flight, or isolated.
    std::unordered_set<PersistKey, PersistKeyHash> held;
    std::vector<std::vector<PersistKey>> groups;
    std::unordered_map<PersistKey, f64, PersistKeyHash> isolated;  // key -> next retry time
    // Deletes and tombstones held apart keep their payload here.
    std::unordered_map<u64, BlockRowRetry> held_block_rows;
};

FailureTracking& tracking() {
    static FailureTracking instance;
    return instance;
}

struct BacklogCounter {
    PersistenceBacklogUnit unit = PersistenceBacklogUnit::OBJECTS;
    PersistenceBacklogCountProc count = nullptr;
};

// Filled during static initialisation (PERSISTENCE_BACKLOG_COUNTER).
std::vector<BacklogCounter>& backlog_counters() {
    static std::vector<BacklogCounter> counters;
    return counters;
}

struct KeyLabel {
    std::string_view op;
    std::string_view table;
};

KeyLabel label_of(PersistKey key) {
    switch (key.kind) {
        case PersistKind::TASK: return {"upsert", "tasks"};
        case PersistKind::STOCKPILE: return {"upsert", "stockpiles"};
        case PersistKind::ENTITY: return {"upsert", "entities"};
        case PersistKind::ITEM: return {"upsert", "item_stacks"};
        case PersistKind::BLOCK: return {"upsert", "blocks"};
        case PersistKind::TASK_DELETE: return {"delete", "tasks"};
        case PersistKind::ENTITY_DELETE: return {"delete", "entities"};
        case PersistKind::ITEM_DELETE: return {"delete", "item_stacks"};
        case PersistKind::PLAYER_CONTRACT: return {"upsert", "player_contracts"};
        case PersistKind::BID_ORDER: {
            const BidOrderPersistenceState* state = bid_order_persistence_state(bid_order_id{key.id}, {}, false);
            return {state && state->saved ? "update" : "create", "bid_orders"};
        }
        case PersistKind::ASK_ORDER: {
            const AskOrderPersistenceState* state = ask_order_persistence_state(ask_order_id{key.id}, {}, false);
            return {state && state->saved ? "update" : "create", "ask_orders"};
        }
        case PersistKind::TRANSACTION: return {"create", "transactions"};
        case PersistKind::BID_ORDER_DELETE: return {"delete", "bid_orders"};
        case PersistKind::ASK_ORDER_DELETE: return {"delete", "ask_orders"};
        case PersistKind::STARTING_BUNDLE_MARKER: return {"update", "users.starting_bundle"};
        case PersistKind::PLAYER_CAMERA: return {"update", "users.camera"};
        case PersistKind::WORLD_CLOCK: return {"upsert", "world_clock"};
        case PersistKind::ACCOUNT: return {"create", "users"};
        case PersistKind::HOME_CLAIM: return {"create", "chunk_claims"};
        case PersistKind::ECONOMY_EVENT: return {"upsert", "economic_production_events"};
        case PersistKind::ECONOMY_DAY: return {"upsert", "daily_economy"};
        case PersistKind::BLOCK_ROW_RETRY: {
            auto found = tracking().held_block_rows.find(key.id);
            bool tombstone = found != tracking().held_block_rows.end() && found->second.tombstone;
            return {tombstone ? "upsert" : "delete", "blocks"};
        }
    }
    return {"", ""};
}

void requeue_pending_write(DbState& db, const PendingResult& entry) {
    FailureTracking& t = tracking();
    if (entry.connection_lost) {
        t.lost.insert(entry.batch_id);
        persistence_route_failed_write(db, entry);
        return;
    }
    t.rolled_back.insert(entry.batch_id);
    PersistKind kind;
    if (persistence_key_of(entry.op, entry.table, &kind)) {
        if (kind == PersistKind::BLOCK && entry.op == "upsert") {
            const BlockRowRetry* row = persistence_remembered_block_row(entry.object_id);
            if (row != nullptr && row->tombstone) kind = PersistKind::BLOCK_ROW_RETRY;
        }
        std::vector<PersistKey>& keys = t.returned[entry.batch_id];
        PersistKey key{kind, entry.object_id};
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    persistence_route_failed_write(db, entry);
}

// The object a key names is dirty (or, for a delete, still waiting).
bool key_still_dirty(PersistKey key) {
    const PersistenceObjectLookups& l = persistence_object_lookups();
    switch (key.kind) {
        case PersistKind::TASK: return l.get_task && task_persistence_is_dirty(l.get_task(task_id{key.id}));
        case PersistKind::STOCKPILE:
            return l.find_stockpile && stockpile_persistence_is_dirty(l.find_stockpile(stockpile_id{key.id}));
        case PersistKind::ENTITY:
            return l.get_entity_raw && entity_persistence_is_dirty(l.get_entity_raw(entity_id{key.id}));
        case PersistKind::ITEM: return l.get_item_raw && item_persistence_is_dirty(l.get_item_raw(item_id{key.id}));
        case PersistKind::BLOCK:
            return l.get_block_raw && block_persistence_is_dirty(l.get_block_raw(block_id{key.id}));
        case PersistKind::BID_ORDER: {
            const BidOrderPersistenceState* state = bid_order_persistence_state(bid_order_id{key.id}, {}, false);
            return state && (state->dirty || state->delete_requested);
        }
        case PersistKind::ASK_ORDER: {
            const AskOrderPersistenceState* state = ask_order_persistence_state(ask_order_id{key.id}, {}, false);
            return state && (state->dirty || state->delete_requested);
        }
        case PersistKind::TRANSACTION: {
            const TransactionPersistenceState* state = transaction_persistence_state(transaction_id{key.id}, {}, false);
            return state && state->dirty;
        }
        default: return false;
    }
}

// A held object leaves the hold: a mark that arrived while it was held was
// dropped from the normal batch, so a still-dirty object is queued again.
// landed: a commit confirmed its write (otherwise there was nothing to write).
void release_key(PersistKey key, bool landed) {
    FailureTracking& t = tracking();
    t.held.erase(key);
    if (t.isolated.erase(key) != 0 && landed) {
        KeyLabel label = label_of(key);
        log_info(LOG_TOPIC_DATABASE, "db persistence isolated write %.% id=% landed; it rejoins the frame batch",
                 label.op, label.table, key.id);
    }
    // The payload belongs to the row-retry key only: an upsert of the same
    // block id leaving the hold must not drop a tombstone still held.
    if (key.kind == PersistKind::BLOCK_ROW_RETRY) t.held_block_rows.erase(key.id);
    if (!key_still_dirty(key)) return;
    switch (key.kind) {
        case PersistKind::TASK: queue_task_persistence_retry(task_id{key.id}); break;
        case PersistKind::STOCKPILE: queue_stockpile_persistence_retry(stockpile_id{key.id}); break;
        case PersistKind::ENTITY: queue_entity_persistence_retry(entity_id{key.id}); break;
        case PersistKind::ITEM: queue_item_persistence_retry(item_id{key.id}); break;
        case PersistKind::BLOCK: queue_block_persistence_retry(block_id{key.id}); break;
        case PersistKind::BID_ORDER: queue_bid_order_persistence_write(bid_order_id{key.id}); break;
        case PersistKind::ASK_ORDER: queue_ask_order_persistence_write(ask_order_id{key.id}); break;
        case PersistKind::TRANSACTION: queue_transaction_persistence_write(transaction_id{key.id}); break;
        default: break;
    }
}

// The object is gone: no write of it will come again, so failure mode
// forgets it (a delete of it has a key of its own), wherever it waits. The
// lists keep their places (a probe may be walking them); a group left empty
// is dropped by the next probe.
void forget_gone(PersistKey key) {
    FailureTracking& t = tracking();
    if (!t.rolled_back_once.empty()) t.rolled_back_once.erase(key);
    if (t.held.empty() || t.held.erase(key) == 0) return;
    t.isolated.erase(key);
    for (std::vector<PersistKey>& group : t.groups) std::erase(group, key);
    for (SentBatch& batch : t.sent) {
        std::erase(batch.keys, key);
        std::erase(batch.wrote, key);
    }
}

// Nothing can be sent without it; a loss found in the middle of a flush
// closes the connection at once.
bool connected(const DbState& db) { return db.conn != nullptr && db.pipeline_active; }

void isolate_key(PersistKey key) {
    FailureTracking& t = tracking();
    t.held.insert(key);
    bool fresh = t.isolated.find(key) == t.isolated.end();
    t.isolated[key] = db_now_seconds() + PERSISTENCE_ISOLATED_RETRY_SECONDS;
    if (fresh) {
        KeyLabel label = label_of(key);
        log_error(LOG_TOPIC_DATABASE,
                  "db persistence isolated %.% id=%: its write fails on its own; it is kept out of the frame batch "
                  "and retried every % s",
                  label.op, label.table, key.id, PERSISTENCE_ISOLATED_RETRY_SECONDS);
    }
}

// Reads the outcome of every batch that has resolved since the last frame.
void update_failure_tracking(DbState& db) {
    FailureTracking& t = tracking();
    std::sort(t.sent.begin(), t.sent.end(), [](const SentBatch& a, const SentBatch& b) { return a.id < b.id; });
    // Writes handed back by now were queued again before the next batch.
    const u64 resend_batch = db.open_batch_statements > 0 ? db.open_batch_id : db.next_batch_id;
    for (SentBatch& batch : t.sent) {
        // Answered batches only: no walk over the results in flight.
        if (!db_async_batch_answered(db, batch.id)) continue;
        batch.resolved = true;
        bool rolled = t.rolled_back.erase(batch.id) != 0;
        std::vector<PersistKey> keys;
        if (auto found = t.returned.find(batch.id); found != t.returned.end()) {
            keys = std::move(found->second);
            t.returned.erase(found);
        }
        // A probe whose objects were all forgotten while it was in flight
        // (they are gone) has no verdict to give.
        if (batch.probe && batch.keys.empty()) {
            t.lost.erase(batch.id);
            continue;
        }
        if (t.lost.erase(batch.id) != 0) {
            // The connection went down under it: its writes are dirty again
            // and say nothing about a failing row. A probe keeps its objects
            // where they were: an isolated one stays isolated, anything else
            // (a group, or half of one that is alone now) waits in a group
            // for its next probe, since held objects stay out of the frame
            // batch and would otherwise never be written again.
            if (batch.probe && (batch.keys.size() > 1 || !t.isolated.contains(batch.keys.front()))) {
                t.groups.push_back(batch.keys);
            }
            continue;
        }
        if (!batch.probe) {
            t.consecutive_rollbacks = rolled ? t.consecutive_rollbacks + 1 : 0;
            bool again = false;
            if (rolled) {
                for (PersistKey key : keys) {
                    auto [entry, fresh] = t.rolled_back_once.try_emplace(key, resend_batch);
                    if (!fresh) {
                        again = true;
                        entry->second = resend_batch;
                    }
                }
            } else if (!t.rolled_back_once.empty()) {
                // This batch went out after those writes were queued again.
                std::erase_if(t.rolled_back_once, [&](const auto& entry) { return entry.second <= batch.id; });
            }
            if ((again || t.consecutive_rollbacks >= PERSISTENCE_FAILURE_MODE_ROLLBACKS) && !t.failure_mode) {
                t.failure_mode = true;
                log_error(LOG_TOPIC_DATABASE,
                          "db persistence failure mode: writes were rolled back twice in a row (% frame batches in "
                          "a row); they go out in smaller batches until the failing one stands alone",
                          t.consecutive_rollbacks);
            }
            if (rolled && t.failure_mode && !keys.empty()) {
                for (PersistKey key : keys) t.held.insert(key);
                t.groups.push_back(std::move(keys));
            }
            continue;
        }
        if (!rolled) {
            for (PersistKey key : batch.keys) {
                release_key(key, std::find(batch.wrote.begin(), batch.wrote.end(), key) != batch.wrote.end());
            }
            continue;
        }
        // A rolled-back probe: the objects it carried come back as a group,
        // or, alone, are isolated.
        if (batch.keys.size() == 1) {
            isolate_key(batch.keys.front());
        } else {
            t.groups.push_back(batch.keys);
        }
    }
    std::erase_if(t.sent, [](const SentBatch& batch) { return batch.resolved; });
    // Block row payloads of resolved batches are no longer needed: a
    // rolled-back one has queued its retry already.
    u64 first_open = db.pending_head < static_cast<s64>(db.pending_results.size())
                         ? db.pending_results[static_cast<std::size_t>(db.pending_head)].batch_id
                         : (db.open_batch_statements > 0 ? db.open_batch_id : db.next_batch_id);
    persistence_forget_block_rows_before(first_open);
    // Batches the flush did not send (closed by a drain or a barrier) are
    // never looked at above: what they handed back is dropped once their
    // outcome is known.
    const auto before_open = [&](u64 batch) { return batch < first_open; };
    if (!t.rolled_back.empty()) std::erase_if(t.rolled_back, before_open);
    if (!t.lost.empty()) std::erase_if(t.lost, before_open);
    if (!t.returned.empty()) std::erase_if(t.returned, [&](const auto& entry) { return before_open(entry.first); });

    if (t.failure_mode && t.groups.empty() && t.isolated.empty() && t.consecutive_rollbacks == 0 &&
        std::none_of(t.sent.begin(), t.sent.end(), [](const SentBatch& b) { return b.probe; })) {
        t.failure_mode = false;
        log_info(LOG_TOPIC_DATABASE, "db persistence failure mode ended");
    }
}

// ---- writes of one object ----

void count_delete(DbFlushStats& stats, bool ok) {
    if (ok) {
        stats.deletes += 1;
    } else {
        stats.never_submitted_deletes += 1;
    }
}

void write_task_delete(DbState& db, u64 id, DbFlushStats& stats) {
    bool ok = db_delete_task(db, task_id{id}).ok;
    count_delete(stats, ok);
    if (!ok) queue_task_persistence_delete_retry(task_id{id});
}

void write_entity_delete(DbState& db, u64 id, DbFlushStats& stats) {
    bool ok = db_delete_entity(db, entity_id{id}).ok;
    count_delete(stats, ok);
    if (!ok) queue_entity_persistence_delete_retry(entity_id{id});
}

void write_item_delete(DbState& db, u64 id, DbFlushStats& stats) {
    bool ok = db_delete_item(db, item_id{id}).ok;
    count_delete(stats, ok);
    if (!ok) queue_item_persistence_delete_retry(item_id{id});
}

void write_block_row_retry(DbState& db, const BlockRowRetry& row, DbFlushStats& stats) {
    bool ok = db_write_block_row_retry(db, row).ok;
    count_delete(stats, ok);
    if (!ok) queue_block_row_retry(row);
}

void write_task(DbState& db, u64 id, DbFlushStats& stats) {
    const PersistenceObjectLookups& l = persistence_object_lookups();
    Task* task = l.get_task ? l.get_task(task_id{id}) : nullptr;
    if (task == nullptr) {
        remove_task_persistence_state(task_id{id});
        forget_gone(PersistKey{PersistKind::TASK, id});
        return;
    }
    if (!task_persistence_is_dirty(task)) return;
    // A finished task's row goes with its destroy.
    if (task->state == TASK_STATE::COMPLETED || task->state == TASK_STATE::CANCELLED) return;
    if (db_upsert_task(db, task).ok) {
        task_persistence_mark_saved(task);
        stats.tasks += 1;
    } else {
        queue_task_persistence_retry(task_id{id});
    }
}

void write_stockpile(DbState& db, u64 id, DbFlushStats& stats) {
    const PersistenceObjectLookups& l = persistence_object_lookups();
    const PersistenceFlushHooks& hooks = persistence_flush_hooks();
    Stockpile* stockpile = l.find_stockpile ? l.find_stockpile(stockpile_id{id}) : nullptr;
    if (stockpile == nullptr) {
        forget_gone(PersistKey{PersistKind::STOCKPILE, id});
        return;
    }
    if (!stockpile_persistence_is_dirty(stockpile)) return;
    if (hooks.upsert_stockpile == nullptr || hooks.replace_stockpile_slots == nullptr) return;
    if (hooks.upsert_stockpile(db, stockpile).ok && hooks.replace_stockpile_slots(db, stockpile).ok) {
        stockpile_persistence_mark_saved(stockpile);
        stats.stockpiles += 1;
    } else {
        // Still dirty, so a later mark would not queue it: queue it again.
        queue_stockpile_persistence_retry(stockpile_id{id});
    }
}

void write_entity(DbState& db, u64 id, DbFlushStats& stats) {
    const PersistenceObjectLookups& l = persistence_object_lookups();
    Entity* entity = l.get_entity_raw ? l.get_entity_raw(entity_id{id}) : nullptr;
    const PersistKey key{PersistKind::ENTITY, id};
    if (entity == nullptr) {
        remove_entity_persistence_state(entity_id{id});
        forget_gone(key);
        return;
    }
    // A destroyed entity keeps its state for the destroy path.
    if (has_flag(entity->lifecycle_state, ENTITY_STATE::DESTROYED)) {
        forget_gone(key);
        return;
    }
    if (!entity_should_persist(entity)) {
        remove_entity_persistence_state(entity_id{id});
        forget_gone(key);
        return;
    }
    if (!entity_persistence_is_dirty(entity)) return;
    if (db_upsert_entity(db, entity).ok) {
        entity_persistence_mark_saved(entity);
        stats.entities += 1;
    } else {
        queue_entity_persistence_retry(entity_id{id});
    }
}

void write_item(DbState& db, u64 id, DbFlushStats& stats) {
    const PersistenceObjectLookups& l = persistence_object_lookups();
    ItemStack* stack = l.get_item_raw ? l.get_item_raw(item_id{id}) : nullptr;
    if (stack == nullptr || has_flag(stack->state, ITEM_STATE::DESTROYED)) {
        forget_gone(PersistKey{PersistKind::ITEM, id});
        return;
    }
    if (!item_persistence_is_dirty(stack)) return;
    if (db_upsert_item(db, stack).ok) {
        item_persistence_mark_saved(stack);
        stats.items += 1;
    } else {
        queue_item_persistence_retry(item_id{id});
    }
}

void write_block(DbState& db, u64 id, DbFlushStats& stats) {
    const PersistenceObjectLookups& l = persistence_object_lookups();
    Block* block = l.get_block_raw ? l.get_block_raw(block_id{id}) : nullptr;
    const bool owned = block != nullptr && block->owner_id.value != 0;
    if (block == nullptr || has_flag(block->state, BLOCK_STATE::DESTROYED) ||
        (!owned && !block_id_is_generated(block->id))) {
        forget_gone(PersistKey{PersistKind::BLOCK, id});
        return;
    }
    if (!block_persistence_is_dirty(block)) return;
    DbOutcome written = owned ? db_upsert_block(db, block) : db_upsert_generated_block_override(db, block);
    if (written.ok) {
        block_persistence_mark_saved(block);
        stats.blocks += 1;
    } else {
        queue_block_persistence_retry(block_id{id});
    }
}

void write_key(DbState& db, PersistKey key, DbFlushStats& stats) {
    switch (key.kind) {
        case PersistKind::TASK: write_task(db, key.id, stats); break;
        case PersistKind::STOCKPILE: write_stockpile(db, key.id, stats); break;
        case PersistKind::ENTITY: write_entity(db, key.id, stats); break;
        case PersistKind::ITEM: write_item(db, key.id, stats); break;
        case PersistKind::BLOCK: write_block(db, key.id, stats); break;
        case PersistKind::TASK_DELETE: write_task_delete(db, key.id, stats); break;
        case PersistKind::ENTITY_DELETE: write_entity_delete(db, key.id, stats); break;
        case PersistKind::ITEM_DELETE: write_item_delete(db, key.id, stats); break;
        // A contract's later changes wait on the contract retry list while it
        // is held, so nothing needs queueing again when it leaves the hold.
        case PersistKind::PLAYER_CONTRACT: write_held_player_contract(db, player_contract_id{key.id}); break;
        // Likewise the economy's writes wait on the economy's retry lists.
        case PersistKind::ECONOMY_EVENT:
        case PersistKind::ECONOMY_DAY:
            if (persistence_flush_hooks().write_held_economy != nullptr) {
                persistence_flush_hooks().write_held_economy(db, key);
            }
            break;
        case PersistKind::BLOCK_ROW_RETRY: {
            auto found = tracking().held_block_rows.find(key.id);
            if (found != tracking().held_block_rows.end()) write_block_row_retry(db, found->second, stats);
            break;
        }
        // A held marker waits on the starter state's pending markers.
        case PersistKind::STARTING_BUNDLE_MARKER:
            if (persistence_flush_hooks().write_held_starting_bundle_marker != nullptr) {
                persistence_flush_hooks().write_held_starting_bundle_marker(db, key.id);
            }
            break;
        // Saves of a held camera wait on the camera retry list, and a held
        // clock is owed: both are written from what is current.
        case PersistKind::PLAYER_CAMERA: write_held_player_camera(db, player_id{key.id}); break;
        case PersistKind::WORLD_CLOCK:
            if (persistence_flush_hooks().write_held_world_clock != nullptr) {
                persistence_flush_hooks().write_held_world_clock(db);
            }
            break;
        // Held rows of new accounts and claims wait on their own lists.
        case PersistKind::ACCOUNT: write_held_account_row(db, player_id{key.id}); break;
        case PersistKind::HOME_CLAIM: write_held_home_claim(db, player_id{key.id}); break;
        case PersistKind::BID_ORDER:
        case PersistKind::ASK_ORDER:
        case PersistKind::TRANSACTION:
        case PersistKind::BID_ORDER_DELETE:
        case PersistKind::ASK_ORDER_DELETE:
            if (persistence_flush_hooks().write_exchange_key) persistence_flush_hooks().write_exchange_key(db, key, stats);
            break;
    }
}

bool is_held(PersistKind kind, u64 id) {
    const FailureTracking& t = tracking();
    return !t.held.empty() && t.held.count(PersistKey{kind, id}) != 0;
}

enum class ProbeWrite : u8 {
    SENT,     // its statements joined the probe batch
    NOTHING,  // nothing to write: the object is gone or written since, or its write is in flight elsewhere
    LOST,     // the connection was lost on the way
};

// One held object's write into the open probe batch.
ProbeWrite write_probe_key(DbState& db, PersistKey key, DbFlushStats& stats) {
    const s64 before = db.open_batch_statements;
    write_key(db, key, stats);
    if (!connected(db)) return ProbeWrite::LOST;
    return db.open_batch_statements > before ? ProbeWrite::SENT : ProbeWrite::NOTHING;
}

// Closes the batch opened by the writes just made as a probe batch of the
// keys (wrote: those whose statements it holds). When its sync cannot be sent
// the statements wait in the open batch and the keys go to retry_later (a
// write that commits is found clean then and leaves the hold).
void close_probe_batch(DbState& db, std::vector<PersistKey> keys, std::vector<PersistKey> wrote,
                       std::vector<std::vector<PersistKey>>& retry_later) {
    u64 id = db.open_batch_id;
    if (!db_async_sync_frame(db) || !connected(db)) {
        if (connected(db)) log_error(LOG_TOPIC_DATABASE, "db frame flush could not submit pipeline sync");
        retry_later.push_back(std::move(keys));
        return;
    }
    tracking().sent.push_back(SentBatch{id, true, std::move(keys), std::move(wrote)});
}

// Failure mode: every waiting group goes out in two halves, and isolated
// objects whose retry time has come go out alone; nothing goes out without a
// connection. A half or an isolated object with nothing to write (gone, or
// written since) leaves the hold at once, without a verdict.
void send_probe_batches(DbState& db, DbFlushStats& stats) {
    FailureTracking& t = tracking();
    s64 budget = PERSISTENCE_MAX_PROBE_BATCHES_PER_FRAME;
    std::vector<std::vector<PersistKey>> later;
    for (std::vector<PersistKey>& group : t.groups) {
        if (group.empty()) continue;
        if (budget <= 0 || !connected(db)) {
            later.push_back(std::move(group));
            continue;
        }
        std::size_t half = group.size() > 1 ? group.size() / 2 : group.size();
        std::vector<PersistKey> first(group.begin(), group.begin() + static_cast<std::ptrdiff_t>(half));
        std::vector<PersistKey> second(group.begin() + static_cast<std::ptrdiff_t>(half), group.end());
        for (std::vector<PersistKey>* part : {&first, &second}) {
            if (part->empty()) continue;
            // A sync could not be sent (nothing more joins that batch), or
            // the connection is gone.
            if (!connected(db) || db.open_batch_statements > 0) {
                later.push_back(std::move(*part));
                continue;
            }
            std::vector<PersistKey> wrote;
            bool lost = false;
            for (PersistKey key : *part) {
                const ProbeWrite written = write_probe_key(db, key, stats);
                if (written == ProbeWrite::LOST) {
                    lost = true;
                    break;
                }
                if (written == ProbeWrite::SENT) wrote.push_back(key);
            }
            // Its statements came back with the connection: the part waits,
            // held, for a probe after the reconnect.
            if (lost) {
                later.push_back(std::move(*part));
                continue;
            }
            if (wrote.empty()) {
                for (PersistKey key : *part) release_key(key, false);
                continue;
            }
            close_probe_batch(db, std::move(*part), std::move(wrote), later);
            budget -= 1;
        }
    }
    t.groups = std::move(later);
    if (t.isolated.empty()) return;
    const f64 now = db_now_seconds();
    // Kept across frames; the walk may change the isolated table.
    static std::vector<PersistKey> due;
    due.clear();
    for (const auto& [key, next_retry] : t.isolated) {
        if (next_retry <= now) due.push_back(key);
    }
    for (PersistKey key : due) {
        if (budget <= 0 || !connected(db) || db.open_batch_statements > 0) break;
        auto found = t.isolated.find(key);
        if (found == t.isolated.end()) continue;
        bool in_flight = std::any_of(t.sent.begin(), t.sent.end(), [&](const SentBatch& b) {
            return b.probe && std::find(b.keys.begin(), b.keys.end(), key) != b.keys.end();
        });
        if (in_flight) continue;
        found->second = now + PERSISTENCE_ISOLATED_RETRY_SECONDS;
        const ProbeWrite written = write_probe_key(db, key, stats);
        if (written == ProbeWrite::LOST) break;
        if (written == ProbeWrite::NOTHING) {
            release_key(key, false);
            continue;
        }
        u64 id = db.open_batch_id;
        if (db_async_sync_frame(db) && connected(db)) tracking().sent.push_back(SentBatch{id, true, {key}, {key}});
        budget -= 1;
    }
}

// A frame's order of writes, as db_flush_dirty_queues makes them: those made
// before the flush, the deletes, the objects (an entity before a task that
// refers to it), the exchange's.
s64 frame_order_of(PersistKind kind) {
    switch (kind) {
        // A new account's row first: the claim, the camera, the marker and
        // the timetable of its player refer to it.
        case PersistKind::ACCOUNT: return 0;
        case PersistKind::HOME_CLAIM: return 1;
        case PersistKind::PLAYER_CONTRACT:
        case PersistKind::ECONOMY_EVENT:
        case PersistKind::ECONOMY_DAY:
        case PersistKind::STARTING_BUNDLE_MARKER:
        case PersistKind::PLAYER_CAMERA:
        case PersistKind::WORLD_CLOCK: return 2;
        case PersistKind::TASK_DELETE: return 3;
        case PersistKind::ENTITY_DELETE: return 4;
        case PersistKind::BLOCK_ROW_RETRY: return 5;
        case PersistKind::ITEM_DELETE: return 6;
        case PersistKind::ENTITY: return 7;
        case PersistKind::TASK: return 8;
        case PersistKind::STOCKPILE: return 9;
        case PersistKind::ITEM: return 10;
        case PersistKind::BLOCK: return 11;
        case PersistKind::ASK_ORDER_DELETE: return 12;
        case PersistKind::BID_ORDER_DELETE: return 13;
        case PersistKind::ASK_ORDER: return 14;
        case PersistKind::BID_ORDER: return 15;
        case PersistKind::TRANSACTION: return 16;
    }
    return 17;
}

// The shutdown's flush: no frame follows to probe, retry or release, so every
// held object goes out now in a batch of its own (a refused one takes
// nothing else with it), in a frame's order, and leaves the hold; a write
// that fails comes back like any other and is counted.
void send_every_held_key_alone(DbState& db, DbFlushStats& stats) {
    FailureTracking& t = tracking();
    // Groups first, in the order their writes were queued; then the rest of
    // the hold (isolated objects, those in probes still in flight). A key met
    // twice is skipped once it has left the hold.
    std::vector<PersistKey> order;
    for (const std::vector<PersistKey>& group : t.groups) order.insert(order.end(), group.begin(), group.end());
    order.insert(order.end(), t.held.begin(), t.held.end());
    std::stable_sort(order.begin(), order.end(),
                     [](PersistKey a, PersistKey b) { return frame_order_of(a.kind) < frame_order_of(b.kind); });
    for (PersistKey key : order) {
        // A sync could not be sent, or the connection is gone: the rest stay
        // held, and are counted.
        if (!connected(db) || db.open_batch_statements > 0) break;
        if (t.held.count(key) == 0) continue;
        write_key(db, key, stats);
        t.held.erase(key);
        t.isolated.erase(key);
        if (key.kind == PersistKind::BLOCK_ROW_RETRY) t.held_block_rows.erase(key.id);
        if (db.open_batch_statements == 0) continue;
        const u64 id = db.open_batch_id;
        if (db_async_sync_frame(db) && connected(db)) t.sent.push_back(SentBatch{id, true, {key}, {key}});
    }
    std::erase_if(t.groups, [&](std::vector<PersistKey>& group) {
        std::erase_if(group, [&](PersistKey key) { return t.held.count(key) == 0; });
        return group.empty();
    });
}

s64 count_held_writes(DbState& db) {
    const PersistenceBacklog backlog = persistence_backlog(db);
    return backlog.objects + backlog.statements;
}

}  // namespace

PersistenceFlushHooks& persistence_flush_hooks() {
    static PersistenceFlushHooks hooks;
    return hooks;
}

PersistenceBacklogCounter::PersistenceBacklogCounter(PersistenceBacklogUnit unit, PersistenceBacklogCountProc count) {
    backlog_counters().push_back(BacklogCounter{unit, count});
}

void persistence_flush_install(DbState& db) {
    persistence_bind_db(&db);
    db.requeue_pending_write = &requeue_pending_write;
    db.count_held_writes = &count_held_writes;
}

PersistenceBacklog persistence_backlog(DbState& db) {
    const FailureTracking& t = tracking();
    std::unordered_set<PersistKey, PersistKeyHash> objects;
    PersistenceBacklog backlog;
    {
        std::lock_guard lock(db.persistence_mutex);
        const std::pair<PersistKind, const std::vector<u64>*> queues[] = {
            {PersistKind::TASK, &db.task_dirty_ids},     {PersistKind::STOCKPILE, &db.stockpile_dirty_ids},
            {PersistKind::ENTITY, &db.entity_dirty_ids}, {PersistKind::ITEM, &db.item_dirty_ids},
            {PersistKind::BLOCK, &db.block_dirty_ids}};
        for (const auto& [kind, ids] : queues) {
            for (u64 id : *ids) objects.insert(PersistKey{kind, id});
        }
    }
    backlog.statements = static_cast<s64>(persistence_task_delete_retry_ids().size() +
                                          persistence_entity_delete_retry_ids().size() +
                                          persistence_item_delete_retry_ids().size() +
                                          persistence_block_row_retries().size()) +
                         persistence_exchange_deletes_waiting();
    for (PersistKey key : t.held) {
        switch (key.kind) {
            case PersistKind::TASK_DELETE:
            case PersistKind::ENTITY_DELETE:
            case PersistKind::ITEM_DELETE:
            case PersistKind::BID_ORDER_DELETE:
            case PersistKind::ASK_ORDER_DELETE:
            case PersistKind::STARTING_BUNDLE_MARKER:
            case PersistKind::PLAYER_CAMERA:
            case PersistKind::WORLD_CLOCK:
            case PersistKind::ACCOUNT:
            case PersistKind::HOME_CLAIM:
            case PersistKind::BLOCK_ROW_RETRY: backlog.statements += 1; break;
            default: objects.insert(key); break;
        }
    }
    // A queued order or fill is held at most once more, so this may count
    // one twice; the figure is for the log lines.
    backlog.objects = static_cast<s64>(objects.size()) + persistence_exchange_writes_waiting();
    for (const BacklogCounter& counter : backlog_counters()) {
        (counter.unit == PersistenceBacklogUnit::OBJECTS ? backlog.objects : backlog.statements) += counter.count();
    }
    return backlog;
}

void persistence_flush_reset() { tracking() = FailureTracking{}; }

bool persistence_failure_mode() { return tracking().failure_mode; }
bool persistence_is_isolated(PersistKey key) { return tracking().isolated.count(key) != 0; }
bool persistence_is_held(PersistKey key) { return is_held(key.kind, key.id); }
s64 persistence_held_count() { return static_cast<s64>(tracking().held.size()); }
s64 persistence_tracked_key_count() {
    const FailureTracking& t = tracking();
    s64 count = static_cast<s64>(t.held.size() + t.rolled_back_once.size());
    for (const auto& [batch, keys] : t.returned) count += static_cast<s64>(keys.size());
    return count;
}

void db_flush_dirty_queues(DbState& db, DbFlushStats& stats) {
    // Kept across frames: the queues and these buffers trade storage.
    static TakenPersistenceQueues taken;
    persistence_take_queues(db, taken);
    FailureTracking& t = tracking();

    // Deletes first, then the objects; entities before tasks.
    for (u64 id : taken.task_deletes) {
        if (!is_held(PersistKind::TASK_DELETE, id)) write_task_delete(db, id, stats);
    }
    for (u64 id : taken.entity_deletes) {
        if (!is_held(PersistKind::ENTITY_DELETE, id)) write_entity_delete(db, id, stats);
    }
    for (const BlockRowRetry& row : taken.block_row_retries) {
        if (is_held(PersistKind::BLOCK_ROW_RETRY, row.id)) {
            t.held_block_rows[row.id] = row;
        } else {
            write_block_row_retry(db, row, stats);
        }
    }
    for (u64 id : taken.item_deletes) {
        if (!is_held(PersistKind::ITEM_DELETE, id)) write_item_delete(db, id, stats);
    }
    if (persistence_flush_hooks().write_stockpile_deletes != nullptr) {
        persistence_flush_hooks().write_stockpile_deletes(db, &stats.deletes);
    }
    for (u64 id : taken.entities) {
        if (!is_held(PersistKind::ENTITY, id)) write_entity(db, id, stats);
    }
    for (u64 id : taken.tasks) {
        if (!is_held(PersistKind::TASK, id)) write_task(db, id, stats);
    }
    for (u64 id : taken.stockpiles) {
        if (!is_held(PersistKind::STOCKPILE, id)) write_stockpile(db, id, stats);
    }
    for (u64 id : taken.items) {
        if (!is_held(PersistKind::ITEM, id)) write_item(db, id, stats);
    }
    for (u64 id : taken.blocks) {
        if (!is_held(PersistKind::BLOCK, id)) write_block(db, id, stats);
    }
}

namespace {

void flush_frame(DbState& db, bool final) {
    if (db.conn == nullptr || !db.pipeline_active) return;
    update_failure_tracking(db);
    db.in_frame_flush = true;
    DbFlushStats stats;
    db_flush_dirty_queues(db, stats);
    if (persistence_flush_hooks().flush_exchanges != nullptr) persistence_flush_hooks().flush_exchanges(db, stats);
    if (stats.total() > 0) {
        log_verbose(LOG_TOPIC_DATABASE,
                    "db frame flush stockpiles=% tasks=% entities=% items=% blocks=% asks=% bids=% transactions=% "
                    "deletes=% never_submitted_deletes=%",
                    stats.stockpiles, stats.tasks, stats.entities, stats.items, stats.blocks, stats.asks, stats.bids,
                    stats.transactions, stats.deletes, stats.never_submitted_deletes);
    }
    u64 frame_batch = db.open_batch_statements > 0 ? db.open_batch_id : 0;
    if (!db_async_sync_frame(db)) {
        log_error(LOG_TOPIC_DATABASE, "db frame flush could not submit pipeline sync");
    } else if (frame_batch != 0) {
        tracking().sent.push_back(SentBatch{frame_batch, false, {}, {}});
    }
    // Probes go out in batches of their own, never into a frame batch whose
    // sync could not be sent, and never once the connection was lost on the
    // way (the frame's writes came back to their objects).
    if (!connected(db)) {
        // Nothing more to send.
    } else if (final && !tracking().held.empty() && db.open_batch_statements == 0) {
        DbFlushStats probe_stats;
        send_every_held_key_alone(db, probe_stats);
    } else if ((tracking().failure_mode || !tracking().isolated.empty()) && db.open_batch_statements == 0) {
        DbFlushStats probe_stats;
        send_probe_batches(db, probe_stats);
    }
    db_async_pump(db);
    db.in_frame_flush = false;
}

}  // namespace

void db_flush_frame(DbState& db) { flush_frame(db, false); }

void db_flush_final_frame(DbState& db) { flush_frame(db, true); }

bool entity_should_persist(const Entity* entity) {
    if (entity == nullptr) return false;
    if (entity->owner_id.value != 0) return true;
    return entity_id_is_generated(entity->id);
}

bool persist_block_if_needed(DbState& db, Block* block, bool force) {
    bool owned = block->owner_id.value != 0;
    bool generated = !owned && block_id_is_generated(block->id);
    if (!owned && !generated) return false;
    bool dirty = block_persistence_is_dirty(block);
    // Force never applies to world-generated blocks: their rows are overrides.
    if (generated && !dirty) return false;
    if (owned && !force && !dirty) return false;
    DbOutcome written = owned ? db_upsert_block(db, block) : db_upsert_generated_block_override(db, block);
    if (!written.ok) {
        log_error(LOG_TOPIC_DATABASE, "block.persist failed id=% type=% owner=% pos=% error=%", block->id,
                  type_struct_name(block->block_type), block->owner_id, block->pos, written.error);
        return false;
    }
    if (!db_batched_writes(db)) {
        // Written at once: the row exists, so a later destroy must delete it.
        block_persistence_mark_saved(block);
    } else if (db.in_frame_flush) {
        block_persistence_clear_dirty(block);
    }
    return true;
}

bool persist_entity_if_needed(DbState& db, Entity* entity, bool force) {
    if (!entity_should_persist(entity)) return false;
    if (!force && !entity_persistence_is_dirty(entity)) return false;
    DbOutcome written = db_upsert_entity(db, entity);
    if (!written.ok) {
        log_error(LOG_TOPIC_DATABASE, "entity.persist failed id=% type=% owner=% error=%", entity->id,
                  type_struct_name(entity->entity_type), entity->owner_id, written.error);
        return false;
    }
    if (!db_batched_writes(db) || db.in_frame_flush) entity_persistence_mark_saved(entity);
    return true;
}

s64 persist_dirty_blocks(DbState& db, bool force) {
    if (!db_in_service(db)) return 0;
    s64 rows = 0;
    for (Chunk& chunk : world_tilemap().chunk_storage) {
        // A chunk that is not READY may still be written by its generation
        // worker; its natural blocks have no id yet and nothing to write.
        if (!chunk_is_ready(&chunk)) continue;
        for_each_block(chunk.blocks, [&](Block& block) {
            if (has_flag(block.state, BLOCK_STATE::DESTROYED)) return;
            if (persist_block_if_needed(db, &block, force)) rows += 1;
        });
    }
    if (rows > 0 || force) log_info(LOG_TOPIC_DATABASE, "block.persist flush force=% rows=%", force, rows);
    return rows;
}

s64 persist_dirty_entities(DbState& db, bool force) {
    if (!db_in_service(db)) return 0;
    s64 rows = 0;
    for (ChunkGroup* group : world_tilemap().active_groups) {
        for_each_entity(group->entities, [&](Entity& entity) {
            if (has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED)) return;
            if (persist_entity_if_needed(db, &entity, force)) rows += 1;
        });
    }
    if (rows > 0 || force) log_info(LOG_TOPIC_DATABASE, "entity.persist flush force=% rows=%", force, rows);
    return rows;
}

}  // namespace tamrik
