#include "server/adapters/consumers/world_change_consumers.h"

#include <algorithm>
#include <array>

#include "engine/assert.h"
#include "engine/definitions.h"
#include "engine/lifetime.h"
#include "engine/timing.h"
#include "game/changes/committed_changes.h"
#include "game/economy/economy.h"
#include "game/economy/player_contracts.h"
#include "game/entity/elf.h"
#include "game/entity/entity.h"
#include "game/item/item_pool.h"
#include "game/player.h"
#include "game/stockpile/stockpiles.h"
#include "game/task/tasks.h"
#include "game/workshop/workshops.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "server/adapters/exchange_subscriptions.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/persistence/generated_block_checkpoint.h"
#include "server/adapters/persistence/object_writes.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/adapters/persistence/player_contract_persistence.h"
#include "server/adapters/player_contract_projection.h"
#include "server/adapters/player_sessions.h"
#include "server/database/block_records.h"
#include "server/database/entity_records.h"

namespace tamrik {

namespace {

using Kind = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

// Cells of the pending-destroy index when it is first made; a power of two.
constexpr std::size_t PENDING_INDEX_INITIAL_CELLS = 64;
// The index is rebuilt larger before more than one cell in this many is used.
constexpr std::size_t PENDING_INDEX_LOAD_DIVISOR = 2;
// Odd multipliers of the key mix (64-bit golden ratio and murmur3's finaliser).
constexpr u64 PENDING_HASH_ID_MULTIPLIER = 0x9E3779B97F4A7C15ull;
constexpr u64 PENDING_HASH_KIND_MULTIPLIER = 0xC2B2AE3D27D4EB4Full;
constexpr u64 PENDING_HASH_FINAL_MULTIPLIER = 0xFF51AFD7ED558CCDull;
constexpr int PENDING_HASH_FINAL_SHIFT = 33;
// Whole seconds a kind's deferred rewrites are sorted by: its interval, the
// second the interval's end is rounded up into, and the second being handed
// out.
constexpr std::size_t rewrite_slot_count(f64 interval_seconds) {
    return static_cast<std::size_t>(interval_seconds) + 2;
}
constexpr std::size_t ENTITY_REWRITE_SLOT_COUNT = rewrite_slot_count(ENTITY_REWRITE_INTERVAL_SECONDS);
constexpr std::size_t BLOCK_REWRITE_SLOT_COUNT = rewrite_slot_count(GENERATED_BLOCK_CHECKPOINT_INTERVAL_SECONDS);

// Objects whose change came inside their rewrite interval, each in the slot
// of the whole second after the interval ends (a ring of seconds). The
// object's persistence state says whether it still waits, so an id filed
// twice is marked once; storage kept.
template <std::size_t SlotCount>
struct DeferredRewrites {
    std::array<std::vector<u64>, SlotCount> slots;
    // The last second whose slot has been handed out; -1 before the first.
    s64 handed_out_second = -1;
};

template <std::size_t SlotCount>
void defer_rewrite(DeferredRewrites<SlotCount>& ring, f64 due, u64 id) {
    // Rounded up into the next whole second: never before the due time, and
    // always after the second handed out last (that one is <= now).
    const s64 second = static_cast<s64>(due) + 1;
    ring.slots[static_cast<std::size_t>(second) % SlotCount].push_back(id);
}

// Hands every id filed up to the second `now` to mark(id). Each slot is
// handed out at most once per call, so a long pause between frames costs one
// pass over the ring. mark must not file ids.
template <std::size_t SlotCount, typename Mark>
void hand_out_due_rewrites(DeferredRewrites<SlotCount>& ring, s64 now, Mark&& mark) {
    if (ring.handed_out_second < 0) ring.handed_out_second = now - 1;
    const s64 first = std::max(ring.handed_out_second + 1, now - static_cast<s64>(SlotCount) + 1);
    for (s64 second = first; second <= now; ++second) {
        std::vector<u64>& slot = ring.slots[static_cast<std::size_t>(second) % SlotCount];
        for (u64 id : slot) mark(id);
        slot.clear();
    }
    ring.handed_out_second = std::max(ring.handed_out_second, now);
}

// Every id filed, due or not (shutdown: no later frame hands them out).
template <std::size_t SlotCount, typename Mark>
void hand_out_every_rewrite(DeferredRewrites<SlotCount>& ring, Mark&& mark) {
    for (std::vector<u64>& slot : ring.slots) {
        for (u64 id : slot) mark(id);
        slot.clear();
    }
}

template <std::size_t SlotCount>
void reset_deferred_rewrites(DeferredRewrites<SlotCount>& ring) {
    for (std::vector<u64>& slot : ring.slots) std::vector<u64>().swap(slot);
    ring.handed_out_second = -1;
}

// Which (kind, id) pairs the pending list holds: open addressing with linear
// probing; bumping the generation empties it at once. It mirrors the list
// exactly and is rebuilt from it after a retry removed entries.
struct PendingDestroyCell {
    u64 id = 0;
    u32 generation = 0;
    Kind kind = Kind::NONE;
};

struct ConsumerState {
    CommittedChangeJournal replication_changes;
    std::vector<PendingServerDestroy> pending_destroys;
    std::vector<PendingDestroyCell> pending_index;
    u32 pending_generation = 1;
    // The pass's batches; emptied after each pass, storage kept.
    EntityUpdateBatches entity_batches;
    // Stored creatures whose UPDATE, and world-generated blocks whose change,
    // came inside their rewrite interval.
    DeferredRewrites<ENTITY_REWRITE_SLOT_COUNT> deferred_entity_rewrites;
    DeferredRewrites<BLOCK_REWRITE_SLOT_COUNT> deferred_block_rewrites;
    ReplicationPassTotals totals;
};

ConsumerState& state() {
    static ConsumerState instance;
    return instance;
}

std::size_t pending_cell_of(Kind kind, u64 id, std::size_t mask) {
    u64 h = id * PENDING_HASH_ID_MULTIPLIER ^ static_cast<u64>(kind) * PENDING_HASH_KIND_MULTIPLIER;
    h ^= h >> PENDING_HASH_FINAL_SHIFT;
    h *= PENDING_HASH_FINAL_MULTIPLIER;
    h ^= h >> PENDING_HASH_FINAL_SHIFT;
    return static_cast<std::size_t>(h) & mask;
}

// Inserts the pair; false when it is there already. The index must have a free cell.
bool pending_index_insert(ConsumerState& s, Kind kind, u64 id) {
    const std::size_t mask = s.pending_index.size() - 1;
    for (std::size_t cell = pending_cell_of(kind, id, mask);; cell = (cell + 1) & mask) {
        PendingDestroyCell& slot = s.pending_index[cell];
        if (slot.generation != s.pending_generation) {
            slot = PendingDestroyCell{id, s.pending_generation, kind};
            return true;
        }
        if (slot.kind == kind && slot.id == id) return false;
    }
}

// Empties the index (making room for `entries` at the load limit) and
// enters every listed pair again.
void rebuild_pending_index(ConsumerState& s, std::size_t entries) {
    std::size_t cells = s.pending_index.empty() ? PENDING_INDEX_INITIAL_CELLS : s.pending_index.size();
    while (cells < entries * PENDING_INDEX_LOAD_DIVISOR) cells *= 2;
    if (cells != s.pending_index.size()) {
        s.pending_index.assign(cells, PendingDestroyCell{});
        s.pending_generation = 1;
    } else if (++s.pending_generation == 0) {
        std::fill(s.pending_index.begin(), s.pending_index.end(), PendingDestroyCell{});
        s.pending_generation = 1;
    }
    for (const PendingServerDestroy& entry : s.pending_destroys) {
        const bool inserted = pending_index_insert(s, entry.kind, entry.id);
        tamrik_assert(inserted, "pending destroy list holds kind=% id=% twice", entry.kind, entry.id);
    }
}

bool is_pending_destroy_kind(Kind kind) {
    return kind == Kind::BLOCK || kind == Kind::ENTITY || kind == Kind::ITEM || kind == Kind::TASK;
}

// ---- per-class dispatch ----

#define TAMRIK_TASK_CLASSES(X)                                                                                   \
    X(BuildTask) X(BuildsiteHaulTask) X(CraftHaulTask) X(CraftTask) X(ExchangeDepositTask)                       \
    X(ExchangeWithdrawTask) X(GatherTask) X(HuntTask) X(ReapTask) X(SowTask) X(StockpileHaulTask) X(WalkTask)   \
    X(WoodCutTask) X(MineOreTask) X(EatTask) X(SleepTask)

#define TAMRIK_BLOCK_CLASSES(X) X(Bed) X(Bush) X(Door) X(Exchange) X(Tree) X(Wall) X(Wheat) X(Workshop) X(IronOre)

// Calls fn with the task as its concrete class, testing the classes in
// TASK_TYPE order; false for a class outside the sixteen.
template <typename Fn>
bool with_task_class(Task* task, Fn&& fn) {
#define TAMRIK_TRY_TASK_CLASS(Class)                   \
    if (task->task_type == &type::Class) {             \
        fn(static_cast<Class*>(task));                 \
        return true;                                   \
    }
    TAMRIK_TASK_CLASSES(TAMRIK_TRY_TASK_CLASS)
#undef TAMRIK_TRY_TASK_CLASS
    return false;
}

template <typename Fn>
bool with_block_class(Block* block, Fn&& fn) {
#define TAMRIK_TRY_BLOCK_CLASS(Class)                  \
    if (block->block_type == &type::Class) {           \
        fn(static_cast<Class*>(block));                \
        return true;                                   \
    }
    TAMRIK_BLOCK_CLASSES(TAMRIK_TRY_BLOCK_CLASS)
#undef TAMRIK_TRY_BLOCK_CLASS
    return false;
}

bool block_is_destroyed(const Block& block) { return has_flag(block.state, BLOCK_STATE::DESTROYED); }
bool entity_is_destroyed(const Entity& entity) { return has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED); }

// The first live block with the id in the chunk's scan order. The id index
// answers with the first record of any state; only a destroyed record
// sharing its id with a live one (never in practice) needs the walk.
Block* find_live_block_in_chunk(Chunk* chunk, block_id id) {
    Block* first = find_block_by_id(&chunk->blocks, id);
    if (first == nullptr || !block_is_destroyed(*first)) return first;
    Block* live = nullptr;
    for_each_block(chunk->blocks, [&](Block& block) {
        if (live == nullptr && block.id == id && !block_is_destroyed(block)) live = &block;
    });
    return live;
}

Entity* find_live_entity_in_group(ChunkGroup* group, entity_id id) {
    Entity* first = find_entity_by_id(&group->entities, id);
    if (first == nullptr || !entity_is_destroyed(*first)) return first;
    Entity* live = nullptr;
    for_each_entity(group->entities, [&](Entity& entity) {
        if (live == nullptr && entity.id == id && !entity_is_destroyed(entity)) live = &entity;
    });
    return live;
}

ChunkGroup* group_of_entity(entity_id id) {
    const auto& index = world_tilemap().entity_index;
    const auto found = index.find(id);
    return found == index.end() ? nullptr : find_chunk_group_by_id(found->second);
}

// ---- the removal statement of the finalizers ----

enum class RowRemoval : u8 {
    DONE,     // accepted, or nothing to remove
    REFUSED,  // try again next frame
};

// The connection the removals go to, or null when the server runs without one.
// A connection that is down still counts: its statements fail until it is
// back, so the entry waits instead of leaving a row behind.
DbState* removal_connection() {
    DbState* db = persistence_bound_db();
    return db != nullptr && db_in_service(*db) ? db : nullptr;
}

// Runs the statement with the frame-flush flag raised while the pipeline is
// on: a delete joins the open batch anyway, and a tombstone (a row write)
// joins it at once instead of only marking the block dirty.
template <typename Statement>
RowRemoval run_removal(DbState& db, Statement&& statement) {
    const bool raise = db.pipeline_active;
    const bool saved_flag = db.in_frame_flush;
    if (raise) db.in_frame_flush = true;
    const DbOutcome outcome = statement();
    if (raise) db.in_frame_flush = saved_flag;
    return outcome.ok ? RowRemoval::DONE : RowRemoval::REFUSED;
}

// ---- consumption ----

// A world-generated block records a change every step while it grows; its
// override row is written at most once per checkpoint interval (this mark
// and the generated-block checkpoint share the block's checkpoint time),
// or every growing bush would be written every frame. Its destroy leaves a
// tombstone whatever the interval.
//
// A change inside the interval is deferred to the interval's end, like a
// creature's UPDATE: a tree struck once and then left alone still gets its
// health into its row. A block that is dirty already needs nothing: the
// write queued for it carries this change too.
void mark_block_for_persistence(const Block* block) {
    if (block == nullptr) return;
    if (block->owner_id.value == 0 && block_id_is_generated(block->id)) {
        if (block_persistence_is_dirty(block)) return;
        const f64 now = seconds_since_init();
        f64 last = block_persistence_checkpoint_time(block);
        if (last == 0.0) {
            // Seen for the first time: its interval begins now.
            block_persistence_set_checkpoint_time(block, now);
            last = now;
        }
        const f64 due = last + GENERATED_BLOCK_CHECKPOINT_INTERVAL_SECONDS;
        if (now < due) {
            if (block_persistence_defer_rewrite(block)) {
                defer_rewrite(state().deferred_block_rewrites, due, block->id.value);
            }
            return;
        }
        (void)block_persistence_take_deferred_rewrite(block);
        block_persistence_set_checkpoint_time(block, now);
    }
    block_mark_persist_dirty(block);
}

// A walking creature records an UPDATE every step. A stored creature's row
// is written again at most once per interval (a crash loses at most that
// much of its walk; shutdown writes every creature), so moving creatures do
// not cost a row each frame. Other operations are queued at once.
//
// An UPDATE inside the interval is not dropped but deferred to the interval's
// end: a creature hurt or moved once and then left alone still gets its last
// state into its row without waiting for a shutdown.
void mark_entity_for_persistence(const Entity* entity, Op operation) {
    if (entity == nullptr) return;
    const f64 now = seconds_since_init();
    const f64 due = entity_persistence_last_persist_time(entity) + ENTITY_REWRITE_INTERVAL_SECONDS;
    if (operation == Op::UPDATE && entity_persistence_is_saved(entity) && now < due) {
        if (entity_persistence_defer_rewrite(entity)) {
            defer_rewrite(state().deferred_entity_rewrites, due, entity->id.value);
        }
        return;
    }
    (void)entity_persistence_take_deferred_rewrite(entity);
    entity_mark_persist_dirty(entity);
}

// The deferred change of the object with the id, when it still waits.
// Destroyed objects are passed over: their destroy writes what is left.
void mark_deferred_entity_rewrite(u64 id) {
    const Entity* entity = get_entity_raw(entity_id{id});
    if (entity == nullptr || entity_is_destroyed(*entity)) return;
    if (entity_persistence_take_deferred_rewrite(entity)) entity_mark_persist_dirty(entity);
}

void mark_deferred_block_rewrite(u64 id) {
    const Block* block = get_block_raw(block_id{id});
    if (block == nullptr || block_is_destroyed(*block)) return;
    if (!block_persistence_take_deferred_rewrite(block)) return;
    block_persistence_set_checkpoint_time(block, seconds_since_init());
    block_mark_persist_dirty(block);
}

}  // namespace

