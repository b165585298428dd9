/*
 * Allocates each player's home chunk by walking a golden-angle spiral of chunk keys from the
 * stored next index and taking the first key outside the reserved centre, unclaimed and at least 7
 * chunks from every claim. State lives in one file-level record whose two tables are written only
 * by remember_chunk_claim, which also advances the spiral index. A new claim goes to the installed
 * acceptor before it is remembered, so a refused claim leaves the state unchanged. Also sets chunk
 * owners from the claim table and checks area-command size.
 */
#include "game/world/home_claims.h"

#include <algorithm>
#include <cmath>

#include "engine/lifetime.h"
#include "engine/definitions.h"
#include "game/world/chunk.h"

namespace tamrik {

namespace {

HomeClaimState the_home_claims;
// Null until the server installs one; while null every new claim is refused with a logged error.
Home_Chunk_Claim_Acceptor the_acceptor = nullptr;

// The coordinate of the span [first, first + side - 1] nearest to 0.
s64 nearest_to_origin(s64 first, s64 side) { return std::clamp<s64>(0, first, first + side - 1); }

}  // namespace

HomeClaimState& home_claims() { return the_home_claims; }

void reset_home_chunk_claims() {
    the_home_claims.chunk_claims_by_player.clear();
    the_home_claims.chunk_claims_by_key.clear();
    the_home_claims.next_claim_spiral_index = 0;
}
LIFETIME_RESET(Lifetime::STORED_TABLES, LIFETIME_ORDER_TABLES + 2, reset_home_chunk_claims);

void set_home_chunk_claim_acceptor(Home_Chunk_Claim_Acceptor acceptor) { the_acceptor = acceptor; }

bool accept_home_chunk_claim_target(const ChunkClaim& claim) {
    if (the_acceptor == nullptr) {
        log_error(LOG_TOPIC_DATABASE, "Failed to persist home chunk claim owner=% key=% spiral_index=%: %",
                  claim.owner_id, claim.key, claim.spiral_index, "no claim store installed");
        return false;
    }
    return the_acceptor(claim);
}

s64 home_claim_round(f32 v) {
    // Half away from zero: 2.5 gives floor(3.0) = 3, -2.5 gives -floor(3.0) = -3, -2.4 gives
    // -floor(2.9) = -2.
    if (v >= 0.0f) return static_cast<s64>(std::floor(v + 0.5f));
    return -static_cast<s64>(std::floor(0.5f - v));
}

chunk_key home_claim_candidate(s64 index) {
    const f32 findex = static_cast<f32>(index);
    const f32 angle = findex * HOME_CLAIM_GOLDEN_ANGLE;
    // A negative index is clamped to 0 so the square root is never of a negative value; index 0
    // gives radius 20, index 4 gives 20 + 7 * 2 = 34.
    const f32 root = static_cast<f32>(std::sqrt(static_cast<f64>(static_cast<f32>(std::max<s64>(index, 0)))));
    const f32 radius = HOME_CLAIM_SPIRAL_BASE_RADIUS + HOME_CLAIM_SPIRAL_RADIUS_STEP * root;
    const f32 c = static_cast<f32>(std::cos(static_cast<f64>(angle)));
    const f32 s = static_cast<f32>(std::sin(static_cast<f64>(angle)));
    // Index 0 has angle 0, so cos 1 and sin 0 give key (20, 0).
    return chunk_key{home_claim_round(c * radius), home_claim_round(s * radius)};
}

bool chunk_intersects_reserved_home_center(chunk_key key) {
    // Per axis the chunk's tile nearest tile (0, 0); a chunk whose tiles span 0 on both axes gives
    // (0, 0) and is always reserved.
    const s64 x = nearest_to_origin(key.x * CHUNK_SIDE_TILES, CHUNK_SIDE_TILES);
    const s64 y = nearest_to_origin(key.y * CHUNK_SIDE_TILES, CHUNK_SIDE_TILES);
    const f32 d2 = static_cast<f32>(x * x) + static_cast<f32>(y * y);
    return d2 <= HOME_CLAIM_RESERVED_CENTER_DISTANCE_SQUARED;
}

bool chunk_near_existing_home_claim(chunk_key key) {
    for (const auto& [owner, claim] : the_home_claims.chunk_claims_by_player) {
        const s64 dx = claim.key.x - key.x;
        const s64 dy = claim.key.y - key.y;
        // Strictly below 49, so a home exactly 7 chunks away on one axis (dx 7, dy 0) is allowed;
        // every candidate scans all claims.
        if (dx * dx + dy * dy < HOME_CLAIM_MIN_SPACING_SQUARED) return true;
    }
    return false;
}

bool chunk_home_claim_candidate_valid(chunk_key key) {
    if (chunk_intersects_reserved_home_center(key)) return false;
    if (the_home_claims.chunk_claims_by_key.contains(key)) return false;
    if (chunk_near_existing_home_claim(key)) return false;
    return true;
}

HomeClaimAllocation preview_home_chunk_claim(player_id player) {
    // An existing claim is returned first, so a player never gets a second home.
    if (auto found = the_home_claims.chunk_claims_by_player.find(player);
        found != the_home_claims.chunk_claims_by_player.end()) {
        return {found->second, true};
    }
    // The search starts at the next index, so indices below it are never revisited, and stops
    // after HOME_CLAIM_SEARCH_LENGTH candidates.
    s64 index = the_home_claims.next_claim_spiral_index;
    for (s64 i = 0; i < HOME_CLAIM_SEARCH_LENGTH; ++i, ++index) {
        const chunk_key key = home_claim_candidate(index);
        if (chunk_home_claim_candidate_valid(key)) return {ChunkClaim{key, player, index}, true};
    }
    return {};
}

HomeClaimAllocation allocate_home_chunk_claim(player_id player) {
    if (auto found = the_home_claims.chunk_claims_by_player.find(player);
        found != the_home_claims.chunk_claims_by_player.end()) {
        return {found->second, true};
    }
    const HomeClaimAllocation candidate = preview_home_chunk_claim(player);
    if (!candidate.ok) {
        log_error(LOG_TOPIC_CONTENT, "Could not find a valid home chunk claim for player % after % candidates.",
                  player, HOME_CLAIM_SEARCH_LENGTH);
        return {};
    }
    // The first valid candidate is the only one tried: a refused write
    // (already logged by the store) fails the allocation.
    const ChunkClaim& claim = candidate.claim;
    // Tried before remembering, so a refusal changes neither table nor the next spiral index.
    if (!accept_home_chunk_claim_target(claim)) return {};
    remember_chunk_claim(claim);
    log_info(LOG_TOPIC_CONTENT, "Claimed home chunk % for player % at spiral index %.", claim.key, player,
             claim.spiral_index);
    return candidate;
}

void remember_chunk_claim(const ChunkClaim& claim) {
    the_home_claims.chunk_claims_by_player[claim.owner_id] = claim;
    the_home_claims.chunk_claims_by_key[claim.key] = claim;
    // Only raises the index, so remembering stored claims in any order leaves it one above the
    // largest.
    if (claim.spiral_index >= the_home_claims.next_claim_spiral_index) {
        the_home_claims.next_claim_spiral_index = claim.spiral_index + 1;
    }
    // Only a chunk loaded now is updated; apply_chunk_claim_owner sets the owner for any chunk
    // passed to it later.
    if (Chunk* chunk = get_chunk(claim.key)) chunk->owner_id = claim.owner_id;
}

void apply_chunk_claim_owner(Chunk* chunk) {
    if (chunk == nullptr) return;
    auto found = the_home_claims.chunk_claims_by_key.find(chunk->key);
    // An unclaimed key resets the owner to the default id, clearing any earlier owner.
    chunk->owner_id = found == the_home_claims.chunk_claims_by_key.end() ? player_id{} : found->second.owner_id;
}

s64 area_tile_count(world_tile a, world_tile b) {
    // Corners are inclusive and in any order: (0,0) and (31,31) give 32 * 32 = 1024.
    return (std::max(a.x, b.x) - std::min(a.x, b.x) + 1) * (std::max(a.y, b.y) - std::min(a.y, b.y) + 1);
}

bool area_command_allowed(world_tile a, world_tile b) {
    const chunk_key ka = world_tile_to_chunk_key(a);
    const chunk_key kb = world_tile_to_chunk_key(b);
    // The same-chunk test comes first; (0,0) to (32,31) would be 33 * 32 = 1056 tiles and is
    // refused even within one chunk.
    return ka.x == kb.x && ka.y == kb.y && area_tile_count(a, b) <= AREA_COMMAND_MAX_TILES;
}

}  // namespace tamrik
