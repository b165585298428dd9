// Home chunk claims: every player owns one home chunk, picked on a
// golden-angle spiral of chunk keys around the origin, outside the reserved
// centre and at least seven chunks from every other home. Also the size rule
// of the area commands (one chunk, at most 1024 tiles).
//
// State: one process-wide record (`home_claims()`): the claims by player, the
// claims by chunk key (both always hold the same claims) and the spiral index
// where the next search starts. A claim is never released or moved while the
// server runs; `reset_home_chunk_claims` empties everything before the stored
// claims are loaded again.
//
// Database: a new claim is handed to the port
// `accept_home_chunk_claim_target`, which the server installs
// (`set_home_chunk_claim_acceptor`); an accepted claim is the server's to
// write (it queues it and writes it again when it is handed back), a refused
// one is not remembered. Without an installed acceptor every new claim
// fails.
//
// Threads: main thread only (login, start-up load, chunk requests, command
// execution); nothing here locks.
#pragma once

#include <unordered_map>

#include "engine/math.h"
#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

struct Chunk;

// Radians turned per spiral index (single precision).
inline constexpr f32 HOME_CLAIM_GOLDEN_ANGLE = 2.3999631f;
// Spiral radius in chunks: base + step * sqrt(index).
inline constexpr f32 HOME_CLAIM_SPIRAL_BASE_RADIUS = 20.0f;
inline constexpr f32 HOME_CLAIM_SPIRAL_RADIUS_STEP = 7.0f;
// A chunk whose nearest tile lies within this squared distance (608 tiles)
// of tile (0, 0) is reserved; compared in single precision, inclusive.
inline constexpr f32 HOME_CLAIM_RESERVED_CENTER_DISTANCE_SQUARED = 369664.0f;
// Two homes are at least 7 chunks apart: squared chunk distance >= 49.
inline constexpr s64 HOME_CLAIM_MIN_SPACING_SQUARED = 49;
// Spiral candidates examined per allocation.
inline constexpr s64 HOME_CLAIM_SEARCH_LENGTH = 100000;
// Largest area of one area command, in tiles.
inline constexpr s64 AREA_COMMAND_MAX_TILES = 1024;

// One home claim; one row of chunk_claims.
struct ChunkClaim {
    chunk_key key;
    player_id owner_id;
    s64 spiral_index = 0;
};

struct HomeClaimState {
    std::unordered_map<player_id, ChunkClaim> chunk_claims_by_player;
    std::unordered_map<chunk_key, ChunkClaim> chunk_claims_by_key;
    // One above the largest spiral index remembered.
    s64 next_claim_spiral_index = 0;
};

HomeClaimState& home_claims();

// Empties both tables and sets the next spiral index to 0.
void reset_home_chunk_claims();

// Takes a new claim for writing to the database; true when the server has
// it (stored, or queued and kept until stored). Installed by the server's
// persistence side.
using Home_Chunk_Claim_Acceptor = bool (*)(const ChunkClaim& claim);
void set_home_chunk_claim_acceptor(Home_Chunk_Claim_Acceptor acceptor);
bool accept_home_chunk_claim_target(const ChunkClaim& claim);

// Rounds half away from zero in single precision.
s64 home_claim_round(f32 v);
// The spiral candidate with that index.
chunk_key home_claim_candidate(s64 index);
bool chunk_intersects_reserved_home_center(chunk_key key);
// A remembered claim lies at squared chunk distance below 49.
bool chunk_near_existing_home_claim(chunk_key key);
// Outside the reserved centre, unclaimed and not near another home.
bool chunk_home_claim_candidate_valid(chunk_key key);

struct HomeClaimAllocation {
    ChunkClaim claim;  // all zero when ok is false
    bool ok = false;
};

// The claim allocate_home_chunk_claim would return now: the player's
// existing claim, or the first valid spiral candidate from the next spiral
// index, with nothing written or remembered (ok false when the search finds
// none). Lets a caller make room for the home chunk before claiming it.
HomeClaimAllocation preview_home_chunk_claim(player_id player);

// The player's claim: the existing one, or the first valid spiral candidate
// from the next spiral index, handed to the acceptor and remembered. A
// refused claim fails at once (nothing remembered, the next spiral index
// unchanged); so does a search that finds no valid candidate.
HomeClaimAllocation allocate_home_chunk_claim(player_id player);

// Files the claim under its owner and its key, raises the next spiral index
// above its index and sets the owner of the loaded chunk at its key.
void remember_chunk_claim(const ChunkClaim& claim);

// chunk.owner_id := the owner of the claim on chunk.key, 0 when unclaimed.
// Nothing for null.
void apply_chunk_claim_owner(Chunk* chunk);

// The number of tiles of the rectangle with corners a and b.
s64 area_tile_count(world_tile a, world_tile b);
// Both corners in one chunk and at most AREA_COMMAND_MAX_TILES tiles.
bool area_command_allowed(world_tile a, world_tile b);

}  // namespace tamrik
