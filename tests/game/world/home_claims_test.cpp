// Home chunk claims: the spiral, the reserved centre, the spacing rule, the
// allocation with a store that accepts or refuses, and the area rule.

#include <gtest/gtest.h>

#include <vector>

#include "game/world/chunk.h"
#include "game/world/home_claims.h"

namespace tamrik {
namespace {

// Records every claim offered to the store; refuses while `refuse` is set.
struct FakeClaimStore {
    // Every claim handed to accept, in order, including refused ones; the tests count it to prove
    // how many candidates reached the store.
    static inline std::vector<ChunkClaim> offered;
    static inline bool refuse = false;
    // The members are static because accept is a static member with no object to hold state. Its
    // return value tells the allocator whether the write succeeded.
    static bool accept(const ChunkClaim& claim) {
        offered.push_back(claim);
        return !refuse;
    }
};

class HomeClaimsTest : public ::testing::Test {
protected:
    // Claims and chunks are cleared first, so no claim from an earlier test shapes the spiral
    // search. Then the fake store is emptied and installed as the acceptor.
    void SetUp() override {
        reset_home_chunk_claims();
        reset_tilemap_chunks();
        FakeClaimStore::offered.clear();
        FakeClaimStore::refuse = false;
        set_home_chunk_claim_acceptor(FakeClaimStore::accept);
    }
    void TearDown() override {
        // Removing the acceptor keeps later tests from calling into this fixture's static store.
        set_home_chunk_claim_acceptor(nullptr);
        reset_home_chunk_claims();
        reset_tilemap_chunks();
    }
};

TEST(HomeClaimSpiral, FirstCandidatesAndRounding) {
    // The first eight spiral positions, indexed from 0. The allocation tests below rely on entries
    // 0, 1 and 2.
    const std::vector<chunk_key> expected = {{20, 0},   {-20, 18}, {3, -30},  {20, 25},
                                             {-33, -6}, {30, -19}, {-10, 36}, {-18, -34}};
    for (s64 i = 0; i < static_cast<s64>(expected.size()); ++i) {
        EXPECT_EQ(home_claim_candidate(i), expected[static_cast<size_t>(i)]) << "index " << i;
    }
    struct Case {
        f32 v;
        s64 rounded;
    };
    // Halves round away from zero in both directions: 2.5 gives 3 and -2.5 gives -3, while -0.49
    // gives 0.
    for (Case c : {Case{2.5f, 3}, Case{-2.5f, -3}, Case{-19.909f, -20}, Case{2.49f, 2}, Case{0.0f, 0},
                   Case{-0.49f, 0}}) {
        EXPECT_EQ(home_claim_round(c.v), c.rounded) << c.v;
    }
}

TEST(HomeClaimSpiral, ReservedCentreBoundary) {
    struct Case {
        chunk_key key;
        bool reserved;
    };
    // (19, 0): nearest tile exactly 608 tiles away; (-20, 0): 609.
    for (Case c : {Case{{19, 0}, true}, Case{{-20, 0}, false}, Case{{0, -19}, true}, Case{{0, -20}, false},
                   Case{{0, 0}, true}, Case{{-1, -1}, true}, Case{{20, 0}, false}, Case{{13, 13}, true},
                   Case{{14, 14}, false}}) {
        // Diagonal chunks are judged the same way: (13, 13) still touches the reserved centre,
        // while (14, 14) lies outside it.
        EXPECT_EQ(chunk_intersects_reserved_home_center(c.key), c.reserved) << c.key.x << "," << c.key.y;
    }
}

TEST_F(HomeClaimsTest, SpacingRuleIsSevenChunks) {
    // A chunk is near a claim when its squared distance is below 49, so (47, 0) at exactly 49 is
    // allowed. Remembering a claim with spiral index 50 moves the next search index to 51.
    remember_chunk_claim({{40, 0}, player_id{9}, 50});
    EXPECT_FALSE(chunk_home_claim_candidate_valid({40, 0}));       // claimed
    EXPECT_TRUE(chunk_near_existing_home_claim({46, 3}));           // 36 + 9 = 45
    EXPECT_TRUE(chunk_near_existing_home_claim({40, -6}));          // 36
    EXPECT_FALSE(chunk_near_existing_home_claim({47, 0}));          // exactly 49
    EXPECT_TRUE(chunk_home_claim_candidate_valid({47, 0}));
    EXPECT_FALSE(chunk_home_claim_candidate_valid({44, 4}));        // 32
    EXPECT_EQ(home_claims().next_claim_spiral_index, 51);
}

TEST_F(HomeClaimsTest, AllocationWalksTheSpiralAndRemembers) {
    // With no claims, allocation takes spiral candidate 0 and records that index in the claim.
    const HomeClaimAllocation first = allocate_home_chunk_claim(player_id{1});
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.claim.key, (chunk_key{20, 0}));
    EXPECT_EQ(first.claim.spiral_index, 0);
    const HomeClaimAllocation second = allocate_home_chunk_claim(player_id{2});
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.claim.key, (chunk_key{-20, 18}));
    EXPECT_EQ(second.claim.spiral_index, 1);
    EXPECT_EQ(home_claims().next_claim_spiral_index, 2);

