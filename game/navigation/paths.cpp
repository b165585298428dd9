// Whole paths across chunks and paths to something to work on.
#include "engine/context.h"
#include "engine/definitions.h"
#include "game/world/chunk_group.h"
#include "game/navigation/path_heap.h"
#include "game/navigation/pathfinding.h"

namespace tamrik {

namespace {

// Neighbours of an interaction target, in the order they are tried: the four
// straight ones, then the diagonals.
constexpr std::array<world_tile, 8> INTERACTION_OFFSETS = {{
    {-1, 0}, {0, -1}, {1, 0}, {0, 1}, {-1, -1}, {1, -1}, {1, 1}, {-1, 1},
}};
constexpr std::size_t INTERACTION_STRAIGHT_OFFSETS = 4;

// The explanations of find_path are verbose-only: skip their formatting
// unless the thread would write them.
bool verbose_enabled() { return context().log_level >= Log_Level::VERBOSE; }

template <typename... Args>
void log_path_line(std::string_view format, const Args&... args) {
    if (verbose_enabled()) log_verbose(LOG_TOPIC_PATHFINDING, format, args...);
}

s64 tile_count(const Path& path) { return static_cast<s64>(path.size()); }

// Whether the tile's chunk belongs to the group (0 = any group).
bool in_chunk_group(world_tile tile, chunk_group_id group) {
    if (group.value == 0) return true;
    const ChunkGroup* found = get_chunk_group(tile);
    return found && found->id == group;
}

}  // namespace

// Reads the segment from its last element (the tile walked from) to its first, so forward grows in
// walking order. Only a repeat of forward's current last tile is skipped: a segment that starts at
// the previous crossing's entry does not add that entry twice.
void append_path_segment_forward(Path& forward, const Path& segment) {
    for (std::size_t k = segment.size(); k-- > 0;) {
        if (!forward.empty() && forward.back() == segment[k]) continue;
        forward.push_back(segment[k]);
    }
}

// Turns a walking-order path back into the goal-first order every returned path uses.
Path reverse_forward_path(const Path& forward) { return Path(forward.rbegin(), forward.rend()); }

PortalSegmentResult choose_portal_segment(world_tile current, chunk_key from_chunk, chunk_key to_chunk,
                                          world_tile target) {
    // Portals come along the shared edge in ascending row or column, which decides which of two
    // equal scores wins.
    const std::vector<ChunkPortal> portals = find_portals_between_chunks(from_chunk, to_chunk);
    PortalSegmentResult best;
    f32 best_score = PATH_SCORE_MISSING;
    bool have_best = false;
    for (const ChunkPortal& portal : portals) {
        // A portal whose exit cannot be reached inside the current chunk is skipped, not failed.
        PathResult local = a_star(current, portal.exit);
        if (!local.ok) continue;
        // The segment includes both current and the exit. Example: a 5-tile segment and an entry 3
        // tiles from target score 5 + 3 = 8.
        const f32 score = static_cast<f32>(tile_count(local.path)) + h(portal.entry, target);
        // Strict comparison: a later portal with an equal score never replaces the earlier one.
        if (!(score < best_score)) continue;
        // The segment runs from the portal exit (front) back to current (last).
        best.segment = std::move(local.path);
        best.entry = portal.entry;
        best_score = score;
        have_best = true;
    }
    if (have_best) {
        // The segment's front is the exit of the chosen portal.
        log_path_line("portal stitch: from_chunk=% to_chunk=% current=% exit=% entry=% local_len=% portals=%",
                      from_chunk, to_chunk, current, best.segment.front(), best.entry, tile_count(best.segment),
                      static_cast<s64>(portals.size()));
        best.ok = true;
        return best;
    }
    log_path_line("portal stitch failed: from_chunk=% to_chunk=% current=% target=% portals=%", from_chunk, to_chunk,
                  current, target, static_cast<s64>(portals.size()));
    return PortalSegmentResult{};
}

PathResult find_path(world_tile start, world_tile end) {
    const chunk_key start_chunk = world_tile_to_chunk_key(start);
    const chunk_key end_chunk = world_tile_to_chunk_key(end);
    // The start only needs GRASS in a READY chunk, so a walker may start on a tile its own block
    // occupies.
    if (!is_valid_pathfinding_origin(start)) {
        log_path_line(
            "path rejected: start tile has no traversable generated terrain start=% end=% start_chunk=% end_chunk=%",
            start, end, start_chunk, end_chunk);
        return PathResult{};
    }
    // Unlike the start, the end must be walkable.
    if (!is_traversable_generated_tile(end)) {
        log_path_line("path rejected: end tile is not traversable/generated start=% end=% start_chunk=% end_chunk=%",
                      start, end, start_chunk, end_chunk);
        return PathResult{};
    }
    // Inside one chunk the answer is a_star's alone, and that search stays inside the chunk.
    if (start_chunk == end_chunk) {
        PathResult local = a_star(start, end);
        log_path_line("local path %: start=% end=% chunk=% tiles=%", local.ok ? "succeeded" : "failed", start, end,
                      start_chunk, tile_count(local.path));
        return local;
    }

    // The chunk route is goal-first: its last element is start_chunk.
    const ChunkPathResult route = find_chunk_path(start_chunk, end_chunk);
    if (!route.ok) {
        log_path_line("hierarchical path failed: no generated chunk route start=% end=% start_chunk=% end_chunk=%",
                      start, end, start_chunk, end_chunk);
        return PathResult{};
    }
    const s64 chunks = static_cast<s64>(route.path.size());
    log_path_line("hierarchical chunk route: start=% end=% start_chunk=% end_chunk=% chunks=%", start, end, start_chunk,
                  end_chunk, chunks);

    Path forward;
    world_tile current = start;
    // Walks the route from its end. Example: route [C2, C1, C0] crosses C0→C1 at i=3 and C1→C2 at
    // i=2, then stops with current in C2.
    for (std::size_t i = route.path.size(); i > 1; --i) {
        const chunk_key from_chunk = route.path[i - 1];
        const chunk_key to_chunk = route.path[i - 2];
        // Portal entries are scored against the final end tile, not the next chunk.
        PortalSegmentResult crossing = choose_portal_segment(current, from_chunk, to_chunk, end);
        // A chosen crossing is never revisited; one boundary without a reachable portal fails the
        // whole path.
        if (!crossing.ok) {
            log_path_line(
                "hierarchical path failed: no local portal segment start=% end=% current=% from_chunk=% to_chunk=%",
                start, end, current, from_chunk, to_chunk);
            return PathResult{};
        }
        append_path_segment_forward(forward, crossing.segment);
        // The segment ends at the exit, so the entry in the next chunk is appended and becomes the
        // start of the next local search.
        if (forward.empty() || !(forward.back() == crossing.entry)) forward.push_back(crossing.entry);
        current = crossing.entry;
    }

    // Both current and end now lie in end_chunk, so one a_star finishes the path.
    const PathResult last = a_star(current, end);
    if (!last.ok) {
        log_path_line("hierarchical path failed: final local segment start=% end=% current=% end_chunk=%", start, end,
                      current, end_chunk);
        return PathResult{};
    }
    // The final segment's last element is current, which forward already ends with, so it is not
    // repeated.
    append_path_segment_forward(forward, last.path);
    PathResult result{reverse_forward_path(forward), true};
    log_path_line("hierarchical path succeeded: start=% end=% chunks=% tiles=%", start, end, chunks,
                  tile_count(result.path));
    return result;
}

GoalPathResult find_interaction_path(world_tile start, world_tile target, chunk_group_id group,
                                     bool include_diagonals) {
    // The target's chunk must be READY even when only its neighbours will be used.
    if (!get_generated_chunk_for_pathfinding(world_tile_to_chunk_key(target))) return GoalPathResult{};

    // Standing on the target itself is tried first, when it is walkable and in the group.
    if (in_chunk_group(target, group) && is_traversable_generated_tile(target)) {
        PathResult direct = find_path(start, target);
        if (direct.ok) return GoalPathResult{std::move(direct.path), target, true};
    }

    const chunk_key start_chunk = world_tile_to_chunk_key(start);
    // Neighbours in start's chunk go to near and are searched together in one multi-goal search.
    // The others each need a whole find_path.
    std::array<world_tile, INTERACTION_OFFSETS.size()> near{};
    std::array<world_tile, INTERACTION_OFFSETS.size()> far{};
    std::size_t near_count = 0;
    std::size_t far_count = 0;
    const std::size_t offsets = include_diagonals ? INTERACTION_OFFSETS.size() : INTERACTION_STRAIGHT_OFFSETS;
    for (std::size_t k = 0; k < offsets; ++k) {
        const world_tile n = world_tile_add(target, INTERACTION_OFFSETS[k]);
        if (!is_traversable_generated_tile(n)) continue;
        if (!in_chunk_group(n, group)) continue;
        if (world_tile_to_chunk_key(n) == start_chunk) {
            near[near_count++] = n;
        } else {
            far[far_count++] = n;
        }
    }

    GoalPathResult best;
    if (near_count > 0) {
        GoalPathResult reached = a_star_multi_goal(start, std::span<const world_tile>{near.data(), near_count});
        if (reached.ok) best = std::move(reached);
    }
    // A far neighbour replaces the current best only with strictly fewer tiles. Ties keep the near
    // result or the earlier far neighbour.
    for (std::size_t k = 0; k < far_count; ++k) {
        PathResult candidate = find_path(start, far[k]);
        if (!candidate.ok) continue;
        if (best.ok && !(candidate.path.size() < best.path.size())) continue;
        best = GoalPathResult{std::move(candidate.path), far[k], true};
    }
    // On failure the default result has ok false and reached (0, 0).
    return best;
}

}  // namespace tamrik
