// A list of objects whose write is owed: ids in the order they were listed,
// each at most once (id 0 never), kept by a writer that sends them again
// from what is current. A pass takes the whole list and works from a buffer
// of its own while new ids are listed anew; the two vectors trade storage,
// so a pass allocates nothing once they have grown.
//
// Threads: the owner's (the main thread for every list of the server).
// References returned are valid until the next change of the list.
#pragma once

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "engine/types.h"

namespace tamrik {

template <typename Id>
class RetryList {
public:
    void add(Id id) {
        if (id.value == 0) return;
        if (listed_.insert(id.value).second) ids_.push_back(id);
    }
    void remove(Id id) {
        if (listed_.erase(id.value) == 0) return;
        std::erase(ids_, id);
    }
    // Every listed id, for one pass; the list is empty afterwards, and ids
    // listed during the pass wait for the next.
    const std::vector<Id>& take() {
        working_.clear();
        working_.swap(ids_);
        listed_.clear();
        return working_;
    }
    const std::vector<Id>& ids() const { return ids_; }
    bool empty() const { return ids_.empty(); }
    void clear() {
        ids_.clear();
        listed_.clear();
        working_.clear();
    }

private:
    std::vector<Id> ids_;
    std::unordered_set<u64> listed_;
    std::vector<Id> working_;
};

}  // namespace tamrik
