// Id index kept beside a typed storage, so a find by id need not scan.
//
// Storages accept duplicate ids and a find answers with the first record in
// scan order (class order, then bucket, then slot). The index keeps, per id,
// every stored record with that id together with its scan position and
// answers with the smallest position: the same record the scan finds.
//
// Contract: the index is kept by the storage's add, remove and reset
// operations. A stored record's `id` must not be changed in place; remove it
// and add it again instead. Debug builds check every indexed answer against
// the scan (see the storages), so a breach shows up in any test.
// Threads: as the storage that owns it.
#pragma once

#include <unordered_map>
#include <vector>

#include "engine/types.h"
#include "game/object/bucket_array.h"

namespace tamrik {

class IdIndex {
public:
    struct Entry {
        u32 class_order = 0;  // position of the record's class in the storage's scan order
        BucketLocation where;
        void* record = nullptr;
    };

    void insert(u64 id, u32 class_order, BucketLocation where, void* record) {
        entries_[id].push_back(Entry{class_order, where, record});
    }

    void erase(u64 id, const void* record) {
        auto found = entries_.find(id);
        if (found == entries_.end()) return;
        std::vector<Entry>& list = found->second;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].record == record) {
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        if (list.empty()) entries_.erase(found);
    }

    // The entry of `id` first in scan order, or null.
    const Entry* first(u64 id) const {
        auto found = entries_.find(id);
        if (found == entries_.end()) return nullptr;
        const Entry* best = nullptr;
        for (const Entry& entry : found->second) {
            if (!best || before(entry, *best)) best = &entry;
        }
        return best;
    }

    // The entry of `id` first in scan order among the records of one class, or null.
    const Entry* first_in_class(u64 id, u32 class_order) const {
        auto found = entries_.find(id);
        if (found == entries_.end()) return nullptr;
        const Entry* best = nullptr;
        for (const Entry& entry : found->second) {
            if (entry.class_order == class_order && (!best || before(entry, *best))) best = &entry;
        }
        return best;
    }

    void clear() { entries_.clear(); }

private:
    static bool before(const Entry& a, const Entry& b) {
        if (a.class_order != b.class_order) return a.class_order < b.class_order;
        if (a.where.bucket != b.where.bucket) return a.where.bucket < b.where.bucket;
        return a.where.slot < b.where.slot;
    }

    std::unordered_map<u64, std::vector<Entry>> entries_;
};

}  // namespace tamrik