void mark_due_deferred_rewrites() {
    ConsumerState& s = state();
    const s64 now = static_cast<s64>(seconds_since_init());
    hand_out_due_rewrites(s.deferred_entity_rewrites, now, mark_deferred_entity_rewrite);
    hand_out_due_rewrites(s.deferred_block_rewrites, now, mark_deferred_block_rewrite);
}

void mark_every_deferred_rewrite() {
    ConsumerState& s = state();
    hand_out_every_rewrite(s.deferred_entity_rewrites, mark_deferred_entity_rewrite);
    hand_out_every_rewrite(s.deferred_block_rewrites, mark_deferred_block_rewrite);
}

namespace {

void mark_for_persistence(const CommittedWorldChange& change) {
    switch (change.kind) {
        case Kind::BLOCK: mark_block_for_persistence(get_block_raw(block_id{change.id})); break;
        case Kind::ITEM:
            if (ItemStack* stack = get_item_raw(item_id{change.id})) {
                economy_project_holding(stack);
                item_mark_persist_dirty(stack);
            }
            break;
        case Kind::ENTITY: mark_entity_for_persistence(get_entity_raw(entity_id{change.id}), change.operation); break;
        case Kind::TASK: task_mark_db_dirty(get_task(task_id{change.id})); break;
        case Kind::TASK_TREE: mark_committed_task_tree_for_persistence(get_task(task_id{change.id})); break;
        case Kind::STOCKPILE: stockpile_mark_db_dirty(find_stockpile_by_id(stockpile_id{change.id})); break;
        // The order is stored inside its workshop's row.
        case Kind::CRAFT_ORDER: block_mark_persist_dirty(get_workshop_globally_raw(block_id{change.scope_id})); break;
        // Contracts are written whole at once, not marked.
        case Kind::PLAYER_CONTRACT:
            (void)player_contract_persist(get_player_contract(player_contract_id{change.id}));
            break;
        default: break;
    }
}

void consume_destroy(const CommittedWorldChange& change) {
    if (change.kind == Kind::ITEM) {
        if (const ItemStack* stack = get_item_raw(item_id{change.id})) {
            economy_project_holding(stack);
        } else {
            economy_remove_holding(item_id{change.id});
        }
    }
    discard_buffered_replication_for_destroy(change.kind, change.id);
    queue_server_pending_destroy(change.kind, change.id);
}

// ---- the pass ----

bool send_init_task_tree(Task* root) {
    return with_task_class(root, [](auto* task) { send_replication_init_task_with_children(task); });
}

bool send_entity_create(entity_id id) {
    bool sent = send_replication_init_entity_by_id(id, nullptr);
    // The owner sees its new creature wherever it looks.
    if (const Entity* entity = get_entity(id); entity != nullptr && entity->owner_id.value != 0) {
        if (ENetPeer* peer = server_player_session_peer(get_player(entity->owner_id))) {
            sent = send_replication_init_entity_by_id(id, peer) || sent;
        }
    }
    return sent;
}

// One journal entry through its sender; true when the sender reports a send.
bool replicate_change(const CommittedWorldChange& change, ConsumerState& s, EntityUpdateBatchStats& stats) {
    switch (change.kind) {
        case Kind::BLOCK:
            if (change.operation == Op::CREATE) return send_replication_init_block_by_id(block_id{change.id}, nullptr);
            if (change.operation == Op::UPDATE) return send_committed_block_update(block_id{change.id});
            return false;
        case Kind::ITEM: {
            if (change.operation == Op::MOVE) return send_committed_item_move(item_id{change.id});
            const ItemStack* stack = get_item_raw(item_id{change.id});
            if (stack == nullptr) return false;
            if (change.operation == Op::CREATE) return send_replication_init_item_by_id(stack->id, nullptr);
            if (change.operation == Op::UPDATE) {
                send_replication_update_item(stack);
                return true;
            }
            return false;
        }
        case Kind::ENTITY:
            if (change.operation == Op::CREATE) return send_entity_create(entity_id{change.id});
            if (change.operation == Op::UPDATE) {
                return queue_committed_entity_update(entity_id{change.id}, &s.entity_batches, &stats);
            }
            return false;
        case Kind::TASK:
            return change.operation == Op::UPDATE && send_committed_task_update(get_task(task_id{change.id}));
        case Kind::TASK_TREE: {
            Task* root = get_task(task_id{change.id});
            if (root == nullptr) return false;
            switch (change.operation) {
                case Op::CREATE: return send_init_task_tree(root);
                case Op::UPDATE: send_committed_task_tree_update(root); return true;
                case Op::DESTROY: send_committed_task_tree_destroy(root); return true;
                default: return false;
            }
        }
        case Kind::STOCKPILE: {
            const Stockpile* stockpile = find_stockpile_by_id(stockpile_id{change.id});
            if (stockpile == nullptr) return false;
            if (change.operation == Op::CREATE) return send_replication_init_stockpile(*stockpile, nullptr);
            if (change.operation == Op::UPDATE) {
                send_replication_update_stockpile(stockpile);
                return true;
            }
            return false;
        }
        case Kind::CRAFT_ORDER: {
            Workshop* workshop = get_workshop_globally_raw(block_id{change.scope_id});
            if (workshop == nullptr) return false;
            if (change.operation == Op::DESTROY) {
                send_replication_destroy_craftorder(workshop->id, workshop->pos, craftorder_id{change.id});
                return true;
            }
            const CraftOrder* order = find_craft_order(workshop, craftorder_id{change.id});
            if (order == nullptr) return false;
            if (change.operation == Op::CREATE) {
                send_replication_init_craftorder(workshop->id, workshop->pos, *order);
                return true;
            }
            if (change.operation == Op::UPDATE) {
                send_replication_update_craftorder(workshop->id, workshop->pos, *order);
                return true;
            }
            return false;
        }
        case Kind::PLAYER_CONTRACT: {
            PlayerContract* contract = get_player_contract(player_contract_id{change.id});
            if (contract == nullptr) return false;
            send_player_contract_to_parties(contract);
            return true;
        }
        default: return false;
    }
}

}  // namespace

