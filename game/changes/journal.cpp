/*
 * Implements the committed-change journal as a vector of entries plus an open-addressed index of
 * their positions, probed linearly from a mixed hash of (kind, id, scope_id). Recording first
 * grows the index so at most half its cells are used, then probes: a hit merges into the existing
 * entry, and a miss appends the change and fills the empty cell the probe stopped at. Erasing
 * leaves a hole in `changes` and an erased marker in its cell. Emptying bumps a generation counter
 * instead of clearing cells. A rebuild re-indexes every non-hole entry from `changes` in order.
 */
#include "game/changes/journal.h"

#include <limits>

#include "engine/assert.h"

namespace tamrik {

namespace {

// Cells of a journal's first index; a power of two.
constexpr std::size_t JOURNAL_INDEX_INITIAL_CELLS = 64;
// The index grows before more than one cell in JOURNAL_INDEX_LOAD_DIVISOR is used.
constexpr std::size_t JOURNAL_INDEX_LOAD_DIVISOR = 2;
// Positions are stored in 32 bits; the largest value marks the cell of an
// erased entry, which a probe passes over like an occupied cell.
constexpr std::size_t JOURNAL_MAX_ENTRIES = std::numeric_limits<u32>::max();
// No real position can equal this marker, because recording asserts that every position is below
// JOURNAL_MAX_ENTRIES, which is the same value.
constexpr u32 JOURNAL_ERASED_POSITION = std::numeric_limits<u32>::max();

// Odd multipliers of the key mix (64-bit golden ratio and two of murmur3's).
constexpr u64 HASH_ID_MULTIPLIER = 0x9E3779B97F4A7C15ull;
constexpr u64 HASH_SCOPE_MULTIPLIER = 0xC2B2AE3D27D4EB4Full;
constexpr u64 HASH_KIND_MULTIPLIER = 0x165667B19E3779F9ull;
constexpr u64 HASH_FINAL_MULTIPLIER_A = 0xFF51AFD7ED558CCDull;
constexpr u64 HASH_FINAL_MULTIPLIER_B = 0xC4CEB9FE1A85EC53ull;
constexpr int HASH_FINAL_SHIFT = 33;

// Each field is multiplied by its own odd constant before the xor, so equal ids under different
// kinds or scopes land apart. Three shift-xor rounds and two multiply rounds then carry the high
// bits down into the low bits that the index mask keeps.
u64 change_key_hash(CommittedWorldObjectKind kind, u64 id, u64 scope_id) {
    u64 h = id * HASH_ID_MULTIPLIER;
    h ^= scope_id * HASH_SCOPE_MULTIPLIER;
    h ^= static_cast<u64>(kind) * HASH_KIND_MULTIPLIER;
    h ^= h >> HASH_FINAL_SHIFT;
    h *= HASH_FINAL_MULTIPLIER_A;
    h ^= h >> HASH_FINAL_SHIFT;
    h *= HASH_FINAL_MULTIPLIER_B;
    h ^= h >> HASH_FINAL_SHIFT;
    return h;
}

// Compares identity only, not operation or revision, so a second recording of the same object
// finds the first entry and merges into it.
bool same_object(const CommittedWorldChange& entry, CommittedWorldObjectKind kind, u64 id, u64 scope_id) {
    return entry.kind == kind && entry.id == id && entry.scope_id == scope_id;
}

// The cell holding the entry of (kind, id, scope_id), or the empty cell where
// it would go. The index must have at least one empty cell.
std::size_t probe(const CommittedChangeJournal& journal, CommittedWorldObjectKind kind, u64 id, u64 scope_id,
                  bool* found) {
    // The cell count is a power of two, so the mask wraps the probe: 64 cells give mask 63, and
    // cell 63 steps on to cell 0. The index must be non-empty; find and erase check this before
    // calling.
    const std::size_t mask = journal.index.size() - 1;
    std::size_t cell = static_cast<std::size_t>(change_key_hash(kind, id, scope_id)) & mask;
    for (;;) {
        const CommittedChangeIndexSlot& slot = journal.index[cell];
        // A cell from an older generation counts as empty, so it ends a miss and is also where a
        // new entry of this key goes.
        if (slot.generation != journal.index_generation) {
            *found = false;
            return cell;
        }
        // Erased cells are passed over and never reused, so keys placed further along the same run
        // stay reachable. Inserts only ever land on cells that are really empty.
        if (slot.position == JOURNAL_ERASED_POSITION) {
            cell = (cell + 1) & mask;
            continue;
        }
        // Only entries changed by hand (past these procedures) can leave a cell behind.
        tamrik_assert(slot.position < journal.changes.size(),
                      "committed change journal index names entry % of %", slot.position, journal.changes.size());
        // The cell stores only a position, so the key is checked against the entry itself in
        // `changes`.
        if (same_object(journal.changes[slot.position], kind, id, scope_id)) {
            *found = true;
            return cell;
        }
        cell = (cell + 1) & mask;
    }
}

// Empties the index in O(1): cells of older generations count as empty. On
// the rare wrap of the counter the cells are cleared for real.
void empty_index(CommittedChangeJournal& journal) {
    // After 2^32 - 1 bumps the counter wraps to 0. Cells are zeroed and counting restarts at 1,
    // because 0 is the generation of a default cell and old cells would otherwise look live again
    // under reused values.
    ++journal.index_generation;
    if (journal.index_generation == 0) {
        std::fill(journal.index.begin(), journal.index.end(), CommittedChangeIndexSlot{});
        journal.index_generation = 1;
    }
}

// Used only by a rebuild. Positions come from `changes` unchanged, and a probe hit here means two
// entries share an identity.
void index_position(CommittedChangeJournal& journal, std::size_t position) {
    const CommittedWorldChange& entry = journal.changes[position];
    bool found = false;
    const std::size_t cell = probe(journal, entry.kind, entry.id, entry.scope_id, &found);
    tamrik_assert(!found, "committed change journal holds two entries of kind=% id=% scope=%", entry.kind, entry.id,
                  entry.scope_id);
    journal.index[cell] = CommittedChangeIndexSlot{static_cast<u32>(position), journal.index_generation};
}

void rebuild_index(CommittedChangeJournal& journal, std::size_t cells) {
    // A new size rebuilds the cells with generation 0, so a current generation of 1 makes them all
    // empty. At the same size, bumping the generation has the same effect without touching memory.
    if (journal.index.size() != cells) {
        journal.index.assign(cells, CommittedChangeIndexSlot{});
        journal.index_generation = 1;
    } else {
        empty_index(journal);
    }
    // Holes are skipped, so a rebuild drops every erased marker while the holes themselves stay in
    // `changes`.
    for (std::size_t position = 0; position < journal.changes.size(); ++position) {
        if (!committed_world_change_is_hole(journal.changes[position])) index_position(journal, position);
    }
}

// Room in the index for `entries` entries at the load limit.
void reserve_index(CommittedChangeJournal& journal, std::size_t entries) {
    // With a divisor of 2, 32 entries need 64 cells. A 33rd entry needs 66 cells, so 64 cells
    // double to 128 and the index is rebuilt.
    const std::size_t needed = entries * JOURNAL_INDEX_LOAD_DIVISOR;
    // The empty check makes even a request for 0 entries allocate the first 64 cells.
    if (journal.index.size() >= needed && !journal.index.empty()) return;
    std::size_t cells = journal.index.empty() ? JOURNAL_INDEX_INITIAL_CELLS : journal.index.size();
    while (cells < needed) cells *= 2;
    // The mask changes with the size, so every entry must be re-probed from `changes`.
    rebuild_index(journal, cells);
}

// Returns null for any value outside the enum, and append_text then prints the number instead.
const char* kind_name(CommittedWorldObjectKind value) {
    switch (value) {
        case CommittedWorldObjectKind::NONE: return "NONE";
        case CommittedWorldObjectKind::BLOCK: return "BLOCK";
        case CommittedWorldObjectKind::ITEM: return "ITEM";
        case CommittedWorldObjectKind::ENTITY: return "ENTITY";
        case CommittedWorldObjectKind::TASK: return "TASK";
        case CommittedWorldObjectKind::TASK_TREE: return "TASK_TREE";
        case CommittedWorldObjectKind::STOCKPILE: return "STOCKPILE";
        case CommittedWorldObjectKind::CRAFT_ORDER: return "CRAFT_ORDER";
        case CommittedWorldObjectKind::PLAYER_CONTRACT: return "PLAYER_CONTRACT";
        case CommittedWorldObjectKind::PLAYER_TIMETABLE: return "PLAYER_TIMETABLE";
        case CommittedWorldObjectKind::EXCHANGE_ASSETS: return "EXCHANGE_ASSETS";
        case CommittedWorldObjectKind::EXCHANGE_BID_ORDER: return "EXCHANGE_BID_ORDER";
        case CommittedWorldObjectKind::EXCHANGE_ASK_ORDER: return "EXCHANGE_ASK_ORDER";
        case CommittedWorldObjectKind::EXCHANGE_TRANSACTION: return "EXCHANGE_TRANSACTION";
        case CommittedWorldObjectKind::ECONOMIC_PRODUCTION: return "ECONOMIC_PRODUCTION";
    }
    return nullptr;
}

const char* operation_name(CommittedWorldOperation value) {
    switch (value) {
        case CommittedWorldOperation::NONE: return "NONE";
        case CommittedWorldOperation::CREATE: return "CREATE";
        case CommittedWorldOperation::UPDATE: return "UPDATE";
        case CommittedWorldOperation::MOVE: return "MOVE";
        case CommittedWorldOperation::DESTROY: return "DESTROY";
    }
    return nullptr;
}

// Rank of an operation in a merge: the higher wins.
int operation_strength(CommittedWorldOperation op) {
    // The rank is not the enum value: CREATE is 1 in the enum but ranks 3, and MOVE is 3 but ranks
    // 2.
    switch (op) {
        case CommittedWorldOperation::DESTROY: return 4;
        case CommittedWorldOperation::CREATE: return 3;
        case CommittedWorldOperation::MOVE: return 2;
        case CommittedWorldOperation::UPDATE: return 1;
        case CommittedWorldOperation::NONE: return 0;
    }
    return 0;
}

}  // namespace

// A value with no name, such as 200, is written as its number.
void append_text(Text_Builder& builder, CommittedWorldObjectKind value) {
    if (const char* name = kind_name(value)) {
        builder.append(name);
    } else {
        append_text(builder, static_cast<u64>(value));
    }
}

void append_text(Text_Builder& builder, CommittedWorldOperation value) {
    if (const char* name = operation_name(value)) {
        builder.append(name);
    } else {
        append_text(builder, static_cast<u64>(value));
    }
}

CommittedWorldOperation merge_committed_world_operations(CommittedWorldOperation a, CommittedWorldOperation b) {
    // On equal ranks `>=` keeps `a`. UPDATE then MOVE gives MOVE, and CREATE then DESTROY gives
    // DESTROY in either order.
    return operation_strength(a) >= operation_strength(b) ? a : b;
}

bool record_committed_world_change(CommittedChangeJournal* journal, CommittedWorldChange change) {
    if (!journal || change.kind == CommittedWorldObjectKind::NONE ||
        change.operation == CommittedWorldOperation::NONE || change.id == 0) {
        return false;
    }
    // A revision of 0 would break the rule that entries never hold 0, and would always lose the
    // larger-revision merge.
    if (change.revision == 0) change.revision = 1;

    // Growth happens before the probe, because a rebuild afterwards would move the returned cell.
    // It is sized for one more entry even when the change will merge.
    reserve_index(*journal, journal->changes.size() + 1);
    bool found = false;
    const std::size_t cell = probe(*journal, change.kind, change.id, change.scope_id, &found);
    if (found) {
        CommittedWorldChange& entry = journal->changes[journal->index[cell].position];
        entry.operation = merge_committed_world_operations(entry.operation, change.operation);
        // The revision only rises: a later recording with a smaller revision leaves the entry's
        // revision as it was.
        if (change.revision > entry.revision) entry.revision = change.revision;
        return true;
    }
    const std::size_t position = journal->changes.size();
    // Keeping the position below the marker value makes the u32 cast exact and keeps positions
    // distinct from erased cells.
    tamrik_assert(position < JOURNAL_MAX_ENTRIES, "committed change journal full at % entries", position);
    journal->changes.push_back(change);
    // The cell is still valid because nothing was rebuilt after the probe. A reallocation by
    // push_back does not matter, since cells hold positions and not pointers.
    journal->index[cell] = CommittedChangeIndexSlot{static_cast<u32>(position), journal->index_generation};
    return true;
}

const CommittedWorldChange* find_committed_world_change(const CommittedChangeJournal* journal,
                                                        CommittedWorldObjectKind kind, u64 id, u64 scope_id) {
    // An empty index means nothing was recorded since the last reset, and probe cannot run on zero
    // cells.
    if (!journal || journal->index.empty()) return nullptr;
    bool found = false;
    const std::size_t cell = probe(*journal, kind, id, scope_id, &found);
    return found ? &journal->changes[journal->index[cell].position] : nullptr;
}

bool erase_committed_world_change(CommittedChangeJournal* journal, CommittedWorldObjectKind kind, u64 id,
                                  u64 scope_id) {
    // Kind NONE is never recorded, so it cannot have an entry to erase.
    if (!journal || journal->index.empty() || kind == CommittedWorldObjectKind::NONE) return false;
    bool found = false;
    const std::size_t cell = probe(*journal, kind, id, scope_id, &found);
    if (!found) return false;
    CommittedChangeIndexSlot& slot = journal->index[cell];
    // The entry becomes a hole in place: other positions stay valid, and the size of `changes`
    // still counts the hole toward the index load.
    journal->changes[slot.position] = CommittedWorldChange{};
    // An erased marker rather than an empty cell, so probes for later keys in this run keep going
    // past it.
    slot.position = JOURNAL_ERASED_POSITION;
    return true;
}

void merge_committed_change_journal(CommittedChangeJournal* destination, const CommittedChangeJournal* source) {
    if (!destination || !source || destination == source) return;
    // Holes are refused by record and so dropped, and repeated identities merge. The self check
    // above avoids appending to `changes` while iterating over it.
    for (const CommittedWorldChange& change : source->changes) (void)record_committed_world_change(destination, change);
}

void clear_committed_change_journal(CommittedChangeJournal* journal) {
    if (!journal) return;
    journal->changes.clear();
    // Both vectors keep their capacity. The index is emptied by generation only.
    empty_index(*journal);
}

void reset_committed_change_journal(CommittedChangeJournal* journal) {
    if (!journal) return;
    // Swapping with empty temporaries releases the capacity. The generation can restart at 1
    // because no cells remain.
    std::vector<CommittedWorldChange>().swap(journal->changes);
    std::vector<CommittedChangeIndexSlot>().swap(journal->index);
    journal->index_generation = 1;
}

void reindex_committed_change_journal(CommittedChangeJournal* journal) {
    if (!journal) return;
    // The first index is built only if entries exist; an empty journal keeps no index.
    if (journal->index.empty()) {
        if (!journal->changes.empty()) reserve_index(*journal, journal->changes.size());
        return;
    }
    // Removal only shrinks `changes`, so the current size still meets the load limit.
    rebuild_index(*journal, journal->index.size());
}

void reserve_committed_change_journal(CommittedChangeJournal* journal, std::size_t entries) {
    journal->changes.reserve(entries);
    reserve_index(*journal, entries);
}

bool committed_change_journal_consistent(const CommittedChangeJournal* journal) {
    if (!journal) return true;
    const std::size_t count = journal->changes.size();
    if (count == 0) return true;
    // The load limit must hold: for example, 40 entries need at least 80 cells.
    if (journal->index.empty() || journal->index.size() < count * JOURNAL_INDEX_LOAD_DIVISOR) return false;
    std::size_t holes = 0;
    for (const CommittedWorldChange& entry : journal->changes) holes += committed_world_change_is_hole(entry) ? 1 : 0;
    std::size_t live_cells = 0;
    std::size_t erased_cells = 0;
    for (const CommittedChangeIndexSlot& slot : journal->index) {
        // Cells of older generations are empty and are not counted.
        if (slot.generation != journal->index_generation) continue;
        if (slot.position == JOURNAL_ERASED_POSITION) {
            ++erased_cells;
            continue;
        }
        if (slot.position >= count) return false;
        ++live_cells;
    }
    // Every hole was an indexed entry, unless a rebuild has forgotten it.
    if (live_cells != count - holes || erased_cells > holes) return false;
    for (std::size_t position = 0; position < count; ++position) {
        const CommittedWorldChange& entry = journal->changes[position];
        if (committed_world_change_is_hole(entry)) continue;
        // Comparing addresses checks that each entry is found at its own position. Two entries
        // sharing an identity would make one of them fail this.
        const CommittedWorldChange* found = find_committed_world_change(journal, entry.kind, entry.id, entry.scope_id);
        if (found != &entry) return false;
    }
    return true;
}

void reset_economic_event_storage(EconomicEventStorage* storage) {
    if (!storage) return;
    // Swapping releases the capacity, unlike the clear below, which keeps it.
    std::vector<EconomicProductionEvent>().swap(storage->events);
}

void clear_economic_event_storage(EconomicEventStorage* storage) {
    if (!storage) return;
    storage->events.clear();
}

}  // namespace tamrik
