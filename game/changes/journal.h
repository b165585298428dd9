// The committed-change journal: every authoritative change of the world (an
// object created, updated, moved or destroyed) is written down once per object
// and frame as a `CommittedWorldChange`, and the frame's commit hands the
// merged changes to the world-change consumers (persistence, economy,
// replication).
//
// A journal holds at most one entry per (kind, id, scope_id), in the order of
// each object's first recording; a second recording of the same object merges
// into that entry (stronger operation, larger revision). An index beside the
// entries finds the entry of an object without scanning, so recording costs
// the same whatever the journal's length.
//
// Journals of the server:
// - one per chunk-group slot (`ChunkGroup.committed_changes`);
// - the global journal of the host state (`authoritative_host_state()`);
// - the world-change consumers keep their own replication journal.
//
// Erasing an entry (`erase_committed_world_change`) leaves a hole in its place
// (an entry of kind NONE) so the order of the rest holds without moving
// anything; walkers of `changes` skip holes, merges drop them, and the next
// emptying takes them away.
//
// Ownership: a journal owns its entries and its index. Emptying a journal in
// the frame (`clear_committed_change_journal`, the commit) keeps its storage,
// so a steady frame allocates nothing; `reset_committed_change_journal`
// releases it. Change `changes` only through the procedures here: an entry
// added, removed or moved by hand leaves the index pointing elsewhere. A
// pointer or reference into `changes` is invalidated by the next recording,
// merge, removal, clear or reset of that journal.
//
// Threads:
// - A journal has no lock; one thread writes it at a time. During the group
//   step a group's journal belongs to that group's thread; outside it (the
//   command phase, the commit) every journal belongs to the main thread.
// - The global journal and the frame's commit (committed_changes.h) are
//   main-thread only.
// - Recording into another group's journal or into the global journal from a
//   group thread needs the cross-group guard (added with the guard's issue):
//   every insert is one call to `record_committed_world_change`, which that
//   guard encloses.
#pragma once

#include <vector>

#include "engine/format.h"
#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

enum class CommittedWorldObjectKind : u8 {
    NONE = 0,  // refused
    BLOCK = 1,
    ITEM = 2,
    ENTITY = 3,
    TASK = 4,
    TASK_TREE = 5,  // id: the root task
    STOCKPILE = 6,
    CRAFT_ORDER = 7,  // scope: the workshop's block id
    PLAYER_CONTRACT = 8,
    PLAYER_TIMETABLE = 9,  // id: the player
    EXCHANGE_ASSETS = 10,  // id: the player whose assets changed; scope: the exchange's block id
    EXCHANGE_BID_ORDER = 11,
    EXCHANGE_ASK_ORDER = 12,
    EXCHANGE_TRANSACTION = 13,
    ECONOMIC_PRODUCTION = 14,  // scope: the producing chunk group's id
};

enum class CommittedWorldOperation : u8 {
    NONE = 0,  // refused
    CREATE = 1,
    UPDATE = 2,
    MOVE = 3,
    DESTROY = 4,
};

// Value names ("BLOCK", "DESTROY"); the number for any other value.
void append_text(Text_Builder& builder, CommittedWorldObjectKind value);
void append_text(Text_Builder& builder, CommittedWorldOperation value);

struct CommittedWorldChange {
    CommittedWorldObjectKind kind = CommittedWorldObjectKind::NONE;
    CommittedWorldOperation operation = CommittedWorldOperation::NONE;
    u64 id = 0;        // never 0 inside a journal
    u64 revision = 0;  // the object's revision when recorded; never 0 inside a journal
    // The object through which the changed one is reached (workshop, exchange,
    // producing group), else 0; part of the object's identity in a journal.
    u64 scope_id = 0;

    friend bool operator==(const CommittedWorldChange&, const CommittedWorldChange&) = default;
};

// One cell of a journal's open-addressed index: the position in `changes` of
// an entry, valid only while `generation` equals the journal's.
struct CommittedChangeIndexSlot {
    u32 position = 0;
    u32 generation = 0;
};

