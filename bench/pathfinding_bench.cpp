// Pathfinding cost beside a plain textbook A* (eight neighbours, closed set,
// the same f32 costs and heuristic, a std::priority_queue) run in the same
// process on the same maps:
// - inside one chunk (all grass, generated terrain, a maze): a_star and
//   a_star_multi_goal per search, and their ratio to the textbook search;
// - across a 16 x 16-chunk area of generated terrain between the same end
//   points: the route test (find_chunk_path with its portal tests, cached and
//   uncached) beside a textbook tile A* over the same tiles, and find_path
//   with its success count.
// Prints figures and ratios; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <queue>
#include <random>
#include <vector>

#include "game/world/block_placement.h"
#include "game/world/chunk.h"
#include "game/navigation/pathfinding.h"
#include "game/noise/world_generation.h"
#include "bench/bench_timing.h"

namespace tamrik {
namespace {


constexpr int REPEATS = 15;
constexpr std::size_t PAIRS_PER_MAP = 64;
constexpr s64 AREA_SIDE_CHUNKS = 16;
constexpr std::size_t AREA_PAIRS = 8;
constexpr std::array<world_tile, 8> OFFSETS = {{{-1, 0}, {0, -1}, {1, 0}, {0, 1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}}};

// Median over the repeats of fn's time in microseconds, divided by per_call.
template <typename Fn>
f64 median_us(std::size_t per_call, Fn&& fn) {
    return bench::median_ns(REPEATS, fn) / 1000.0 / static_cast<f64>(per_call);
}

// The textbook search over a rectangle of tiles: g and closed flags in flat
// arrays (kept between searches), lazy deletion in the priority queue.
class TextbookAStar {
public:
    TextbookAStar(world_tile origin, s64 width, s64 height)
        : origin_(origin), width_(width), height_(height),
          g_(static_cast<std::size_t>(width * height)), closed_(g_.size()), came_(g_.size()) {}

    // Path length in tiles, 0 when there is none.
    template <typename Walkable>
    s64 search(world_tile start, world_tile end, const Walkable& walkable) {
        std::fill(g_.begin(), g_.end(), PATH_SCORE_MISSING);
        std::fill(closed_.begin(), closed_.end(), 0);
        struct Open {
            f32 f;
            s64 index;
            bool operator>(const Open& other) const { return f > other.f; }
        };
        std::priority_queue<Open, std::vector<Open>, std::greater<Open>> open;
        const s64 s = index_of(start);
        const s64 e = index_of(end);
        if (s < 0 || e < 0 || !walkable(end)) return 0;
        g_[static_cast<std::size_t>(s)] = 0.0f;
        open.push({h(start, end), s});
        while (!open.empty()) {
            const Open top = open.top();
            open.pop();
            const std::size_t c = static_cast<std::size_t>(top.index);
            if (closed_[c]) continue;
            closed_[c] = 1;
            if (top.index == e) {
                s64 length = 1;
                for (s64 t = e; t != s; t = came_[static_cast<std::size_t>(t)]) ++length;
                return length;
            }
            const world_tile current = tile_of(top.index);
            for (const world_tile offset : OFFSETS) {
                const world_tile n = world_tile_add(current, offset);
                const s64 ni = index_of(n);
                if (ni < 0 || closed_[static_cast<std::size_t>(ni)] || !walkable(n)) continue;
                const f32 tentative = g_[c] + h(current, n);
                if (tentative < g_[static_cast<std::size_t>(ni)]) {
                    g_[static_cast<std::size_t>(ni)] = tentative;
                    came_[static_cast<std::size_t>(ni)] = top.index;
                    open.push({tentative + h(n, end), ni});
                }
            }
        }
        return 0;
    }

private:
    s64 index_of(world_tile t) const {
        const s64 x = t.x - origin_.x;
        const s64 y = t.y - origin_.y;
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return -1;
        return y * width_ + x;
    }
    world_tile tile_of(s64 index) const { return world_tile{origin_.x + index % width_, origin_.y + index / width_}; }

