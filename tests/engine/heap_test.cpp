/*
 * Tests the pointer heap, whose order comes only from the comparator passed to it and whose tree
 * is a vector with the parent of slot i at (i - 1) / 2. The tests cover insert, peek, extract and
 * remove by pointer, the refusal of a pointer already present, and how ties are broken. They also
 * run random operations against a linear-scan reference, and compare a heap of elements that
 * record their own slot (heap_index) with a plain heap fed the same operations.
 */
#include "engine/heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <vector>

namespace tamrik {
namespace {

struct Level {
    s64 price;
};

// bid_before ranks higher prices first, so its heap yields the largest price; ask_before ranks
// lower prices first.
bool bid_before(Level* a, Level* b) { return b->price < a->price; }
bool ask_before(Level* a, Level* b) { return a->price < b->price; }

// Extracts until the heap reports false, returning prices in extraction order and leaving the heap
// empty.
std::vector<s64> drain(Heap<Level*>& heap) {
    std::vector<s64> prices;
    for (auto [level, ok] = heap_extract(heap); ok; std::tie(level, ok) = heap_extract(heap)) {
        prices.push_back(level->price);
    }
    return prices;
}

// Fails only when a child is strictly before its parent; equal children and parents are allowed.
bool holds_invariant(const Heap<Level*>& heap) {
    for (size_t i = 1; i < heap.tree.size(); ++i) {
        if (heap.before(heap.tree[i], heap.tree[(i - 1) / 2])) return false;
    }
    return true;
}

TEST(Heap, BidAndAskOrder) {
    Level l5{5}, l9{9}, l7{7};
    Heap<Level*> bids(bid_before);
    Heap<Level*> asks(ask_before);
    for (Level* l : {&l5, &l9, &l7}) {
        EXPECT_TRUE(heap_insert(bids, l));
        EXPECT_TRUE(heap_insert(asks, l));
    }
    auto [top, ok] = heap_peek(bids);
    ASSERT_TRUE(ok);
    EXPECT_EQ(top, &l9);
    EXPECT_EQ(bids.tree.size(), 3u);  // peek does not remove
    EXPECT_EQ(drain(bids), (std::vector<s64>{9, 7, 5}));
    EXPECT_EQ(drain(asks), (std::vector<s64>{5, 7, 9}));
}

TEST(Heap, EmptyAndSingleElement) {
    Heap<Level*> heap(ask_before);
    // An empty heap answers with a null pointer and false.
    EXPECT_EQ(heap_peek(heap), std::make_pair<Level*>(nullptr, false));
    EXPECT_EQ(heap_extract(heap), std::make_pair<Level*>(nullptr, false));

    Level only{3};
    ASSERT_TRUE(heap_insert(heap, &only));
    EXPECT_EQ(heap_extract(heap), std::make_pair(&only, true));
    EXPECT_TRUE(heap.tree.empty());
    EXPECT_EQ(heap_extract(heap), std::make_pair<Level*>(nullptr, false));
}

TEST(Heap, DuplicatePointerRejectedButEqualPriceAccepted) {
    Level a{4}, b{4}, c{1};
    Heap<Level*> heap(ask_before);
    ASSERT_TRUE(heap_insert(heap, &a));
    ASSERT_TRUE(heap_insert(heap, &c));
    const std::vector<Level*> before = heap.tree;
    EXPECT_FALSE(heap_insert(heap, &a));
    // A refused duplicate leaves the tree exactly as it was.
    EXPECT_EQ(heap.tree, before);
    // A different pointer with the same price is accepted; duplicates are judged by pointer, not
    // by price.
    EXPECT_TRUE(heap_insert(heap, &b));
    EXPECT_EQ(heap.tree.size(), 3u);
}

TEST(Heap, EqualElementsDoNotMoveAndLeftChildWins) {
    Level root{1}, left{2}, right{2};
    Heap<Level*> heap(ask_before);
    heap.tree = {&root, &left, &right};
    // Extract puts `right` at the root; its equal sibling `left` must not
    // displace it, since neither is strictly before the other.
    ASSERT_EQ(heap_extract(heap), std::make_pair(&root, true));
    // The extract moves right, the last slot, into the root; left is not strictly before it, so no
    // swap happens and the tree is {right, left}.
    EXPECT_EQ(heap.tree, (std::vector<Level*>{&right, &left}));

    Level top{9}, l3{3}, r3{3};
    heap.tree = {&top, &l3, &r3};  // deliberately broken root
    heap_detail::sift_down(heap, 0);
    // Root 9 with children 3 and 3: the sift picks the left child, since the right is not strictly
    // before it.
    EXPECT_EQ(heap.tree[0], &l3);  // of two equal children the left is taken
}

TEST(Heap, RemoveFromEveryPosition) {
    Level l1{1}, l2{2}, l3{3}, absent{0};
    Heap<Level*> heap(ask_before);
    for (Level* l : {&l1, &l2, &l3}) heap_insert(heap, l);

    EXPECT_FALSE(heap_remove(heap, &absent));
    EXPECT_EQ(heap.tree.size(), 3u);

    // The last slot: nothing to sift.
    Level* last = heap.tree.back();
    EXPECT_TRUE(heap_remove(heap, last));
    EXPECT_EQ(heap.tree.size(), 2u);
    // Removing the same pointer a second time fails, because it is no longer in the tree.
    EXPECT_FALSE(heap_remove(heap, last));

    // The root behaves like extract.
    heap_insert(heap, last);
    // l1 holds the root, so removing it sifts the last element down, as extract does.
    EXPECT_TRUE(heap_remove(heap, &l1));
    EXPECT_EQ(drain(heap), (std::vector<s64>{2, 3}));
}

TEST(Heap, RemovedSlotReplacementSiftsUp) {
    // Ask heap:        1
    //               10    2
    //             11  12 3
    // Removing 11 moves the last element (3) into its slot; 3 belongs above
    // its new parent 10 and must sift up.
    Level l1{1}, l10{10}, l2{2}, l11{11}, l12{12}, l3{3};
    Heap<Level*> heap(ask_before);
    heap.tree = {&l1, &l10, &l2, &l11, &l12, &l3};
    ASSERT_TRUE(holds_invariant(heap));
    ASSERT_TRUE(heap_remove(heap, &l11));
    // Trace: 3 moves into slot 3, whose parent is slot 1 (10). 3 is before 10, so they swap; slot
    // 1's parent is the root 1, which 3 is not before, so the sift stops.
    EXPECT_EQ(heap.tree, (std::vector<Level*>{&l1, &l3, &l2, &l10, &l12}));
    EXPECT_TRUE(holds_invariant(heap));
}

TEST(Heap, RandomOperationsKeepOrderAgainstReference) {
    std::mt19937 rng(1234);
    // A deque keeps element addresses stable across push_back, so the pointers held by the heap
    // stay valid.
    std::deque<Level> levels;
    std::vector<Level*> live;
    Heap<Level*> heap(bid_before);
    for (int step = 0; step < 4000; ++step) {
        // Ops 0 and 1 insert (half of all steps), 2 extracts and 3 removes a random live element;
        // an empty heap always inserts.
        const int op = static_cast<int>(rng() % 4);
        if (op <= 1 || live.empty()) {
            levels.push_back(Level{static_cast<s64>(rng() % 50)});
            ASSERT_TRUE(heap_insert(heap, &levels.back()));
            live.push_back(&levels.back());
        } else if (op == 2) {
            auto [top, ok] = heap_extract(heap);
            ASSERT_TRUE(ok);
            // The reference best is a linear scan for the highest price, which matches bid order.
            const s64 best = (*std::max_element(live.begin(), live.end(),
                                                [](Level* a, Level* b) { return a->price < b->price; }))->price;
            ASSERT_EQ(top->price, best);
            live.erase(std::find(live.begin(), live.end(), top));
        } else {
            Level* victim = live[rng() % live.size()];
            ASSERT_TRUE(heap_remove(heap, victim));
            live.erase(std::find(live.begin(), live.end(), victim));
        }
        ASSERT_EQ(heap.tree.size(), live.size());
        ASSERT_TRUE(holds_invariant(heap)) << "step " << step;
    }
}


// A level that tracks its place in the tree.
struct TrackedLevel {
    s64 price;
    u32 heap_index = 0;
};

bool tracked_bid_before(TrackedLevel* a, TrackedLevel* b) { return b->price < a->price; }

// The same operations on a tracking heap and on a plain one leave trees of
// the same shape, and every tracked element knows its place; a pointer that
// is not in the tree is refused even when its stale index names a slot.
TEST(Heap, TrackedPositionsGiveTheSameTreesWithoutScans) {
    std::mt19937 rng(99);
    std::deque<Level> plain_levels;
    std::deque<TrackedLevel> tracked_levels;
    // One position indexes both deques, linking each plain level to its tracked twin.
    std::vector<s64> live;  // positions in the deques
    std::map<const Level*, s64> position_of;
    Heap<Level*> plain(bid_before);
    Heap<TrackedLevel*> tracked(tracked_bid_before);
    for (int step = 0; step < 4000; ++step) {
        const int op = static_cast<int>(rng() % 4);
        if (op <= 1 || live.empty()) {
            const s64 price = static_cast<s64>(rng() % 50);
            plain_levels.push_back(Level{price});
            // Each tracked level starts with a random heap_index, so the test fails unless insert
            // overwrites it.
            tracked_levels.push_back(TrackedLevel{price, static_cast<u32>(rng() % 8)});
            ASSERT_TRUE(heap_insert(plain, &plain_levels.back()));
            ASSERT_TRUE(heap_insert(tracked, &tracked_levels.back()));
            live.push_back(static_cast<s64>(plain_levels.size()) - 1);
            position_of[&plain_levels.back()] = live.back();
        } else if (op == 2) {
            auto [top, ok] = heap_extract(plain);
            auto [tracked_top, tracked_ok] = heap_extract(tracked);
            ASSERT_TRUE(ok && tracked_ok);
            const s64 at = position_of.at(top);
            ASSERT_EQ(tracked_top, &tracked_levels[static_cast<std::size_t>(at)]);
            live.erase(std::find(live.begin(), live.end(), at));
            // Gone from the tree: its old index no longer finds it.
            EXPECT_FALSE(heap_remove(tracked, tracked_top));
        } else {
            const std::size_t pick = rng() % live.size();
            const s64 at = live[pick];
            ASSERT_TRUE(heap_remove(plain, &plain_levels[static_cast<std::size_t>(at)]));
            ASSERT_TRUE(heap_remove(tracked, &tracked_levels[static_cast<std::size_t>(at)]));
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
        }
        ASSERT_EQ(plain.tree.size(), tracked.tree.size());
        for (std::size_t i = 0; i < plain.tree.size(); ++i) {
            const s64 at = position_of.at(plain.tree[i]);
            ASSERT_EQ(tracked.tree[i], &tracked_levels[static_cast<std::size_t>(at)]) << "step " << step;
            // Every tracked element's recorded index equals the slot it sits in.
            ASSERT_EQ(tracked.tree[i]->heap_index, i);
        }
        if (!tracked.tree.empty()) {
            // Inserting the last tree element again is refused even though its index is correct.
            EXPECT_FALSE(heap_insert(tracked, tracked.tree.back()));
        }
    }
}

}  // namespace
}  // namespace tamrik
