// Binary heap of element pointers, ordered per instance by a strict
// less-than procedure `before(a, b)`: true when a belongs nearer the root.
//
// The heap holds pointers only: it never allocates, frees or copies the
// pointed-to elements, and a pointer stays valid for as long as its owner
// keeps the element alive. A pointer may sit in the tree at most once.
//
// Threads: none of its own. A heap belongs to one owner (an order book) and
// is used by one thread at a time.
//
// Cost: peek O(1), extract O(log n); insert and remove also scan the tree for
// the pointer, O(n), which suits the small trees they are used for.
#pragma once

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

inline u32 parent(u32 i) { return (i - 1) / 2; }

template <typename T>
u32 count(const Heap<T>& heap) {
    tamrik_assert(heap.tree.size() <= std::numeric_limits<u32>::max(), "heap of % elements", heap.tree.size());
    return static_cast<u32>(heap.tree.size());
}

template <typename T>
u32 find(const Heap<T>& heap, T element) {
    const u32 n = count(heap);
    for (u32 i = 0; i < n; ++i) {
        if (heap.tree[i] == element) return i;
    }
    return n;
}

template <typename T>
u32 sift_up(Heap<T>& heap, u32 i) {
    while (i > 0 && heap.before(heap.tree[i], heap.tree[parent(i)])) {
        std::swap(heap.tree[i], heap.tree[parent(i)]);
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
        std::swap(heap.tree[i], heap.tree[best]);
        i = best;
    }
}

}  // namespace heap_detail

// False, and no change, when the pointer is already in the tree.
template <typename T>
bool heap_insert(Heap<T>& heap, T element) {
    if (heap_detail::find(heap, element) != heap_detail::count(heap)) return false;
    heap.tree.push_back(element);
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
        heap.tree[0] = last;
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
    heap.tree[k] = last;
    heap_detail::sift_down(heap, heap_detail::sift_up(heap, k));
    return true;
}

}  // namespace tamrik