WorldChangeConsumerCallSites& world_change_consumer_call_sites() {
    static WorldChangeConsumerCallSites call_sites;
    return call_sites;
}

void install_world_change_consumers() { committed_world_change_consumer() = &consume_committed_world_changes; }

// ---- consumption ----

void consume_committed_world_changes(CommittedChangeJournal* journal) {
    if (journal == nullptr) return;
    ConsumerState& s = state();
    // By index and by copy: a projection that records a change of its own
    // appends to this journal, and that change is consumed in turn.
    for (std::size_t i = 0; i < journal->changes.size(); ++i) {
        const CommittedWorldChange change = journal->changes[i];
        switch (change.kind) {
            case Kind::NONE:
            case Kind::PLAYER_TIMETABLE: continue;
            case Kind::ECONOMIC_PRODUCTION: commit_server_economic_event(change); continue;
            case Kind::EXCHANGE_ASSETS:
            case Kind::EXCHANGE_BID_ORDER:
            case Kind::EXCHANGE_ASK_ORDER:
            case Kind::EXCHANGE_TRANSACTION:
                if (const auto project = world_change_consumer_call_sites().project_exchange_change) {
                    (void)project(change);
                }
                continue;
            default: break;
        }
        if (change.operation == Op::DESTROY && is_pending_destroy_kind(change.kind)) {
            consume_destroy(change);
            continue;
        }
        mark_for_persistence(change);
        (void)record_committed_world_change(&s.replication_changes, change);
    }
}

