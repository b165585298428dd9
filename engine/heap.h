// Binary heap of element pointers, ordered per instance by a strict
// less-than procedure `before(a, b)`: true when a belongs nearer the root.
//
// The heap holds pointers only: it never allocates, frees or copies the
// pointed-to elements, and a pointer stays valid for as long as its owner
// keeps the element alive. A pointer may sit in the tree at most once.
//
// Position tracking: an element type with a `u32 heap_index` member is told
// its place in the tree whenever the heap puts it somewhere, so insert and
// remove find it without a scan. Such a tree is changed only through the
// procedures here (an element placed by hand has a stale index), and an
// element sits in at most one tracking heap at a time. The tree's shape after
// every operation is the same with and without tracking.
//
// Threads: none of its own. A heap belongs to one owner (an order book) and
// is used by one thread at a time.
//
// Cost: peek O(1), extract O(log n). Insert and remove are O(log n) for
// elements that track their position; for others they also scan the tree for
// the pointer, O(n), which suits the small trees they are used for.
#pragma once

#include <concepts>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/assert.h"
#include "engine/types.h"

namespace tamrik {

template <typename T>
struct Heap {
    static_assert(std::is_pointer_v<T>, "a heap holds element pointers");
    using Before = bool (*)(T a, T b);

    explicit Heap(Before before_procedure) : before(before_procedure) {}

    // Heap order: root at 0, children of i at 2i + 1 and 2i + 2.
    std::vector<T> tree;
    Before before;
};

namespace heap_detail {

// The element knows where it sits (see the header comment).
template <typename T>
concept TracksPosition = requires(T element) {
    { element->heap_index } -> std::convertible_to<u32>;
};

inline u32 parent(u32 i) { return (i - 1) / 2; }

template <typename T>
u32 count(const Heap<T>& heap) {
    tamrik_assert(heap.tree.size() <= std::numeric_limits<u32>::max(), "heap of % elements", heap.tree.size());
    return static_cast<u32>(heap.tree.size());
}

template <typename T>
u32 scan(const Heap<T>& heap, T element) {
    const u32 n = count(heap);
    for (u32 i = 0; i < n; ++i) {
        if (heap.tree[i] == element) return i;
    }
    return n;
}

// The element's place in the tree; count(heap) when it is not there.
template <typename T>
u32 find(const Heap<T>& heap, T element) {
    if constexpr (TracksPosition<T>) {
        const u32 n = count(heap);
        const u32 i = element->heap_index;
        return i < n && heap.tree[i] == element ? i : n;
    } else {
        return scan(heap, element);
    }
}

// Puts the element at i (and tells it so).
template <typename T>
void place(Heap<T>& heap, u32 i, T element) {
    heap.tree[i] = element;
    if constexpr (TracksPosition<T>) element->heap_index = i;
}

template <typename T>
void swap_places(Heap<T>& heap, u32 a, u32 b) {
    T at_a = heap.tree[a];
    place(heap, a, heap.tree[b]);
    place(heap, b, at_a);
}

template <typename T>
u32 sift_up(Heap<T>& heap, u32 i) {
    while (i > 0 && heap.before(heap.tree[i], heap.tree[parent(i)])) {
        swap_places(heap, i, parent(i));
        i = parent(i);
    }
    return i;
}

template <typename T>
void sift_down(Heap<T>& heap, u32 i) {
    const u32 n = count(heap);
    for (;;) {
        u32 best = i;
        const u32 left = 2 * i + 1;
        const u32 right = 2 * i + 2;
        if (left < n && heap.before(heap.tree[left], heap.tree[i])) best = left;
        if (right < n && heap.before(heap.tree[right], heap.tree[best])) best = right;
        if (best == i) return;
        swap_places(heap, i, best);
        i = best;
    }
}

}  // namespace heap_detail

// False, and no change, when the pointer is already in the tree.
template <typename T>
bool heap_insert(Heap<T>& heap, T element) {
    if (heap_detail::find(heap, element) != heap_detail::count(heap)) return false;
    heap.tree.push_back(element);
    heap_detail::place(heap, heap_detail::count(heap) - 1, element);
    heap_detail::sift_up(heap, heap_detail::count(heap) - 1);
    return true;
}

// The root with true; (nullptr, false) when empty.
template <typename T>
std::pair<T, bool> heap_peek(const Heap<T>& heap) {
    if (heap.tree.empty()) return {nullptr, false};
    return {heap.tree[0], true};
}

// Removes and returns the root with true; (nullptr, false) when empty.
template <typename T>
std::pair<T, bool> heap_extract(Heap<T>& heap) {
    if (heap.tree.empty()) return {nullptr, false};
    T top = heap.tree[0];
    T last = heap.tree.back();
    heap.tree.pop_back();
    if (!heap.tree.empty()) {
        heap_detail::place(heap, 0, last);
        heap_detail::sift_down(heap, 0);
    }
    return {top, true};
}

// Removes the pointer from wherever it sits; false when it is not in the tree.
template <typename T>
bool heap_remove(Heap<T>& heap, T element) {
    const u32 k = heap_detail::find(heap, element);
    if (k == heap_detail::count(heap)) return false;
    T last = heap.tree.back();
    heap.tree.pop_back();
    if (k == heap_detail::count(heap)) return true;
    heap_detail::place(heap, k, last);
    heap_detail::sift_down(heap, heap_detail::sift_up(heap, k));
    return true;
}

}  // namespace tamrik
