// The open set of the tile, multi-goal and chunk searches: an array-backed
// min-heap of 16-byte keys (tiles or chunk keys) that stores no priority.
//
// Every comparison looks both keys up in the search's live f-score table at
// the moment it compares, so a key whose score later falls keeps its place;
// the searches insert such a key again, and each copy is taken out in turn.
// A key the table does not hold counts as the largest finite f32.
//
// Tie rules (they decide which of several equal paths a search returns):
// comparisons are strict, so an entry never moves past an equal parent or an
// equal child, and when both children are smaller and equal the left one
// rises.
//
// `FScore` is any callable `f32 (vec2l key)`; the same operations serve tile
// keys and chunk keys.
//
// Ownership: the heap owns its entries; they come from the allocator of the
// calling thread's context at the first growth, and `heapdestroy` hands them
// back to that same allocator. A heap belongs to one search on one thread.
// Copying a PathHeap copies the pointer, not the entries: don't.
#pragma once

#include <limits>
#include <new>

#include "engine/assert.h"
#include "engine/context.h"
#include "engine/math.h"
#include "engine/types.h"

namespace tamrik {

// Entries taken at the first growth; every later growth doubles.
inline constexpr s64 PATH_HEAP_FIRST_CAPACITY = 16;
// Heap indices fit in 32 bits.
inline constexpr s64 PATH_HEAP_MAX_ENTRIES = s64{1} << 32;
// What a key without an f-score (or g-score) entry is worth.
inline constexpr f32 PATH_SCORE_MISSING = std::numeric_limits<f32>::max();

inline constexpr s32 PATH_HEAP_OK = 0;
inline constexpr s32 PATH_HEAP_FAILED = -1;

struct PathHeap {
    s64 count = 0;
    s64 allocated = 0;
    vec2l* data = nullptr;
    // Where data came from; set at the first growth.
    Allocator* allocator = nullptr;
};

struct PathHeapExtract {
    vec2l key;
    s32 code = PATH_HEAP_FAILED;
};

namespace path_heap_detail {

inline std::size_t slot(s64 i) { return static_cast<std::size_t>(i); }

// 0 with the heap grown, -1 with the heap unchanged.
inline s32 grow(PathHeap& heap) {
    const s64 capacity = heap.allocated == 0 ? PATH_HEAP_FIRST_CAPACITY : heap.allocated * 2;
    Allocator* allocator = heap.allocator;
    if (!allocator) allocator = context().allocator ? context().allocator : heap_allocator();
    void* memory = nullptr;
    try {
        memory = allocator->allocate(slot(capacity) * sizeof(vec2l), alignof(vec2l));
    } catch (const std::bad_alloc&) {
        memory = nullptr;
    }
    if (!memory) return PATH_HEAP_FAILED;
    vec2l* entries = static_cast<vec2l*>(memory);
    for (s64 i = 0; i < heap.count; ++i) entries[slot(i)] = heap.data[slot(i)];
    if (heap.data) allocator->deallocate(heap.data, slot(heap.allocated) * sizeof(vec2l), alignof(vec2l));
    heap.data = entries;
    heap.allocated = capacity;
    heap.allocator = allocator;
    return PATH_HEAP_OK;
}

}  // namespace path_heap_detail

// PATH_HEAP_OK, or PATH_HEAP_FAILED when the storage could not grow (the heap
// is then unchanged). An entry index beyond 32 bits stops the process.
template <typename FScore>
s32 heapinsert(PathHeap& heap, vec2l key, const FScore& f_score) {
    using path_heap_detail::slot;
    tamrik_assert(heap.count < PATH_HEAP_MAX_ENTRIES, "path heap index % does not fit in 32 bits", heap.count);
    if (heap.count == heap.allocated && path_heap_detail::grow(heap) != PATH_HEAP_OK) return PATH_HEAP_FAILED;
    vec2l* data = heap.data;
    s64 i = heap.count;
    data[slot(i)] = key;
    while (i > 0) {
        const s64 parent = (i - 1) / 2;
        if (!(f_score(data[slot(i)]) < f_score(data[slot(parent)]))) break;
        const vec2l held = data[slot(i)];
        data[slot(i)] = data[slot(parent)];
        data[slot(parent)] = held;
        i = parent;
    }
    heap.count += 1;
    return PATH_HEAP_OK;
}

// The root with PATH_HEAP_OK, or PATH_HEAP_FAILED on an empty heap (unchanged).
template <typename FScore>
PathHeapExtract heapextract(PathHeap& heap, const FScore& f_score) {
    using path_heap_detail::slot;
    PathHeapExtract result;
    if (heap.count == 0) return result;
    vec2l* data = heap.data;
    result.key = data[0];
    result.code = PATH_HEAP_OK;
    heap.count -= 1;
    if (heap.count == 0) return result;
    data[0] = data[slot(heap.count)];
    s64 i = 0;
    for (;;) {
        s64 smallest = i;
        const s64 left = 2 * i + 1;
        const s64 right = 2 * i + 2;
        if (left < heap.count && f_score(data[slot(left)]) < f_score(data[slot(i)])) smallest = left;
        if (right < heap.count && f_score(data[slot(right)]) < f_score(data[slot(smallest)])) smallest = right;
        if (smallest == i) break;
        const vec2l held = data[slot(i)];
        data[slot(i)] = data[slot(smallest)];
        data[slot(smallest)] = held;
        i = smallest;
    }
    return result;
}

// Frees the entries; count, allocated and data become zero.
inline void heapdestroy(PathHeap& heap) {
    if (heap.data) {
        heap.allocator->deallocate(heap.data, path_heap_detail::slot(heap.allocated) * sizeof(vec2l), alignof(vec2l));
    }
    heap = PathHeap{};
}

}  // namespace tamrik