CommittedChangeJournal* server_replication_changes() { return &state().replication_changes; }

void discard_buffered_replication_for_destroy(CommittedWorldObjectKind kind, u64 id) {
    CommittedChangeJournal* journal = &state().replication_changes;
    // The kinds destroyed this way are never recorded with a scope.
    (void)erase_committed_world_change(journal, kind, id, 0);
    if (kind == Kind::TASK) (void)erase_committed_world_change(journal, Kind::TASK_TREE, id, 0);
}

void mark_committed_task_tree_for_persistence(const Task* task) {
    if (task == nullptr) return;
    task_mark_db_dirty(task);
    for (task_id child : task->children) mark_committed_task_tree_for_persistence(get_task(child));
}

// ---- pending destroys ----

void queue_server_pending_destroy(CommittedWorldObjectKind kind, u64 id) {
    tamrik_assert(is_pending_destroy_kind(kind), "unsupported pending destroy kind=% id=%", kind, id);
    ConsumerState& s = state();
    if (s.pending_index.size() < (s.pending_destroys.size() + 1) * PENDING_INDEX_LOAD_DIVISOR) {
        rebuild_pending_index(s, s.pending_destroys.size() + 1);
    }
    if (!pending_index_insert(s, kind, id)) return;
    s.pending_destroys.push_back(PendingServerDestroy{kind, id, false, false});
}

