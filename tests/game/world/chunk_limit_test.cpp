// A lowered chunk-table limit, and the home-claim preview a login uses to make
// room for the home chunk before it claims anything.

#include <gtest/gtest.h>

#include <vector>

#include "game/world/chunk.h"
#include "game/world/home_claims.h"

namespace tamrik {
namespace {

// Records every claim offered to the acceptor and accepts each one, so a test can see whether a
// preview or an allocation reached the acceptor.
struct OfferedClaims {
    static inline std::vector<ChunkClaim> offered;
    static bool accept(const ChunkClaim& claim) {
        offered.push_back(claim);
        return true;
    }
};

class ChunkLimit : public ::testing::Test {
protected:
    // Installs the recording acceptor on an empty chunk table and an empty claim set.
    void SetUp() override {
        reset_tilemap_chunks();
        reset_home_chunk_claims();
        OfferedClaims::offered.clear();
        set_home_chunk_claim_acceptor(OfferedClaims::accept);
    }
    // Puts back the full chunk limit and removes the acceptor, so later tests start from the
    // defaults.
    void TearDown() override {
        set_tilemap_chunk_limit(TILEMAP_MAX_CHUNKS);
        set_home_chunk_claim_acceptor(nullptr);
        reset_home_chunk_claims();
        reset_tilemap_chunks();
    }
};

TEST_F(ChunkLimit, ALoweredLimitRefusesNewChunksButNotLoadedOnes) {
    set_tilemap_chunk_limit(2);
    ASSERT_NE(init_chunk(chunk_key{0, 0}), nullptr);
    ASSERT_NE(init_chunk(chunk_key{1, 0}), nullptr);
    // With two chunks loaded, a third key is refused both by the admission check and by
    // init_chunk.
    EXPECT_FALSE(tilemap_chunk_admissible(chunk_key{2, 0}));
    EXPECT_EQ(init_chunk(chunk_key{2, 0}), nullptr);
    // A key already in the table stays admissible at the limit, and init_chunk still returns a
    // chunk for it.
    EXPECT_TRUE(tilemap_chunk_admissible(chunk_key{1, 0}));
    EXPECT_NE(init_chunk(chunk_key{1, 0}), nullptr);
    // Removing one makes room again.
    ASSERT_TRUE(remove_chunk(chunk_key{0, 0}));
    EXPECT_TRUE(tilemap_chunk_admissible(chunk_key{2, 0}));
    EXPECT_NE(init_chunk(chunk_key{2, 0}), nullptr);

    // Out-of-range limits are clamped; chunks already held stay.
    for (const auto& [asked, kept] : std::vector<std::pair<s64, s64>>{{0, 1}, {-5, 1}, {1 << 20, TILEMAP_MAX_CHUNKS}}) {
        // Zero and negative limits become 1, and values above TILEMAP_MAX_CHUNKS become
        // TILEMAP_MAX_CHUNKS.
        set_tilemap_chunk_limit(asked);
        EXPECT_EQ(world_tilemap().chunk_limit, kept) << asked;
    }
    // Lowering the limit to 1 while two chunks are loaded removes neither of them.
    EXPECT_EQ(world_tilemap().chunk_table.size(), 2u);
}

TEST_F(ChunkLimit, PreviewNamesTheClaimAllocationMakesAndWritesNothing) {
    const player_id first{7};
    const HomeClaimAllocation preview = preview_home_chunk_claim(first);
    ASSERT_TRUE(preview.ok);
    // A preview neither offers the claim nor records it for the player, and repeating the preview
    // gives the same key.
    EXPECT_TRUE(OfferedClaims::offered.empty());
    EXPECT_TRUE(home_claims().chunk_claims_by_player.empty());
    EXPECT_EQ(preview_home_chunk_claim(first).claim.key, preview.claim.key);

    const HomeClaimAllocation claim = allocate_home_chunk_claim(first);
    ASSERT_TRUE(claim.ok);
    // Allocation takes the previewed key and spiral index, and it offers the claim exactly once.
    EXPECT_EQ(claim.claim.key, preview.claim.key);
    EXPECT_EQ(claim.claim.spiral_index, preview.claim.spiral_index);
    ASSERT_EQ(OfferedClaims::offered.size(), 1u);

    // An existing claim previews as itself; the next player's preview moves on.
    EXPECT_EQ(preview_home_chunk_claim(first).claim.key, claim.claim.key);
    const HomeClaimAllocation next = preview_home_chunk_claim(player_id{8});
    ASSERT_TRUE(next.ok);
    EXPECT_NE(next.claim.key, claim.claim.key);
    EXPECT_EQ(allocate_home_chunk_claim(player_id{8}).claim.key, next.claim.key);
}

}  // namespace
}  // namespace tamrik
