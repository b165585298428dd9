// Portals between edge-adjacent chunks, their per-edge cache, and the chunk
// search.
#include <unordered_map>

#include "engine/assert.h"
#include "engine/lifetime.h"
#include "engine/context.h"
#include "engine/definitions.h"
#include "game/navigation/path_heap.h"
#include "game/navigation/pathfinding.h"

namespace tamrik {

namespace {

// Neighbour offsets of the chunk search, in the order they are tried.
constexpr std::array<chunk_key, 4> CHUNK_SEARCH_OFFSETS = {{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};

constexpr s64 EDGE_LAST = CHUNK_SIDE_TILES - 1;
// Entries the portal cache holds before it starts afresh: two edges per
// loaded chunk, twice over for chunks that came and went.
constexpr std::size_t PORTAL_CACHE_MAX_ENTRIES = 2 * 2 * static_cast<std::size_t>(TILEMAP_MAX_CHUNKS);

// The facing tiles of row or column i of the shared edge, a in from and b in
// to; false when the chunks are not edge-adjacent.
bool portal_tiles(chunk_key from, chunk_key to, s64 i, local_tile* a, local_tile* b) {
    const s64 dx = to.x - from.x;
    const s64 dy = to.y - from.y;
    if (dx == 1 && dy == 0) {
        *a = local_tile{EDGE_LAST, i};
        *b = local_tile{0, i};
    } else if (dx == -1 && dy == 0) {
        *a = local_tile{0, i};
        *b = local_tile{EDGE_LAST, i};
    } else if (dx == 0 && dy == 1) {
        *a = local_tile{i, EDGE_LAST};
        *b = local_tile{i, 0};
    } else if (dx == 0 && dy == -1) {
        *a = local_tile{i, 0};
        *b = local_tile{i, EDGE_LAST};
    } else {
        return false;
    }
    return true;
}

// |dx| + |dy| = 1.
bool edge_adjacent(chunk_key from, chunk_key to) {
    const s64 dx = to.x - from.x;
    const s64 dy = to.y - from.y;
    return (dx == 0 && (dy == 1 || dy == -1)) || (dy == 0 && (dx == 1 || dx == -1));
}

// Whether the two READY edge-adjacent chunks have a portal: the portal list's
// test, stopping at the first portal.
bool edge_has_portal(const Chunk* from, const Chunk* to) {
    local_tile a;
    local_tile b;
    for (s64 i = 0; i < CHUNK_SIDE_TILES; ++i) {
        if (!portal_tiles(from->key, to->key, i, &a, &b)) return false;
        if (is_traversable(from, a) && is_traversable(to, b)) return true;
    }
    return false;
}

// ---- the portal cache ----

// An edge is named by its lower chunk (smaller x, or smaller y) and its axis.
struct EdgeKey {
    chunk_key low;
    s64 axis = 0;  // 0: low and low + (1, 0); 1: low and low + (0, 1)
    bool operator==(const EdgeKey& other) const { return low == other.low && axis == other.axis; }
};

struct EdgeKeyHash {
    std::size_t operator()(const EdgeKey& key) const noexcept {
        return hash_vec2l(key.low) ^ (static_cast<std::size_t>(key.axis) * 0x9E3779B97F4A7C15ull);
    }
};

struct EdgeEntry {
    const Chunk* low = nullptr;
    u64 low_stamp = 0;
    const Chunk* high = nullptr;
    u64 high_stamp = 0;
    bool has_portal = false;
};

// Written on the main thread only (outside the chunk-group step); read on any
// thread.
std::unordered_map<EdgeKey, EdgeEntry, EdgeKeyHash>& portal_cache() {
    static std::unordered_map<EdgeKey, EdgeEntry, EdgeKeyHash> cache;
    return cache;
}

EdgeKey edge_key_of(chunk_key a, chunk_key b) {
    const bool a_low = a.x < b.x || a.y < b.y;
    const chunk_key low = a_low ? a : b;
    const chunk_key high = a_low ? b : a;
    return EdgeKey{low, high.x != low.x ? 0 : 1};
}

// The cached answer for two READY edge-adjacent chunks; computed, and kept
// when the caller is the main thread, when no fresh entry exists.
bool cached_edge_has_portal(const Chunk* from, const Chunk* to) {
    const EdgeKey key = edge_key_of(from->key, to->key);
    const Chunk* low = key.low == from->key ? from : to;
    const Chunk* high = low == from ? to : from;
    auto& cache = portal_cache();
    auto found = cache.find(key);
    if (found != cache.end()) {
        const EdgeEntry& entry = found->second;
        if (entry.low == low && entry.low_stamp == low->edge_stamp && entry.high == high &&
            entry.high_stamp == high->edge_stamp) {
#ifndef NDEBUG
            tamrik_assert(entry.has_portal == edge_has_portal(from, to),
                          "cached portal answer % between chunks % and % disagrees with the tiles", entry.has_portal,
                          from->key, to->key);
#endif
            return entry.has_portal;
        }
    }
    const bool has_portal = edge_has_portal(from, to);
    if (is_main_thread()) {
        if (found == cache.end() && cache.size() >= PORTAL_CACHE_MAX_ENTRIES) cache.clear();
        cache[key] = EdgeEntry{low, low->edge_stamp, high, high->edge_stamp, has_portal};
    }
    return has_portal;
}

// The edge test of the chunk search on two READY edge-adjacent chunks.
using EdgeTest = bool (*)(const Chunk* from, const Chunk* to);

// The came_from, g_score and f_score entries of one chunk key; a key without
// an entry reads as PATH_SCORE_MISSING for both scores.
struct ChunkNode {
    f32 g = PATH_SCORE_MISSING;
    f32 f = PATH_SCORE_MISSING;
    chunk_key came_from;
    bool has_came_from = false;
};

// Chunks a search usually touches; the table grows past it when needed.
constexpr std::size_t CHUNK_SEARCH_INITIAL_KEYS = 64;

ChunkPathResult chunk_search(chunk_key start, chunk_key end, EdgeTest shares_portal) {
    ChunkPathResult result;
    if (!get_generated_chunk_for_pathfinding(start) || !get_generated_chunk_for_pathfinding(end)) return result;

    std::unordered_map<chunk_key, ChunkNode> nodes;
    nodes.reserve(CHUNK_SEARCH_INITIAL_KEYS);
    auto f_score = [&nodes](vec2l key) {
        auto found = nodes.find(chunk_key{key.x, key.y});
        return found == nodes.end() ? PATH_SCORE_MISSING : found->second.f;
    };
    PathHeap heap;
    ChunkNode& first = nodes[start];
    first.g = 0.0f;
    first.f = chunk_path_h(start, end);
    (void)heapinsert(heap, to_vec2l(start), f_score);
    s64 steps = 0;
    auto finish = [&] {
        heapdestroy(heap);
        return std::move(result);
    };

    while (heap.count >= 1) {
        if (steps > CHUNK_SEARCH_STEP_LIMIT) {
            log_warning(LOG_TOPIC_PATHFINDING, "Chunk A* took too long: start=% end=% steps=% open=%", start, end,
                        steps, heap.count);
            return finish();
        }
        const PathHeapExtract taken = heapextract(heap, f_score);
        const chunk_key current{taken.key.x, taken.key.y};
        if (current == end) {
            ChunkPath path;
            for (chunk_key k = end; !(k == start);) {
                path.push_back(k);
                auto from = nodes.find(k);
                if (from == nodes.end() || !from->second.has_came_from) return finish();
                k = from->second.came_from;
            }
            path.push_back(start);
            result.path = std::move(path);
            result.ok = true;
            return finish();
        }
        // Only READY chunks are ever queued, but a chunk's state is read
        // afresh each time, as the edge test would.
        const Chunk* current_chunk = get_generated_chunk_for_pathfinding(current);
        const f32 current_g = nodes[current].g;
        for (const chunk_key offset : CHUNK_SEARCH_OFFSETS) {
            const chunk_key n = chunk_key_add(current, offset);
            const Chunk* n_chunk = get_generated_chunk_for_pathfinding(n);
            if (!n_chunk || !current_chunk || !shares_portal(current_chunk, n_chunk)) continue;
            const f32 tentative = current_g + CHUNK_STEP_COST;
            ChunkNode& node = nodes[n];
            if (!(tentative < node.g)) continue;
            node.came_from = current;
            node.has_came_from = true;
            node.g = tentative;
            node.f = tentative + chunk_path_h(n, end);
            (void)heapinsert(heap, to_vec2l(n), f_score);
        }
        steps += 1;
    }
    return finish();
}

}  // namespace

std::vector<ChunkPortal> find_portals_between_chunks(chunk_key from, chunk_key to) {
    std::vector<ChunkPortal> portals;
    const Chunk* from_chunk = get_generated_chunk_for_pathfinding(from);
    const Chunk* to_chunk = get_generated_chunk_for_pathfinding(to);
    if (!from_chunk || !to_chunk) return portals;
    local_tile a;
    local_tile b;
    for (s64 i = 0; i < CHUNK_SIDE_TILES; ++i) {
        if (!portal_tiles(from, to, i, &a, &b)) return portals;
        if (is_traversable(from_chunk, a) && is_traversable(to_chunk, b)) {
            portals.push_back(ChunkPortal{chunk_tile_to_world_tile(from, a), chunk_tile_to_world_tile(to, b)});
        }
    }
    return portals;
}

bool chunks_share_traversable_portal(chunk_key from, chunk_key to) {
    const Chunk* from_chunk = get_generated_chunk_for_pathfinding(from);
    const Chunk* to_chunk = get_generated_chunk_for_pathfinding(to);
    if (!from_chunk || !to_chunk || !edge_adjacent(from, to)) return false;
    return edge_has_portal(from_chunk, to_chunk);
}

bool chunks_share_traversable_portal_cached(chunk_key from, chunk_key to) {
    const Chunk* from_chunk = get_generated_chunk_for_pathfinding(from);
    const Chunk* to_chunk = get_generated_chunk_for_pathfinding(to);
    if (!from_chunk || !to_chunk || !edge_adjacent(from, to)) return false;
    return cached_edge_has_portal(from_chunk, to_chunk);
}

ChunkPathResult find_chunk_path(chunk_key start, chunk_key end) {
    return chunk_search(start, end, &cached_edge_has_portal);
}

ChunkPathResult find_chunk_path_uncached(chunk_key start, chunk_key end) {
    return chunk_search(start, end, &edge_has_portal);
}

bool generated_chunk_route_exists(chunk_key a, chunk_key b) {
    if (a == b) return get_generated_chunk_for_pathfinding(a) != nullptr;
    return find_chunk_path(a, b).ok;
}

void refresh_portal_cache_around(chunk_key key) {
    tamrik_assert(is_main_thread(), "the portal cache is written on the main thread only");
    for (const chunk_key offset : CHUNK_SEARCH_OFFSETS) (void)chunks_share_traversable_portal_cached(key, chunk_key_add(key, offset));
}

void reset_portal_cache() {
    tamrik_assert(is_main_thread(), "the portal cache is written on the main thread only");
    portal_cache().clear();
}
// Stamps never repeat, so a new world could not use the old answers anyway:
// this only gives their memory back.
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_MAP + 2, reset_portal_cache);

s64 portal_cache_entry_count() { return static_cast<s64>(portal_cache().size()); }

}  // namespace tamrik