s64 retry_pending_server_destroys() {
    ConsumerState& s = state();
    std::vector<PendingServerDestroy>& list = s.pending_destroys;
    std::size_t kept = 0;
    s64 finished = 0;
    // The size is read again each time: nothing a finalizer calls queues a
    // destroy today, but an entry added meanwhile must not be lost.
    for (std::size_t i = 0; i < list.size(); ++i) {
        PendingServerDestroy entry = list[i];
        if (finalize_server_pending_destroy(&entry)) {
            ++finished;
            continue;
        }
        list[kept++] = entry;
    }
    if (finished > 0) {
        list.resize(kept);
        rebuild_pending_index(s, kept);
    }
    return finished;
}

const std::vector<PendingServerDestroy>& server_pending_destroys() { return state().pending_destroys; }

bool finalize_server_pending_destroy(PendingServerDestroy* entry) {
    if (entry == nullptr) return true;
    switch (entry->kind) {
        case Kind::BLOCK: return finalize_server_pending_block_destroy(entry);
        case Kind::ENTITY: return finalize_server_pending_entity_destroy(entry);
        case Kind::ITEM: return finalize_server_pending_item_destroy(entry);
        case Kind::TASK: return finalize_server_pending_task_destroy(entry);
        default: return true;
    }
}

bool finalize_server_pending_block_destroy(PendingServerDestroy* entry) {
    const block_id id{entry->id};
    Block* block = get_block_raw(id);
    if (block == nullptr) {
        remove_block_persistence_state(id);
        return true;
    }
    if (!entry->replicated) {
        if (!send_replication_destroy_block_by_id(id)) return false;
        entry->replicated = true;
    }
    if (!entry->database_removed) {
        DbState* db = removal_connection();
        if (db != nullptr && (block_persistence_is_saved(block) || block_id_is_generated(id))) {
            // A player's block loses its row; a world-generated one keeps a
            // tombstone, or the generator would grow it back at the next load.
            const bool owned = block->owner_id.value != 0;
            const RowRemoval removal = run_removal(
                *db, [&] { return owned ? db_delete_block(*db, id) : db_tombstone_generated_block(*db, block); });
            if (removal == RowRemoval::REFUSED) return false;
        }
        entry->database_removed = true;
    }
    if (block->block_type == &type::Exchange) release_server_exchange_adapter_state(id);
    destroy_block_from_chunk(block->pos, id);
    if (get_block_raw(id) != nullptr) return false;
    remove_block_persistence_state(id);
    return true;
}