    // An existing claim comes back without a second write.
    const HomeClaimAllocation again = allocate_home_chunk_claim(player_id{1});
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.claim.key, first.claim.key);
    // Only the first two allocations reached the store; the repeat for player 1 returned the
    // remembered claim.
    EXPECT_EQ(FakeClaimStore::offered.size(), 2u);
    EXPECT_EQ(home_claims().chunk_claims_by_key.at(chunk_key{-20, 18}).owner_id, player_id{2});
}

TEST_F(HomeClaimsTest, CandidatesNearAHomeAreSkipped) {
    // A home two chunks from candidate 1 (its low index keeps the search
    // start at 0) makes the second player skip to candidate 2.
    remember_chunk_claim({{-22, 20}, player_id{7}, -5});
    // A remembered claim below the current search index leaves the index where it is.
    ASSERT_EQ(home_claims().next_claim_spiral_index, 0);
    ASSERT_TRUE(allocate_home_chunk_claim(player_id{8}).ok);
    const HomeClaimAllocation claim = allocate_home_chunk_claim(player_id{9});
    ASSERT_TRUE(claim.ok);
    EXPECT_EQ(claim.claim.spiral_index, 2);
    EXPECT_EQ(claim.claim.key, (chunk_key{3, -30}));
}

TEST_F(HomeClaimsTest, RefusedWriteChangesNothing) {
    // A claim with spiral index 4 moves the search start to 5, far from the tile the claim
    // occupies.
    remember_chunk_claim({{-200, -200}, player_id{3}, 4});
    FakeClaimStore::refuse = true;
    const HomeClaimAllocation refused = allocate_home_chunk_claim(player_id{5});
    EXPECT_FALSE(refused.ok);
    // On refusal the returned claim is the default one: key (0, 0) and no owner.
    EXPECT_EQ(refused.claim.key, (chunk_key{0, 0}));
    EXPECT_EQ(refused.claim.owner_id, player_id{});
    ASSERT_EQ(FakeClaimStore::offered.size(), 1u);  // no second candidate tried
    EXPECT_EQ(FakeClaimStore::offered[0].spiral_index, 5);
    EXPECT_EQ(home_claims().next_claim_spiral_index, 5);
    EXPECT_FALSE(home_claims().chunk_claims_by_player.contains(player_id{5}));
    EXPECT_EQ(home_claims().chunk_claims_by_key.size(), 1u);

    // The next try searches again from the same index.
    FakeClaimStore::refuse = false;
    // The refused candidate was not remembered, so the search starts again from index 5 and takes
    // it.
    const HomeClaimAllocation accepted = allocate_home_chunk_claim(player_id{5});
    ASSERT_TRUE(accepted.ok);
    EXPECT_EQ(accepted.claim.spiral_index, 5);
}

TEST_F(HomeClaimsTest, ChunkOwnerFollowsTheClaims) {
    Chunk* before = init_chunk({30, -19});
    ASSERT_NE(before, nullptr);
    remember_chunk_claim({{30, -19}, player_id{4}, 5});
    EXPECT_EQ(before->owner_id, player_id{4});  // loaded chunk updated on remember

    Chunk* other = init_chunk({31, -19});
    ASSERT_NE(other, nullptr);
    other->owner_id = player_id{99};
    // A loaded chunk with no claim has its owner reset to the default, whatever was set on it. A
    // null chunk is ignored without failing.
    apply_chunk_claim_owner(other);
    EXPECT_EQ(other->owner_id, player_id{});
    apply_chunk_claim_owner(nullptr);
}

TEST(AreaCommands, OneChunkAtMost1024Tiles) {
    struct Case {
        world_tile a, b;
        s64 tiles;
        bool allowed;
    };
    for (Case c : {Case{{0, 0}, {31, 31}, 1024, true}, Case{{31, 31}, {0, 0}, 1024, true},
                   Case{{31, 0}, {32, 0}, 2, false}, Case{{5, 5}, {5, 5}, 1, true},
                   Case{{-1, 0}, {0, 0}, 2, false}, Case{{-32, -32}, {-1, -1}, 1024, true}}) {
        // The count includes both corners and accepts them in either order, so (0, 0) to (31, 31)
        // is 32 × 32 = 1024. An area is allowed only inside one chunk, so (31, 0) to (32, 0) fails
        // even though it covers just two tiles.
        EXPECT_EQ(area_tile_count(c.a, c.b), c.tiles);
        EXPECT_EQ(area_command_allowed(c.a, c.b), c.allowed) << c.a.x << "," << c.a.y << " " << c.b.x << "," << c.b.y;
    }
}

}  // namespace
}  // namespace tamrik
