// Price levels of an order book and the orderings of its two heaps.
//
// A level is one price of one side of one book: the orders resting at that
// price form a queue linked through the orders (`head` first in, first
// matched). Levels are owned by their book's heap; the market code creates
// and frees them, and finds them by price through the book's level index.
// `heap_index` is the level's place in its heap, kept by the heap
// (engine/heap.h), so a level leaves or joins it without a scan. Plain
// records: the thread that owns the book uses them.
#pragma once

#include "engine/types.h"

namespace tamrik {

struct BidOrder;
struct AskOrder;

struct BidLimitLevel {
    s64 price = 0;
    s64 volume = 0;
    BidOrder* head = nullptr;
    BidOrder* tail = nullptr;
    u32 heap_index = 0;
};

struct AskLimitLevel {
    s64 price = 0;
    s64 volume = 0;
    AskOrder* head = nullptr;
    AskOrder* tail = nullptr;
    u32 heap_index = 0;
};

// The bid heap keeps the highest price at its root, the ask heap the lowest.
inline bool bid_level_before(BidLimitLevel* a, BidLimitLevel* b) { return b->price < a->price; }
inline bool ask_level_before(AskLimitLevel* a, AskLimitLevel* b) { return a->price < b->price; }

}  // namespace tamrik
