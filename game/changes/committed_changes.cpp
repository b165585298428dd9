/*
 * Keeps the command host's single state object, binds its storage once, resets it with the world
 * and runs the frame's commit. Recorders call ensure_authoritative_host_storage before writing;
 * commit_authoritative_world_changes then folds every group journal into the global one, passes it
 * to the installed consumer and empties it.
 */
#include "game/changes/committed_changes.h"

#include <atomic>
#include <mutex>

#include "engine/lifetime.h"
#include "game/changes/production_events.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"

namespace tamrik {

namespace {

// Double-checked binding: the acquire load is the fast path, the mutex lets only one thread
// reserve, and the release store makes the reserved storage visible to later fast-path readers.
std::atomic<bool> host_storage_bound{false};
std::mutex host_storage_bind_mutex;

ConsumeCommittedWorldChangesProc installed_consumer = nullptr;

}  // namespace

// ---- the host state and the commit ----

AuthoritativeHostState& authoritative_host_state() {
    static AuthoritativeHostState state;
    return state;
}

CommittedChangeJournal* global_committed_changes() { return &authoritative_host_state().global_committed_changes; }

void ensure_authoritative_host_storage() {
    if (host_storage_bound.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(host_storage_bind_mutex);
    // Another thread may have finished binding while this one waited for the mutex.
    if (host_storage_bound.load(std::memory_order_relaxed)) return;
    CommittedChangeJournal& global = authoritative_host_state().global_committed_changes;
    reserve_committed_change_journal(&global, AUTHORITATIVE_GLOBAL_JOURNAL_INITIAL_CAPACITY);
    authoritative_host_state().commands.reserve(AUTHORITATIVE_COMMAND_QUEUE_INITIAL_CAPACITY);
    host_storage_bound.store(true, std::memory_order_release);
}

void reset_authoritative_host() {
    AuthoritativeHostState& state = authoritative_host_state();
    state.commands.clear();
    state.last_result = AuthoritativeGameCommandResult{};
    reset_committed_change_journal(global_committed_changes());
    // Every group in the tilemap is reset, whether it stepped or not.
    for (ChunkGroup& group : world_tilemap().groups) {
        reset_committed_change_journal(&group.committed_changes);
        reset_economic_event_storage(&group.economic_events);
    }
}
// The command host's journals refer to objects of the whole world.
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_FIRST, reset_authoritative_host);

ConsumeCommittedWorldChangesProc& committed_world_change_consumer() { return installed_consumer; }

s64 commit_authoritative_world_changes() {
    ensure_authoritative_host_storage();
    CommittedChangeJournal* global = global_committed_changes();
    for (ChunkGroup& group : world_tilemap().groups) {
        // Group entries are appended after any main-thread entries already in the global journal,
        // in group order.
        merge_committed_change_journal(global, &group.committed_changes);
        clear_committed_change_journal(&group.committed_changes);
    }
    const s64 count = static_cast<s64>(global->changes.size());
    if (count > 0 && installed_consumer) installed_consumer(global);
    // The journal is cleared even with no consumer installed, so that frame's changes are dropped
    // rather than carried over.
    clear_committed_change_journal(global);
    return count;
}

}  // namespace tamrik
