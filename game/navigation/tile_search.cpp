// Traversability, geometry, the single-goal and multi-goal tile searches and
// the log texts of pathfinding.
#include <charconv>
#include <cmath>

#include "engine/assert.h"
#include "engine/definitions.h"
#include "game/navigation/path_heap.h"
#include "game/navigation/pathfinding.h"
#include "game/navigation/tile_search_scratch.h"

namespace tamrik {

namespace {

// Neighbour offsets of a tile search, in the order they are tried. The order
// decides which of several equal paths is found first.
constexpr std::array<world_tile, 8> TILE_SEARCH_OFFSETS = {{
    {-1, 0}, {0, -1}, {1, 0}, {0, 1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1},
}};

// Decimals of the distance in the step-limit warning.
constexpr int WARNING_DISTANCE_DECIMALS = 2;

// h(current, current + offset) for each offset: 1 straight, the f32 nearest
// sqrt(2) diagonally. Taken from h itself so the bits cannot differ.
const std::array<f32, 8>& step_costs() {
    // Built once, on first use.
    static const std::array<f32, 8> costs = [] {
        std::array<f32, 8> out{};
        // h from the origin to each offset, so the step costs match the heuristic's arithmetic
        // exactly.
        for (std::size_t k = 0; k < TILE_SEARCH_OFFSETS.size(); ++k) out[k] = h(world_tile{}, TILE_SEARCH_OFFSETS[k]);
        return out;
    }();
    return costs;
}

// Whether n lies in the search chunk, and its local index there.
bool local_index_in_chunk(world_tile n, world_tile base, s64* index) {
    // Coordinates relative to the chunk's local (0, 0). Only 0 to CHUNK_SIDE_TILES - 1 on both
    // axes counts as inside.
    const s64 x = n.x - base.x;
    const s64 y = n.y - base.y;
    if (x < 0 || x >= CHUNK_SIDE_TILES || y < 0 || y >= CHUNK_SIDE_TILES) return false;
    *index = y * CHUNK_SIDE_TILES + x;
    return true;
}

// The walkability of a tile of the search chunk. The chunk is the record the
// chunk table gives for the search chunk, so this equals
// is_traversable_generated_tile(n) for every n inside it.
bool search_chunk_tile_walkable(const Chunk* chunk, s64 index) {
    // Splits the row-major index back into local x (remainder) and y (quotient).
    return is_traversable(chunk, local_tile{index % CHUNK_SIDE_TILES, index / CHUNK_SIDE_TILES});
}

// Turns the came_from chain from reached back to start into a path.
Path reconstruct_tile_path(const TileSearchScratch& scratch, world_tile base, s64 start_index, s64 reached_index) {
    // First pass counts the tiles so the path is allocated once. The chain ends at start_index
    // because the start's came_from is itself.
    s64 length = 1;
    for (s64 t = reached_index; t != start_index; t = scratch.came_from[static_cast<std::size_t>(t)]) ++length;
    Path path;
    path.reserve(static_cast<std::size_t>(length));
    for (s64 t = reached_index; t != start_index; t = scratch.came_from[static_cast<std::size_t>(t)]) {
        path.push_back(world_tile{base.x + t % CHUNK_SIDE_TILES, base.y + t / CHUNK_SIDE_TILES});
    }
    // The start goes last, giving goal-first order. When start is the reached tile, the path is
    // that one tile.
    path.push_back(world_tile{base.x + start_index % CHUNK_SIDE_TILES, base.y + start_index / CHUNK_SIDE_TILES});
    return path;
}

// The expansion shared by both tile searches: every walkable neighbour inside
// the search chunk whose g strictly improves gets its came_from, g and f set
// and is queued (a failed queue leaves it out).
template <typename Heuristic>
void expand_tile(TileSearchScratch& scratch, PathHeap& heap, const Chunk* chunk, world_tile base, world_tile current,
                 s64 current_index, const Heuristic& heuristic) {
    const auto& costs = step_costs();
    const auto f_score = scratch.f_lookup(base);
    for (std::size_t k = 0; k < TILE_SEARCH_OFFSETS.size(); ++k) {
        const world_tile n = world_tile_add(current, TILE_SEARCH_OFFSETS[k]);
        s64 n_index = 0;
        if (!local_index_in_chunk(n, base, &n_index)) continue;
        if (!search_chunk_tile_walkable(chunk, n_index)) continue;
        const f32 tentative = scratch.g_at(current_index) + costs[k];
        // Strict comparison: a tile reached again at an equal g keeps its earlier parent. An
        // untouched tile reads PATH_SCORE_MISSING.
        if (!(tentative < scratch.g_at(n_index))) continue;
        // The scores are written before the insert because the heap orders keys through f_lookup,
        // which reads scratch.f.
        scratch.set(n_index, current_index, tentative, tentative + heuristic(n));
        (void)heapinsert(heap, to_vec2l(n), f_score);
    }
}

}  // namespace

// ---- traversability ----

Chunk* get_generated_chunk_for_pathfinding(chunk_key key) {
    Chunk* chunk = get_chunk(key);
    // A missing chunk and a chunk not yet READY both give null.
    return chunk_is_ready(chunk) ? chunk : nullptr;
}

bool is_traversable_generated_tile(world_tile tile) {
    const Chunk* chunk = get_generated_chunk_for_pathfinding(world_tile_to_chunk_key(tile));
    if (!chunk) return false;
    return is_traversable(chunk, world_tile_to_chunk_tile(tile));
}

bool is_traversable_for_pathfinding(world_tile tile) { return is_traversable_generated_tile(tile); }

bool is_valid_pathfinding_origin(world_tile tile) {
    const Chunk* chunk = get_generated_chunk_for_pathfinding(world_tile_to_chunk_key(tile));
    if (!chunk) return false;
    // Only the tile kind is tested; a block on the tile does not disqualify it as an origin.
    return is_grass_tile(chunk_local_tile_type(chunk, world_tile_to_chunk_tile(tile)));
}

// ---- geometry ----

f32 h(world_tile a, world_tile b) { return distance(a, b); }

world_tile world_tile_sub(world_tile a, world_tile b) { return world_tile{a.x - b.x, a.y - b.y}; }

chunk_key chunk_key_add(chunk_key a, chunk_key b) { return chunk_key{a.x + b.x, a.y + b.y}; }

// Chunk keys are treated as tile coordinates so the same distance is used; the result is in
// chunks.
f32 chunk_path_h(chunk_key a, chunk_key b) { return distance(world_tile{a.x, a.y}, world_tile{b.x, b.y}); }

// ---- scratch ----

TileSearchScratch& acquire_tile_search_scratch() {
    // One record per thread, so searches on different threads never share tables.
    thread_local TileSearchScratch scratch;
    // A second search on the same thread before release would overwrite the first one's tables.
    tamrik_assert(!scratch.busy, "a tile search started inside another on the same thread");
    scratch.busy = true;
    return scratch;
}

void release_tile_search_scratch(TileSearchScratch& scratch) {
    // Only the tiles this search touched are cleared, so the next search sees PATH_SCORE_MISSING
    // everywhere.
    scratch.reset();
    scratch.busy = false;
}

// ---- a_star ----

PathResult a_star(world_tile start, world_tile end) {
    TileSearchScratch& scratch = acquire_tile_search_scratch();
    const chunk_key search_key = world_tile_to_chunk_key(start);
    // World tile of the start chunk's local (0, 0); every index is relative to it.
    const world_tile base = chunk_tile_to_world_tile(search_key, local_tile{});
    const auto f_score = scratch.f_lookup(base);
    const s64 start_index = chunk_local_index(start);

    PathHeap heap;
    // The start is its own came_from, which ends reconstruction. The scratch and heap are set up
    // before the checks, so every exit goes through finish.
    scratch.set(start_index, start_index, 0.0f, h(start, end));
    (void)heapinsert(heap, to_vec2l(start), f_score);
    s64 steps = 0;

    PathResult result;
    // Each return must go through finish, or the heap stays allocated and the thread's next search
    // trips the busy assertion.
    auto finish = [&] {
        heapdestroy(heap);
        release_tile_search_scratch(scratch);
        return std::move(result);
    };

    if (!is_valid_pathfinding_origin(start)) return finish();
    if (!is_traversable_generated_tile(end)) return finish();
    if (!(world_tile_to_chunk_key(end) == search_key)) return finish();
    const Chunk* chunk = get_generated_chunk_for_pathfinding(search_key);
    const s64 end_index = chunk_local_index(end);
    auto heuristic = [end](world_tile n) { return h(n, end); };

    while (heap.count > 0) {
        // steps counts expanded tiles and is tested before each extraction, so the limit allows
        // CHUNK_TILE_COUNT + 1 extractions.
        if (steps > TILE_SEARCH_STEP_LIMIT) {
            log_warning(LOG_TOPIC_PATHFINDING, "A* took too long: start=% end=% distance=% steps=% open=%", start, end,
                        TwoDecimals{h(start, end)}, steps, heap.count);
            return finish();
        }
        const PathHeapExtract taken = heapextract(heap, f_score);
        // The search chunk's record; it is the chunk of every queued tile.
        if (!chunk_is_ready(chunk)) return finish();
        const world_tile current{taken.key.x, taken.key.y};
        const s64 current_index = (current.y - base.y) * CHUNK_SIDE_TILES + (current.x - base.x);
        // The goal is tested when taken from the heap, not when queued. Example: end one diagonal
        // away is queued with f = sqrt(2) and taken next, giving [end, start].
        if (current_index == end_index) {
            result.path = reconstruct_tile_path(scratch, base, start_index, end_index);
            result.ok = true;
            return finish();
        }
        expand_tile(scratch, heap, chunk, base, current, current_index, heuristic);
        steps += 1;
    }
    return finish();
}

// ---- multi-goal ----

f32 nearest_goal_distance(world_tile tile, std::span<const world_tile> goals) {
    f32 best = PATH_SCORE_MISSING;
    for (const world_tile goal : goals) {
        const f32 d = h(tile, goal);
        if (d < best) best = d;
    }
    return best;
}

GoalPathResult a_star_multi_goal(world_tile start, std::span<const world_tile> goals) {
    GoalPathResult result;
    // Tested before the scratch is taken, so these early returns need no finish.
    if (!is_valid_pathfinding_origin(start)) return result;
    const chunk_key search_key = world_tile_to_chunk_key(start);

    std::array<world_tile, MULTI_GOAL_CAPACITY> usable{};
    std::size_t usable_count = 0;
    for (const world_tile goal : goals) {
        // At most MULTI_GOAL_CAPACITY goals; filtered goals do not count. Example: of ten goals
        // with two in another chunk, the first eight usable ones are kept.
        if (usable_count == usable.size()) break;
        if (!(world_tile_to_chunk_key(goal) == search_key)) continue;
        if (!is_traversable_generated_tile(goal)) continue;
        usable[usable_count++] = goal;
    }
    // No usable goal fails without starting a search.
    if (usable_count == 0) return result;
    const std::span<const world_tile> usable_goals{usable.data(), usable_count};

    TileSearchScratch& scratch = acquire_tile_search_scratch();
    const world_tile base = chunk_tile_to_world_tile(search_key, local_tile{});
    const auto f_score = scratch.f_lookup(base);
    const s64 start_index = chunk_local_index(start);
    const Chunk* chunk = get_generated_chunk_for_pathfinding(search_key);

    PathHeap heap;
    scratch.set(start_index, start_index, 0.0f, nearest_goal_distance(start, usable_goals));
    (void)heapinsert(heap, to_vec2l(start), f_score);
    s64 steps = 0;
    auto finish = [&] {
        heapdestroy(heap);
        release_tile_search_scratch(scratch);
        return std::move(result);
    };
    // The heuristic is the distance to the nearest usable goal.
    auto heuristic = [usable_goals](world_tile n) { return nearest_goal_distance(n, usable_goals); };

    while (heap.count > 0) {
        if (steps > TILE_SEARCH_STEP_LIMIT) {
            log_warning(LOG_TOPIC_PATHFINDING, "A* (multi-goal) took too long: start=% goals=% steps=% open=%", start,
                        TileList{usable_goals}, steps, heap.count);
            return finish();
        }
        const PathHeapExtract taken = heapextract(heap, f_score);
        if (!chunk_is_ready(chunk)) return finish();
        const world_tile current{taken.key.x, taken.key.y};
        const s64 current_index = (current.y - base.y) * CHUNK_SIDE_TILES + (current.x - base.x);
        // A start that is itself a goal returns a one-tile path.
        for (const world_tile goal : usable_goals) {
            if (!(goal == current)) continue;
            result.path = reconstruct_tile_path(scratch, base, start_index, current_index);
            result.reached = goal;
            result.ok = true;
            return finish();
        }
        expand_tile(scratch, heap, chunk, base, current, current_index, heuristic);
        steps += 1;
    }
    return finish();
}

// ---- log text ----

void append_text(Text_Builder& builder, TwoDecimals value) {
    const f64 v = static_cast<f64>(value.value);
    // Infinities and NaN skip the trimming and go to the plain f64 text.
    if (!std::isfinite(v)) {
        append_text(builder, v);
        return;
    }
    char buffer[FLOAT_TEXT_MAX_LENGTH];
    // Fixed with two decimals, then trailing zeros and a bare point are trimmed. Example: 3.0
    // becomes "3.00", then "3".
    const auto written =
        std::to_chars(buffer, buffer + sizeof(buffer), v, std::chars_format::fixed, WARNING_DISTANCE_DECIMALS);
    std::size_t length = static_cast<std::size_t>(written.ptr - buffer);
    while (length > 0 && buffer[length - 1] == '0') --length;
    if (length > 0 && buffer[length - 1] == '.') --length;
    // A small negative value such as -0.001 trims to "-0", which is written as "0".
    if (length == 2 && buffer[0] == '-' && buffer[1] == '0') {
        builder.append('0');
        return;
    }
    builder.append(buffer, length);
}

void append_text(Text_Builder& builder, TileList value) {
    builder.append('[');
    for (std::size_t i = 0; i < value.tiles.size(); ++i) {
        if (i > 0) builder.append(", ");
        append_text(builder, value.tiles[i]);
    }
    builder.append(']');
}

}  // namespace tamrik
