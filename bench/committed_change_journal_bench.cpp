// Recording one frame's changes of 5,000 distinct objects into a journal:
// the journal with its (kind, id, scope) index beside the plain front scan
// that defines the coalescing (find the first entry of the same object from
// the front, merge there, else append). A frame records every object once
// (appends) and then once more (merges), as a busy frame does, and empties
// the journal as the commit does. Both run in one program, so the ratio
// compares directly; the target is at least 10x.
//
// Prints: median nanoseconds per frame and per recording, then the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "game/changes/committed_changes.h"
#include "bench/bench_timing.h"

namespace tamrik {
namespace {

constexpr u64 OBJECT_COUNT = 5'000;
constexpr int RECORDINGS_PER_OBJECT = 2;
constexpr int INDEXED_REPEATS = 201;
constexpr int SCAN_REPEATS = 15;
constexpr f64 TARGET_RATIO = 10.0;

using bench::median_ns;

// The frame's changes: entities, items, blocks and tasks mixed, with ids of
// different kinds overlapping, as the group journals hold them.
std::vector<CommittedWorldChange> frame_changes(CommittedWorldOperation op, u64 revision) {
    const CommittedWorldObjectKind kinds[] = {CommittedWorldObjectKind::ENTITY, CommittedWorldObjectKind::ITEM,
                                              CommittedWorldObjectKind::BLOCK, CommittedWorldObjectKind::TASK};
    std::vector<CommittedWorldChange> changes;
    changes.reserve(OBJECT_COUNT);
    for (u64 i = 0; i < OBJECT_COUNT; ++i) {
        changes.push_back(CommittedWorldChange{kinds[i % 4], op, 1 + i / 2, revision, 0});
    }
    return changes;
}

bool front_scan_record(std::vector<CommittedWorldChange>& changes, CommittedWorldChange change) {
    if (change.kind == CommittedWorldObjectKind::NONE || change.operation == CommittedWorldOperation::NONE ||
        change.id == 0) {
        return false;
    }
    if (change.revision == 0) change.revision = 1;
    for (CommittedWorldChange& entry : changes) {
        if (entry.kind != change.kind || entry.id != change.id || entry.scope_id != change.scope_id) continue;
        entry.operation = merge_committed_world_operations(entry.operation, change.operation);
        entry.revision = std::max(entry.revision, change.revision);
        return true;
    }
    changes.push_back(change);
    return true;
}

}  // namespace
}  // namespace tamrik

int main() {
    using namespace tamrik;
    const std::vector<CommittedWorldChange> first = frame_changes(CommittedWorldOperation::UPDATE, 2);
    const std::vector<CommittedWorldChange> second = frame_changes(CommittedWorldOperation::MOVE, 3);
    const std::vector<CommittedWorldChange>* passes[RECORDINGS_PER_OBJECT] = {&first, &second};

    CommittedChangeJournal journal;
    std::size_t indexed_entries = 0;
    const f64 indexed = median_ns(INDEXED_REPEATS, [&] {
        for (const auto* pass : passes) {
            for (const CommittedWorldChange& change : *pass) (void)record_committed_world_change(&journal, change);
        }
        indexed_entries = journal.changes.size();
        clear_committed_change_journal(&journal);
    });

    std::vector<CommittedWorldChange> scanned;
    std::size_t scan_entries = 0;
    const f64 scan = median_ns(SCAN_REPEATS, [&] {
        for (const auto* pass : passes) {
            for (const CommittedWorldChange& change : *pass) (void)front_scan_record(scanned, change);
        }
        scan_entries = scanned.size();
        scanned.clear();
    });

    const f64 recordings = static_cast<f64>(OBJECT_COUNT * RECORDINGS_PER_OBJECT);
    std::printf("objects per frame: %llu, recordings per frame: %.0f, entries: indexed %zu, front scan %zu\n",
                static_cast<unsigned long long>(OBJECT_COUNT), recordings, indexed_entries, scan_entries);
    std::printf("indexed journal: %12.0f ns per frame %8.1f ns per recording\n", indexed, indexed / recordings);
    std::printf("front scan:      %12.0f ns per frame %8.1f ns per recording\n", scan, scan / recordings);
    std::printf("ratio front scan / indexed: %.1fx (target >= %.0fx)\n", scan / indexed, TARGET_RATIO);
    return indexed_entries == scan_entries ? 0 : 1;
}