bool finalize_server_pending_entity_destroy(PendingServerDestroy* entry) {
    const entity_id id{entry->id};
    Entity* entity = get_entity_raw(id);
    if (entity == nullptr) {
        remove_entity_persistence_state(id);
        return true;
    }
    if (!entry->replicated) {
        send_replication_destroy_entity(entity);
        entry->replicated = true;
    }
    if (!entry->database_removed) {
        DbState* db = removal_connection();
        if (db != nullptr && entity_should_persist(entity) &&
            (entity_persistence_is_saved(entity) || entity_id_is_generated(id))) {
            if (run_removal(*db, [&] { return db_delete_entity(*db, id); }) == RowRemoval::REFUSED) return false;
        }
        entry->database_removed = true;
    }
    ChunkGroup* group = group_of_entity(id);
    if (group == nullptr) return false;
    const player_id owner = entity->owner_id;
    // The record owns its tree; the slot is reused once freed.
    if (entity->entity_type == class_type<Elf>()) release_held_tree(static_cast<Elf*>(entity));
    if (!entity_storage_free_slot(&group->entities, entity)) return false;
    world_tilemap().entity_index.erase(id);
    remove_entity_persistence_state(id);
    log_info(LOG_TOPIC_DATABASE, "entity.destroy id=% owner=% group=%", id, owner, group->id);
    return true;
}

