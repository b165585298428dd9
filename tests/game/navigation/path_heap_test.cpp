// The open set of the searches: priorities read live from the f-score table,
// the tie rules, growth and its failure, and the index limit.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "game/navigation/path_heap.h"
#include "navigation_test_support.h"

namespace tamrik {
namespace {

using navigation_testing::assertion_text;

struct Scores {
    std::map<std::pair<s64, s64>, f32> f;
    f32 operator()(vec2l key) const {
        auto found = f.find({key.x, key.y});
        return found == f.end() ? PATH_SCORE_MISSING : found->second;
    }
};

vec2l key(s64 x) { return vec2l{x, 0}; }

std::vector<s64> drain(PathHeap& heap, const Scores& scores) {
    std::vector<s64> order;
    for (;;) {
        const PathHeapExtract taken = heapextract(heap, scores);
        if (taken.code != PATH_HEAP_OK) break;
        order.push_back(taken.key.x);
    }
    return order;
}

class PathHeapTest : public ::testing::Test {
protected:
    void TearDown() override { heapdestroy(heap); }
    PathHeap heap;
    Scores scores;
};

TEST_F(PathHeapTest, EmptyHeapReportsFailureAndStaysEmpty) {
    const PathHeapExtract taken = heapextract(heap, scores);
    EXPECT_EQ(taken.code, PATH_HEAP_FAILED);
    EXPECT_EQ(heap.count, 0);
    EXPECT_EQ(heap.allocated, 0);
    EXPECT_EQ(heap.data, nullptr);
}

TEST_F(PathHeapTest, GrowsToSixteenThenDoublesAndDestroyZeroes) {
    ASSERT_EQ(heapinsert(heap, key(1), scores), PATH_HEAP_OK);
    EXPECT_EQ(heap.allocated, 16);
    for (s64 i = 2; i <= 16; ++i) ASSERT_EQ(heapinsert(heap, key(i), scores), PATH_HEAP_OK);
    EXPECT_EQ(heap.allocated, 16);
    ASSERT_EQ(heapinsert(heap, key(17), scores), PATH_HEAP_OK);
    EXPECT_EQ(heap.allocated, 32);
    EXPECT_EQ(heap.count, 17);
    heapdestroy(heap);
    EXPECT_EQ(heap.count, 0);
    EXPECT_EQ(heap.allocated, 0);
    EXPECT_EQ(heap.data, nullptr);
}

TEST_F(PathHeapTest, ExtractsInPriorityOrderWithMissingKeysLast) {
    scores.f = {{{1, 0}, 5.0f}, {{2, 0}, 1.0f}, {{3, 0}, 3.0f}, {{5, 0}, 2.0f}};
    // Key 4 has no score: it counts as the largest finite float, so it comes
    // after key 6 whose score is just below that.
    scores.f[{6, 0}] = 1.0e38f;
    for (s64 i : {1, 2, 3, 4, 5, 6}) ASSERT_EQ(heapinsert(heap, key(i), scores), PATH_HEAP_OK);
    EXPECT_EQ(drain(heap, scores), (std::vector<s64>{2, 5, 3, 1, 6, 4}));
}

// Equal priorities never move: inserted A, B, C stay as [A, B, C]; taking A
// moves C to the root, and B, only equal, does not rise above it.
TEST_F(PathHeapTest, EqualPrioritiesNeverMove) {
    for (s64 i : {1, 2, 3}) scores.f[{i, 0}] = 7.0f;
    for (s64 i : {1, 2, 3}) ASSERT_EQ(heapinsert(heap, key(i), scores), PATH_HEAP_OK);
    EXPECT_EQ(drain(heap, scores), (std::vector<s64>{1, 3, 2}));
}

// Children 2 and 3 of equal priority, both smaller than the entry sifted
// down past them: the left child rises.
TEST_F(PathHeapTest, LeftChildRisesWhenBothChildrenAreEqualAndSmaller) {
    scores.f = {{{1, 0}, 1.0f}, {{2, 0}, 4.0f}, {{3, 0}, 4.0f}, {{4, 0}, 9.0f}};
    for (s64 i : {1, 2, 3, 4}) ASSERT_EQ(heapinsert(heap, key(i), scores), PATH_HEAP_OK);
    // [1, 2, 3, 4]: taking 1 moves 4 to the root; 2 and 3 are equal and
    // smaller, and the left one (2) rises.
    EXPECT_EQ(heapextract(heap, scores).key.x, 1);
    EXPECT_EQ(heap.data[0].x, 2);
    EXPECT_EQ(heap.data[1].x, 4);
    EXPECT_EQ(heap.data[2].x, 3);
}

// A score that falls after insertion does not reorder the heap; the entry
// is compared with its live score only when it is moved or passed.
TEST_F(PathHeapTest, PrioritiesAreReadAtEachComparison) {
    scores.f = {{{1, 0}, 1.0f}, {{2, 0}, 2.0f}, {{3, 0}, 3.0f}};
    for (s64 i : {1, 2, 3}) ASSERT_EQ(heapinsert(heap, key(i), scores), PATH_HEAP_OK);
    scores.f[{3, 0}] = 0.0f;
    // Taking 1 moves 3 to the root; its live score 0 keeps it there, where a
    // stored 3 would have let 2 rise.
    EXPECT_EQ(drain(heap, scores), (std::vector<s64>{1, 3, 2}));
}

// An allocator that refuses every request.
class RefusingAllocator : public Allocator {
public:
    void* allocate(std::size_t, std::size_t) override { return nullptr; }
    void deallocate(void*, std::size_t, std::size_t) override {}
};

TEST_F(PathHeapTest, FailedGrowthLeavesTheHeapUnchanged) {
    RefusingAllocator refusing;
    {
        Context_Scope scope;
        context().allocator = &refusing;
        EXPECT_EQ(heapinsert(heap, key(1), scores), PATH_HEAP_FAILED);
        EXPECT_EQ(heap.count, 0);
        EXPECT_EQ(heap.allocated, 0);
        EXPECT_EQ(heap.data, nullptr);
    }
    for (s64 i = 1; i <= 16; ++i) {
        scores.f[{i, 0}] = static_cast<f32>(i);
        ASSERT_EQ(heapinsert(heap, key(i), scores), PATH_HEAP_OK);
    }
    vec2l* before = heap.data;
    Allocator* grown_with = heap.allocator;
    // A heap keeps the allocator it first grew with; the seventeenth insert
    // needs a doubling that this heap's allocator now refuses.
    heap.allocator = &refusing;
    EXPECT_EQ(heapinsert(heap, key(17), scores), PATH_HEAP_FAILED);
    EXPECT_EQ(heap.count, 16);
    EXPECT_EQ(heap.allocated, 16);
    EXPECT_EQ(heap.data, before);
    heap.allocator = grown_with;
    std::vector<s64> expected;
    for (s64 i = 1; i <= 16; ++i) expected.push_back(i);
    EXPECT_EQ(drain(heap, scores), expected);
}

TEST_F(PathHeapTest, IndexBeyondThirtyTwoBitsStopsTheProcess) {
    PathHeap huge;
    huge.count = PATH_HEAP_MAX_ENTRIES;
    huge.allocated = PATH_HEAP_MAX_ENTRIES;
    EXPECT_NE(assertion_text([&] { (void)heapinsert(huge, key(1), scores); }).find("does not fit in 32 bits"),
              std::string::npos);
}

}  // namespace
}  // namespace tamrik