    world_tile origin_;
    s64 width_;
    s64 height_;
    std::vector<f32> g_;
    std::vector<u8> closed_;
    std::vector<s64> came_;
};

void clear_world() {
    reset_tilemap_chunks();
    reset_portal_cache();
}

// A READY chunk with generated terrain and natural blocks.
void load_generated_chunk(chunk_key key, GeneratedChunk& generated) {
    generate_world_chunk(WORLD_SEED_DEFAULT, key, generated);
    Chunk* chunk = init_chunk(key);
    chunk->tiles = generated.tiles;
    for (const GeneratedNaturalBlock& block : generated.blocks) {
        switch (block.kind) {
            case BLOCK_TYPE::TREE: (void)add_generated_block_to_chunk<Tree>(chunk, block.pos); break;
            case BLOCK_TYPE::BUSH: (void)add_generated_block_to_chunk<Bush>(chunk, block.pos); break;
            case BLOCK_TYPE::IRONORE: (void)add_generated_block_to_chunk<IronOre>(chunk, block.pos); break;
            default: break;
        }
    }
    chunk->generation_state = ChunkGenerationState::READY;
}

struct Pair {
    world_tile start;
    world_tile end;
};

// Walkable start and end tiles of the chunk that the textbook search joins.
std::vector<Pair> connected_pairs(chunk_key key, TextbookAStar& textbook, std::size_t count) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<s64> local(0, CHUNK_SIDE_TILES - 1);
    const Chunk* chunk = get_chunk(key);
    auto walkable = [chunk](world_tile t) { return is_traversable(chunk, world_tile_to_chunk_tile(t)); };
    std::vector<Pair> pairs;
    for (int tries = 0; pairs.size() < count && tries < 100000; ++tries) {
        const world_tile a = chunk_tile_to_world_tile(key, local_tile{local(random), local(random)});
        const world_tile b = chunk_tile_to_world_tile(key, local_tile{local(random), local(random)});
        if (!walkable(a) || !walkable(b) || textbook.search(a, b, walkable) == 0) continue;
        if (!a_star(a, b).ok) continue;  // beyond the step limit: not a like-for-like pair
        pairs.push_back({a, b});
    }
    return pairs;
}

void report_chunk_map(const char* name, chunk_key key) {
    const world_tile origin = chunk_tile_to_world_tile(key, local_tile{});
    TextbookAStar textbook(origin, CHUNK_SIDE_TILES, CHUNK_SIDE_TILES);
    const std::vector<Pair> pairs = connected_pairs(key, textbook, PAIRS_PER_MAP);
    const Chunk* chunk = get_chunk(key);
    auto walkable = [chunk](world_tile t) { return is_traversable(chunk, world_tile_to_chunk_tile(t)); };

    s64 sink = 0;
    const f64 textbook_us = median_us(pairs.size(), [&] {
        for (const Pair& p : pairs) sink += textbook.search(p.start, p.end, walkable);
    });
    const f64 a_star_us = median_us(pairs.size(), [&] {
        for (const Pair& p : pairs) sink += static_cast<s64>(a_star(p.start, p.end).path.size());
    });
    // The multi-goal search toward the eight neighbours of the end tile (as
    // an interaction path asks), beside the textbook search to the end tile.
    std::vector<std::vector<world_tile>> goals;
    for (const Pair& p : pairs) {
        std::vector<world_tile> around;
        for (const world_tile offset : OFFSETS) around.push_back(world_tile_add(p.end, offset));
        goals.push_back(around);
    }
    const f64 multi_us = median_us(pairs.size(), [&] {
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            sink += static_cast<s64>(a_star_multi_goal(pairs[k].start, goals[k]).path.size());
        }
    });
    std::printf("%-18s pairs %3zu  textbook %8.2f us  a_star %8.2f us (x%.2f)  multi-goal %8.2f us (x%.2f)  [%lld]\n",
                name, pairs.size(), textbook_us, a_star_us, a_star_us / textbook_us, multi_us, multi_us / textbook_us,
                static_cast<long long>(sink % 10));
}