bool finalize_server_pending_item_destroy(PendingServerDestroy* entry) {
    const item_id id{entry->id};
    const ItemStack* stack = get_item_raw(id);
    if (stack == nullptr) {
        remove_item_persistence_state(id);
        return true;
    }
    const std::optional<ItemOwner> owner = get_item_owner(id);
    if (!entry->replicated) {
        send_replication_destroy_item(stack);
        entry->replicated = true;
    }
    if (!entry->database_removed) {
        DbState* db = removal_connection();
        if (db != nullptr && item_persistence_is_saved(stack)) {
            if (run_removal(*db, [&] { return db_delete_item(*db, id); }) == RowRemoval::REFUSED) return false;
        }
        entry->database_removed = true;
    }
    if (!remove_item_from_owner(id)) return false;
    remove_item_persistence_state(id);
    // The stockpile's contents changed: clients get its new count.
    if (owner && owner->kind == OWNER_KIND::STOCKPILE) {
        if (Stockpile* stockpile = find_stockpile_by_id(stockpile_id{owner->key})) {
            stockpile_bump_revision(stockpile);
            stockpile_mark_db_dirty(stockpile);
            (void)record_committed_world_change(
                &state().replication_changes,
                CommittedWorldChange{Kind::STOCKPILE, Op::UPDATE, stockpile->id.value, stockpile->revision, 0});
        }
    }
    return true;
}

bool finalize_server_pending_task_destroy(PendingServerDestroy* entry) {
    const task_id id{entry->id};
    Task* task = get_task(id);
    if (task == nullptr) {
        remove_task_persistence_state(id);
        return true;
    }
    if (!entry->replicated) {
        send_replication_destroy_task(task->assigned_elf_id, task->task_type, task->id);
        entry->replicated = true;
    }
    if (!entry->database_removed) {
        DbState* db = removal_connection();
        if (db != nullptr && task_persistence_is_saved(task)) {
            if (run_removal(*db, [&] { return db_delete_task(*db, id); }) == RowRemoval::REFUSED) return false;
        }
        entry->database_removed = true;
    }
    if (!task_remove_from_storage(task)) return false;
    remove_task_persistence_state(id);
    return true;
}

void reset_server_world_change_consumers() {
    ConsumerState& s = state();
    reset_committed_change_journal(&s.replication_changes);
    std::vector<PendingServerDestroy>().swap(s.pending_destroys);
    std::vector<PendingDestroyCell>().swap(s.pending_index);
    s.pending_generation = 1;
    EntityUpdateBatches().swap(s.entity_batches);
    reset_deferred_rewrites(s.deferred_entity_rewrites);
    reset_deferred_rewrites(s.deferred_block_rewrites);
    s.totals = ReplicationPassTotals{};
}