struct CommittedChangeJournal {
    // In the order of each object's first recording.
    std::vector<CommittedWorldChange> changes;
    // (kind, id, scope_id) -> position; a power-of-two number of cells, at
    // most half of them in use. Bumping `index_generation` empties it at once.
    std::vector<CommittedChangeIndexSlot> index;
    u32 index_generation = 1;
};

// The operation two changes of one object merge to, whichever came first:
// DESTROY over CREATE over MOVE over UPDATE (NONE yields to anything).
CommittedWorldOperation merge_committed_world_operations(CommittedWorldOperation a, CommittedWorldOperation b);

// Records one change: false, the journal unchanged, for a null journal, kind
// NONE, operation NONE or id 0. A revision of 0 is recorded as 1. An entry of
// the same (kind, id, scope_id) is merged in place (merged operation, larger
// revision); otherwise the change is appended. Never scans the journal.
bool record_committed_world_change(CommittedChangeJournal* journal, CommittedWorldChange change);

// The entry of (kind, id, scope_id), or null. Valid until the journal next changes.
const CommittedWorldChange* find_committed_world_change(const CommittedChangeJournal* journal,
                                                        CommittedWorldObjectKind kind, u64 id, u64 scope_id);

// Erases the entry of (kind, id, scope_id), leaving a hole in its place
// (kind NONE; `committed_world_change_is_hole`); false when there is none.
// Costs the same whatever the journal's length.
bool erase_committed_world_change(CommittedChangeJournal* journal, CommittedWorldObjectKind kind, u64 id,
                                  u64 scope_id);
inline bool committed_world_change_is_hole(const CommittedWorldChange& change) {
    return change.kind == CommittedWorldObjectKind::NONE;
}

// Re-records every entry of the source, in order, into the destination
// (refused entries are dropped). Nothing when either is null or both are the
// same journal. The source is left as it was.
void merge_committed_change_journal(CommittedChangeJournal* destination, const CommittedChangeJournal* source);

// Empties the journal and keeps its storage (the per-frame emptying).
// Nothing for null.
void clear_committed_change_journal(CommittedChangeJournal* journal);
// Empties the journal and releases its storage (resets). Nothing for null.
void reset_committed_change_journal(CommittedChangeJournal* journal);

// Removes every entry for which keep_out(change) is true, keeping the order
// of the rest, and rebuilds the index; returns the number removed. Nothing
// (0) for null. Holes are offered to keep_out like any entry.
template <typename Predicate>
s64 remove_committed_world_changes_if(CommittedChangeJournal* journal, Predicate&& keep_out);

// Whether the index finds exactly the entries of `changes` (holes aside),
// each at its own position, and no two entries share an identity. For tests
// and checks.
bool committed_change_journal_consistent(const CommittedChangeJournal* journal);

// ---- a group's production events ----

// The production events a chunk group recorded and the economy has not yet
// taken over, in recording order (game/changes/production_events.h records
// them).
struct EconomicEventStorage {
    std::vector<EconomicProductionEvent> events;
};

// Empties the storage and releases its memory (resets). Nothing for null.
void reset_economic_event_storage(EconomicEventStorage* storage);
// Empties the storage and keeps its memory. Nothing for null.
void clear_economic_event_storage(EconomicEventStorage* storage);

// Makes room for `entries` entries and their index (no allocation while the
// journal stays within it).
void reserve_committed_change_journal(CommittedChangeJournal* journal, std::size_t entries);

// ---- template definitions ----

// Rebuilds the index from `changes` (after entries were removed).
void reindex_committed_change_journal(CommittedChangeJournal* journal);

template <typename Predicate>
s64 remove_committed_world_changes_if(CommittedChangeJournal* journal, Predicate&& keep_out) {
    if (!journal) return 0;
    std::vector<CommittedWorldChange>& changes = journal->changes;
    const std::size_t before = changes.size();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < before; ++i) {
        if (keep_out(static_cast<const CommittedWorldChange&>(changes[i]))) continue;
        if (kept != i) changes[kept] = changes[i];
        ++kept;
    }
    if (kept == before) return 0;
    changes.resize(kept);
    reindex_committed_change_journal(journal);
    return static_cast<s64>(before - kept);
}

}  // namespace tamrik