// Rows 2, 5, 8, ..., 29 walled across with one gap, alternately at the east
// and west end: corridors two tiles high.
void load_maze(chunk_key key) {
    Chunk* chunk = init_chunk(key);
    chunk->tiles.fill(TILE_TYPE::GRASS);
    chunk->generation_state = ChunkGenerationState::READY;
    s64 k = 0;
    for (s64 y = 2; y < CHUNK_SIDE_TILES; y += 3, ++k) {
        const s64 gap = k % 2 == 0 ? CHUNK_SIDE_TILES - 1 : 0;
        for (s64 x = 0; x < CHUNK_SIDE_TILES; ++x) {
            if (x != gap) (void)spawn_wall(player_id{1}, chunk_tile_to_world_tile(key, local_tile{x, y}));
        }
    }
}

void report_area() {
    clear_world();
    GeneratedChunk generated;
    const s64 half = AREA_SIDE_CHUNKS / 2;
    for (s64 y = -half; y < half; ++y) {
        for (s64 x = -half; x < half; ++x) load_generated_chunk(chunk_key{x, y}, generated);
    }
    s64 walkable_tiles = 0;
    for (s64 y = -half * CHUNK_SIDE_TILES; y < half * CHUNK_SIDE_TILES; ++y) {
        for (s64 x = -half * CHUNK_SIDE_TILES; x < half * CHUNK_SIDE_TILES; ++x) {
            walkable_tiles += is_traversable_for_pathfinding({x, y}) ? 1 : 0;
        }
    }
    const world_tile origin{-half * CHUNK_SIDE_TILES, -half * CHUNK_SIDE_TILES};
    const s64 side = AREA_SIDE_CHUNKS * CHUNK_SIDE_TILES;
    TextbookAStar textbook(origin, side, side);
    auto walkable = [](world_tile t) { return is_traversable_for_pathfinding(t); };

    // End points in opposite corner chunks of the area that the textbook
    // search joins; far apart, as a seek across the map asks.
    std::mt19937_64 random(11);
    std::uniform_int_distribution<s64> local(0, CHUNK_SIDE_TILES - 1);
    std::vector<Pair> pairs;
    for (int tries = 0; pairs.size() < AREA_PAIRS && tries < 2000; ++tries) {
        const bool flip = tries % 2 == 1;
        const world_tile a{origin.x + local(random), origin.y + (flip ? side - CHUNK_SIDE_TILES : 0) + local(random)};
        const world_tile b{origin.x + side - CHUNK_SIDE_TILES + local(random),
                           origin.y + (flip ? 0 : side - CHUNK_SIDE_TILES) + local(random)};
        if (!walkable(a) || !walkable(b)) continue;
        if (textbook.search(a, b, walkable) == 0) continue;
        pairs.push_back({a, b});
    }
    if (pairs.empty()) {
        std::printf("area: no connected pair found\n");
        return;
    }

    s64 sink = 0;
    const f64 textbook_us = median_us(pairs.size(), [&] {
        for (const Pair& p : pairs) sink += textbook.search(p.start, p.end, walkable);
    });
    const f64 uncached_us = median_us(pairs.size(), [&] {
        for (const Pair& p : pairs) {
            sink += find_chunk_path_uncached(world_tile_to_chunk_key(p.start), world_tile_to_chunk_key(p.end)).ok;
        }
    });
    reset_portal_cache();
    const f64 cached_us = median_us(pairs.size(), [&] {
        for (const Pair& p : pairs) {
            sink += generated_chunk_route_exists(world_tile_to_chunk_key(p.start), world_tile_to_chunk_key(p.end));
        }
    });
    s64 found = 0;
    s64 tiles = 0;
    const f64 find_path_us = median_us(pairs.size(), [&] {
        found = 0;
        tiles = 0;
        for (const Pair& p : pairs) {
            const PathResult result = find_path(p.start, p.end);
            found += result.ok ? 1 : 0;
            tiles += static_cast<s64>(result.path.size());
        }
    });
    s64 textbook_tiles = 0;
    for (const Pair& p : pairs) textbook_tiles += textbook.search(p.start, p.end, walkable);

    // The route test where no route exists: the end chunk walled off, so the
    // chunk search visits every chunk it can reach.
    const chunk_key cut{half - 1, half - 1};
    Chunk* cut_chunk = get_chunk(cut);
    const auto saved_tiles = cut_chunk->tiles;
    cut_chunk->tiles.fill(TILE_TYPE::WATER);
    renew_chunk_edge_stamp(cut_chunk);
    const chunk_key from{-half, -half};
    const f64 none_uncached_us = median_us(1, [&] { sink += find_chunk_path_uncached(from, cut).ok; });
    const f64 none_cached_us = median_us(1, [&] { sink += generated_chunk_route_exists(from, cut); });
    cut_chunk->tiles = saved_tiles;
    renew_chunk_edge_stamp(cut_chunk);

    // The edge test alone, over every shared edge of the area, both ways.
    std::vector<std::pair<chunk_key, chunk_key>> edges;
    for (s64 y = -half; y < half; ++y) {
        for (s64 x = -half; x < half; ++x) {
            if (x + 1 < half) edges.push_back({{x, y}, {x + 1, y}});
            if (y + 1 < half) edges.push_back({{x, y}, {x, y + 1}});
        }
    }
    s64 with_portal = 0;
    for (const auto& e : edges) with_portal += chunks_share_traversable_portal(e.first, e.second) ? 1 : 0;
    const f64 edge_uncached_ns = 1000.0 * median_us(edges.size(), [&] {
        for (const auto& e : edges) sink += chunks_share_traversable_portal(e.first, e.second);
    });
    const f64 edge_cached_ns = 1000.0 * median_us(edges.size(), [&] {
        for (const auto& e : edges) sink += chunks_share_traversable_portal_cached(e.first, e.second);
    });

    std::printf("\narea %lld x %lld chunks, %lld walkable tiles of %lld, %zu end-point pairs in opposite corners\n",
                static_cast<long long>(AREA_SIDE_CHUNKS), static_cast<long long>(AREA_SIDE_CHUNKS),
                static_cast<long long>(walkable_tiles), static_cast<long long>(side * side), pairs.size());
    std::printf("  textbook tile A* over the area:      %10.1f us per search (%lld tiles in all paths)\n", textbook_us,
                static_cast<long long>(textbook_tiles));
    std::printf("  route test, uncached portal tests:   %10.1f us  (textbook / this: %.1f)\n", uncached_us,
                textbook_us / uncached_us);
    std::printf("  route test, cached portal tests:     %10.1f us  (textbook / this: %.1f)\n", cached_us,
                textbook_us / cached_us);
    std::printf("  find_path:                           %10.1f us  (%lld of %zu found, %lld tiles in all)\n",
                find_path_us, static_cast<long long>(found), pairs.size(), static_cast<long long>(tiles));
    std::printf("  route test without a route, uncached: %9.1f us, cached: %.1f us (uncached / cached: %.1f)\n",
                none_uncached_us, none_cached_us, none_uncached_us / none_cached_us);
    std::printf("  edge test, %zu edges (%lld with a portal): uncached %.1f ns, cached %.1f ns (uncached / cached: %.1f)\n",
                edges.size(), static_cast<long long>(with_portal), edge_uncached_ns, edge_cached_ns,
                edge_uncached_ns / edge_cached_ns);
    std::printf("  [%lld]\n", static_cast<long long>(sink % 10));
}

}  // namespace
}  // namespace tamrik

int main() {
    using namespace tamrik;
    init_world_tile_chance(WORLD_SEED_DEFAULT);
    std::printf("one chunk, per search (median of %d runs over the pairs)\n", REPEATS);

    clear_world();
    Chunk* grass = init_chunk(chunk_key{0, 0});
    grass->tiles.fill(TILE_TYPE::GRASS);
    grass->generation_state = ChunkGenerationState::READY;
    report_chunk_map("all grass", chunk_key{0, 0});

    clear_world();
    GeneratedChunk generated;
    load_generated_chunk(chunk_key{1, 1}, generated);
    report_chunk_map("generated terrain", chunk_key{1, 1});

    clear_world();
    load_maze(chunk_key{0, 0});
    report_chunk_map("maze", chunk_key{0, 0});

    report_area();
    clear_world();
    return 0;
}