const ReplicationPassTotals& server_replication_pass_totals() { return state().totals; }
WorldChangeBacklog server_world_change_backlog() {
    const ConsumerState& s = state();
    WorldChangeBacklog backlog;
    backlog.pending_destroys = static_cast<s64>(s.pending_destroys.size());
    for (const CommittedWorldChange& change : s.replication_changes.changes) {
        if (!committed_world_change_is_hole(change)) backlog.replication_changes += 1;
    }
    return backlog;
}

void log_world_change_backlog_at_shutdown() {
    const WorldChangeBacklog backlog = server_world_change_backlog();
    if (backlog.pending_destroys == 0 && backlog.replication_changes == 0) return;
    log_warning(LOG_TOPIC_DATABASE, "Shutdown: % destroyed objects still pending and % replication changes unsent.",
                backlog.pending_destroys, backlog.replication_changes);
}

// The consumers refer to everything else of the world.
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_FIRST + 1, reset_server_world_change_consumers);

// ---- the replication pass ----

void send_replication_update() { (void)flush_server_committed_replication_changes(); }

s64 flush_server_committed_replication_changes() {
    ConsumerState& s = state();
    EntityUpdateBatchStats stats;
    s64 sent = 0;
    // Each entry is copied: nothing may keep a reference into the journal
    // across a sender.
    for (std::size_t i = 0; i < s.replication_changes.changes.size(); ++i) {
        const CommittedWorldChange change = s.replication_changes.changes[i];
        if (committed_world_change_is_hole(change)) continue;
        if (replicate_change(change, s, stats)) ++sent;
    }
    for (EntityUpdateBatch& batch : s.entity_batches) flush_entity_update_batch(&batch, &stats);
    if (stats.entities > 0) {
        log_verbose(LOG_TOPIC_PERF,
                    "entity.replication batches entities=% records=% packets=% bytes=% max_packet_bytes=% fanout=% "
                    "size_flushes=% oversized=%",
                    stats.entities, stats.records, stats.packets, stats.bytes, stats.max_packet_bytes, stats.fanout,
                    stats.size_flushes, stats.oversized);
    }
    clear_committed_change_journal(&s.replication_changes);
    s.entity_batches.clear();
    s.totals.passes += 1;
    s.totals.entities += stats.entities;
    s.totals.records += stats.records;
    s.totals.packets += stats.packets;
    s.totals.bytes += stats.bytes;
    return sent;
}

bool queue_committed_entity_update(entity_id id, EntityUpdateBatches* batches, EntityUpdateBatchStats* stats) {
    ChunkGroup* group = group_of_entity(id);
    if (group == nullptr) return false;
    Entity* entity = find_live_entity_in_group(group, id);
    if (entity == nullptr) return false;
    if (entity->entity_type == &type::Cow) {
        queue_entity_update(batches, stats, static_cast<Cow*>(entity));
    } else if (entity->entity_type == &type::Elf) {
        queue_entity_update(batches, stats, static_cast<Elf*>(entity));
    } else if (entity->entity_type == &type::Pig) {
        queue_entity_update(batches, stats, static_cast<Pig*>(entity));
    } else {
        return false;
    }
    return true;
}

bool send_committed_task_update(Task* task) {
    if (task == nullptr) return false;
    return with_task_class(task, [](auto* typed) { send_replication_update_task(typed); });
}

void send_committed_task_tree_update(Task* task) {
    if (task == nullptr) return;
    for (task_id child : task->children) send_committed_task_tree_update(get_task(child));
    (void)send_committed_task_update(task);
}

bool send_committed_block_update(block_id id) {
    const auto& index = world_tilemap().block_index;
    const auto found = index.find(id);
    if (found == index.end()) return false;
    Chunk* chunk = get_chunk(found->second);
    if (chunk == nullptr) return false;
    Block* block = find_live_block_in_chunk(chunk, id);
    if (block == nullptr) return false;
    return with_block_class(block, [](auto* typed) { send_replication_update_block(typed); });
}

bool send_committed_item_move(item_id id) {
    const ItemStack* stack = get_item_raw(id);
    if (stack == nullptr) return false;
    // Wherever the stack was before, every client drops its old copy.
    Packet packet{};
    packet_begin_replication(&packet, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ITEM);
    packet_write(&packet, id.value);
    packet_broadcast(&packet);
    return send_replication_init_item(stack, nullptr);
}

void send_committed_task_tree_destroy(Task* task) {
    if (task == nullptr) return;
    for (task_id child : task->children) send_committed_task_tree_destroy(get_task(child));
    send_replication_destroy_task(task->assigned_elf_id, task->task_type, task->id);
}

}  // namespace tamrik
