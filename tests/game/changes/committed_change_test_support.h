// Shared set-up of the journal, recorder and production-event tests: a blank
// world map, empty journals, no item lookups, a consumer that keeps a copy of
// every journal it is handed, and counters at their first values.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "../world/world_test_support.h"
#include "game/changes/production_events.h"
#include "game/changes/committed_change_recorders.h"
#include "game/changes/committed_changes.h"
#include "game/world_clock.h"

namespace tamrik {

// Every journal the commit handed on, in order.
inline std::vector<std::vector<CommittedWorldChange>>& consumed_journals() {
    static std::vector<std::vector<CommittedWorldChange>> journals;
    return journals;
}

inline void capture_consumed_journal(CommittedChangeJournal* journal) {
    consumed_journals().push_back(journal->changes);
}

inline void reset_committed_change_state_for_test() {
    reset_world_for_test();
    reset_authoritative_host();
    committed_world_change_consumer() = &capture_consumed_journal;
    consumed_journals().clear();
    committed_change_item_lookups() = CommittedChangeItemLookups{};
    player_contract_revision_counter = PLAYER_CONTRACT_FIRST_REVISION;
    reset_economy_event_id_counter();
    world_clock() = WorldClockSettings{};
}

inline void release_committed_change_state_after_test() {
    reset_committed_change_state_for_test();
    committed_world_change_consumer() = nullptr;
}

// The chunk at key as a READY chunk of a group; a chunk with no loaded
// neighbour opens the next free group slot.
inline ChunkGroup* make_grouped_chunk(chunk_key key) {
    Chunk* chunk = make_chunk(key, ChunkGenerationState::FINALIZING);
    add_chunk_to_a_group_or_make_a_new_one(chunk);
    chunk->generation_state = ChunkGenerationState::READY;
    return chunk->group;
}

// One lone chunk per group slot: slot i (group id i + 1) holds chunk (i * 10, 0).
inline void make_a_chunk_in_every_group() {
    for (s64 i = 0; i < CHUNK_GROUP_COUNT; ++i) {
        ChunkGroup* group = make_grouped_chunk(chunk_key{i * 10, 0});
        ASSERT_EQ(group->id.value, static_cast<u64>(i + 1));
    }
}

// A tile inside the chunk of group `group_id` as laid out above.
inline world_tile tile_in_group(u64 group_id, s64 x = 1, s64 y = 1) {
    return world_tile{static_cast<s64>(group_id - 1) * 10 * CHUNK_SIDE_TILES + x, y};
}

inline ChunkGroup& group_slot(u64 group_id) { return world_tilemap().groups[group_id - 1]; }

class CommittedChangeTest : public ::testing::Test {
protected:
    void SetUp() override { reset_committed_change_state_for_test(); }
    void TearDown() override { release_committed_change_state_after_test(); }
};

inline CommittedWorldChange change_of(CommittedWorldObjectKind kind, CommittedWorldOperation op, u64 id, u64 revision,
                                      u64 scope_id = 0) {
    return CommittedWorldChange{kind, op, id, revision, scope_id};
}

inline void PrintTo(const CommittedWorldChange& change, std::ostream* out) {
    *out << tprint("{% % id=% rev=% scope=%}", change.kind, change.operation, change.id, change.revision,
                   change.scope_id);
}

}  // namespace tamrik
