// The journal's coalescing rules, its index against the plain front-scan
// definition, ordered removals and erasures, emptying, the frame's commit and the resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "committed_change_test_support.h"

namespace tamrik {
namespace {

using K = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

// Revision merging keeps the larger value even at the very top of the u64 range, so a later
// revision of 1 must not replace this one.
constexpr u64 MAX_U64 = std::numeric_limits<u64>::max();

// The journal's defining algorithm: scan from the front for the first entry
// of the same (kind, id, scope); merge there, else append.
bool reference_record(std::vector<CommittedWorldChange>& changes, CommittedWorldChange change) {
    // A change with no kind, no operation or id 0 is refused and the vector is left untouched;
    // scope 0 is not a refusal reason, so unscoped changes are accepted.
    if (change.kind == K::NONE || change.operation == Op::NONE || change.id == 0) return false;
    // The change is a by-value copy, so it can be normalised here: recording (ITEM, UPDATE, id 3,
    // revision 0) stores revision 1, as the "revision 0 stored as 1" row expects.
    if (change.revision == 0) change.revision = 1;
    for (CommittedWorldChange& entry : changes) {
        // Identity is kind, id and scope only; operation and revision play no part, so the same id
        // under another kind or scope becomes a separate entry.
        if (entry.kind != change.kind || entry.id != change.id || entry.scope_id != change.scope_id) continue;
        // Merging in place is what keeps an object at the position of its first recording.
        entry.operation = merge_committed_world_operations(entry.operation, change.operation);
        // The larger revision wins, not the later one: UPDATE r5 then DESTROY r3 gives DESTROY r5.
        entry.revision = std::max(entry.revision, change.revision);
        return true;
    }
    // With no match the change goes to the end, so new objects appear in the order they were first
    // recorded.
    changes.push_back(change);
    return true;
}

// One table row: each change in recorded goes into a fresh journal in turn, its result is compared
// with accepted at the same index, and the final changes vector is compared with expected.
// accepted must therefore be at least as long as recorded.
struct RecordingCase {
    const char* name;
    std::vector<CommittedWorldChange> recorded;  // in order
    std::vector<bool> accepted;                  // one per recording
    std::vector<CommittedWorldChange> expected;  // the journal afterwards
};

// The coalescing and revision rules, one row per rule.
TEST(CommittedChangeJournal, RecordingAndMergeRules) {
    // Each row isolates one rule; the refusal row checks that refused changes neither drop nor
    // alter an earlier accepted entry.
    const std::vector<RecordingCase> cases = {
        {"id 0 refused", {change_of(K::BLOCK, Op::CREATE, 0, 1)}, {false}, {}},
        {"kind NONE refused", {change_of(K::NONE, Op::CREATE, 7, 1)}, {false}, {}},
        {"operation NONE refused", {change_of(K::BLOCK, Op::NONE, 7, 1)}, {false}, {}},
        {"refusal leaves earlier entries",
         {change_of(K::BLOCK, Op::UPDATE, 7, 4), change_of(K::BLOCK, Op::DESTROY, 0, 9),
          change_of(K::BLOCK, Op::NONE, 7, 9)},
         {true, false, false},
         {change_of(K::BLOCK, Op::UPDATE, 7, 4)}},
        {"revision 0 stored as 1", {change_of(K::ITEM, Op::UPDATE, 3, 0)}, {true}, {change_of(K::ITEM, Op::UPDATE, 3, 1)}},
        {"CREATE r1 then UPDATE r2 stays CREATE r2",
         {change_of(K::BLOCK, Op::CREATE, 5, 1), change_of(K::BLOCK, Op::UPDATE, 5, 2)},
         {true, true},
         {change_of(K::BLOCK, Op::CREATE, 5, 2)}},
        {"UPDATE r5 then DESTROY r3 gives DESTROY r5",
         {change_of(K::BLOCK, Op::UPDATE, 5, 5), change_of(K::BLOCK, Op::DESTROY, 5, 3)},
         {true, true},
         {change_of(K::BLOCK, Op::DESTROY, 5, 5)}},
        {"UPDATE then MOVE gives MOVE",
         {change_of(K::ENTITY, Op::UPDATE, 5, 2), change_of(K::ENTITY, Op::MOVE, 5, 3)},
         {true, true},
         {change_of(K::ENTITY, Op::MOVE, 5, 3)}},
        {"MOVE then UPDATE gives MOVE",
         {change_of(K::ENTITY, Op::MOVE, 5, 2), change_of(K::ENTITY, Op::UPDATE, 5, 3)},
         {true, true},
         {change_of(K::ENTITY, Op::MOVE, 5, 3)}},
        {"CREATE then DESTROY gives DESTROY",
         {change_of(K::TASK, Op::CREATE, 5, 1), change_of(K::TASK, Op::DESTROY, 5, 1)},
         {true, true},
         {change_of(K::TASK, Op::DESTROY, 5, 1)}},
        {"DESTROY then CREATE gives DESTROY",
         {change_of(K::TASK, Op::DESTROY, 5, 4), change_of(K::TASK, Op::CREATE, 5, 1)},
         {true, true},
         {change_of(K::TASK, Op::DESTROY, 5, 4)}},
        {"CREATE then MOVE stays CREATE",
         {change_of(K::ITEM, Op::CREATE, 5, 1), change_of(K::ITEM, Op::MOVE, 5, 2)},
         {true, true},
         {change_of(K::ITEM, Op::CREATE, 5, 2)}},
        {"two UPDATEs keep one entry with the later revision",
         {change_of(K::BLOCK, Op::UPDATE, 5, 2), change_of(K::BLOCK, Op::UPDATE, 5, 3)},
         {true, true},
         {change_of(K::BLOCK, Op::UPDATE, 5, 3)}},
        {"the larger revision wins, not the later",
         {change_of(K::BLOCK, Op::UPDATE, 5, MAX_U64), change_of(K::BLOCK, Op::UPDATE, 5, 1)},
         {true, true},
         {change_of(K::BLOCK, Op::UPDATE, 5, MAX_U64)}},
        {"same id, different scope: two entries",
         {change_of(K::CRAFT_ORDER, Op::CREATE, 9, 1, 100), change_of(K::CRAFT_ORDER, Op::UPDATE, 9, 2, 200)},
         {true, true},
         {change_of(K::CRAFT_ORDER, Op::CREATE, 9, 1, 100), change_of(K::CRAFT_ORDER, Op::UPDATE, 9, 2, 200)}},
        {"same id, different kind: two entries",
         {change_of(K::TASK, Op::CREATE, 9, 1), change_of(K::TASK_TREE, Op::CREATE, 9, 1)},
         {true, true},
         {change_of(K::TASK, Op::CREATE, 9, 1), change_of(K::TASK_TREE, Op::CREATE, 9, 1)}},
        {"merged entry keeps its first place",
         {change_of(K::BLOCK, Op::UPDATE, 1, 1), change_of(K::BLOCK, Op::UPDATE, 2, 1),
          change_of(K::BLOCK, Op::DESTROY, 1, 2), change_of(K::BLOCK, Op::CREATE, 3, 1)},
         {true, true, true, true},
         {change_of(K::BLOCK, Op::DESTROY, 1, 2), change_of(K::BLOCK, Op::UPDATE, 2, 1),
          change_of(K::BLOCK, Op::CREATE, 3, 1)}},
    };
    // A new journal per row keeps one row's entries from merging into the next.
    for (const RecordingCase& c : cases) {
        SCOPED_TRACE(c.name);
        CommittedChangeJournal journal;
        for (std::size_t i = 0; i < c.recorded.size(); ++i) {
            // The streamed index names the failing recording within the row.
            EXPECT_EQ(record_committed_world_change(&journal, c.recorded[i]), c.accepted[i]) << "recording " << i;
        }
        // This compares every field of every entry and the order of entries, not just the count.
        EXPECT_EQ(journal.changes, c.expected);
        // The changes vector alone can look right while the journal's index disagrees with it, so
        // every row also passes the consistency helper.
        EXPECT_TRUE(committed_change_journal_consistent(&journal));
    }
}

// Merging is commutative: indexes into ranked are ranks, and the expected result is the higher of
// the two. All 16 ordered pairs are checked, equal pairs included.
TEST(CommittedChangeJournal, OperationMergeIsTheStrongerWhicheverCameFirst) {
    // Rank: DESTROY > CREATE > MOVE > UPDATE.
    const Op ranked[] = {Op::UPDATE, Op::MOVE, Op::CREATE, Op::DESTROY};
    for (int a = 0; a < 4; ++a) {
        for (int b = 0; b < 4; ++b) {
            // For a=2 (CREATE) and b=3 (DESTROY), std::max gives 3, so DESTROY is expected in both
            // argument orders.
            const Op expected = ranked[std::max(a, b)];
            EXPECT_EQ(merge_committed_world_operations(ranked[a], ranked[b]), expected) << a << " " << b;
        }
    }
}

// Null arguments are harmless: recording refuses, merges with a null side do nothing, reset and
// clear return quietly, removal counts 0 and lookup finds nothing.
TEST(CommittedChangeJournal, NullJournalRefusedAndNullMergesAndResetsDoNothing) {
    EXPECT_FALSE(record_committed_world_change(nullptr, change_of(K::BLOCK, Op::CREATE, 1, 1)));
    CommittedChangeJournal journal;
    ASSERT_TRUE(record_committed_world_change(&journal, change_of(K::BLOCK, Op::CREATE, 1, 1)));
    merge_committed_change_journal(nullptr, &journal);
    merge_committed_change_journal(&journal, nullptr);
    // Merging a journal into itself must not double or re-merge its entries; the vector still
    // holds the single CREATE r1.
    merge_committed_change_journal(&journal, &journal);
    EXPECT_EQ(journal.changes, std::vector{change_of(K::BLOCK, Op::CREATE, 1, 1)});
    reset_committed_change_journal(nullptr);
    clear_committed_change_journal(nullptr);
    EXPECT_EQ(remove_committed_world_changes_if(nullptr, [](const CommittedWorldChange&) { return true; }), 0);
    EXPECT_EQ(find_committed_world_change(nullptr, K::BLOCK, 1, 0), nullptr);
}

// Merging re-records the source's entries in source order onto the target without consuming the
// source.
TEST(CommittedChangeJournal, MergeReRecordsInOrderAndLeavesTheSource) {
    CommittedChangeJournal target;
    CommittedChangeJournal source;
    ASSERT_TRUE(record_committed_world_change(&target, change_of(K::ITEM, Op::UPDATE, 4, 2)));
    ASSERT_TRUE(record_committed_world_change(&source, change_of(K::BLOCK, Op::CREATE, 8, 1)));
    ASSERT_TRUE(record_committed_world_change(&source, change_of(K::ITEM, Op::MOVE, 4, 3)));
    // The snapshot lets the test prove the source is unchanged after the merge.
    const std::vector<CommittedWorldChange> source_before = source.changes;

    merge_committed_change_journal(&target, &source);

    EXPECT_EQ(target.changes,
              (std::vector{change_of(K::ITEM, Op::MOVE, 4, 3), change_of(K::BLOCK, Op::CREATE, 8, 1)}));
    EXPECT_EQ(source.changes, source_before);
    EXPECT_TRUE(committed_change_journal_consistent(&target));
    EXPECT_TRUE(committed_change_journal_consistent(&source));
}

// Random recordings, merges, removals and clears: the indexed journal always
// equals the front-scan definition, entry for entry and in order.
TEST(CommittedChangeJournal, IndexAnswersExactlyAsTheFrontScan) {
    // A fixed seed makes the run repeatable, so a failing step number can be reproduced.
    std::mt19937_64 random(20240611);
    // Actions 0..99 split into 80% recording into journal, 10% into other, 4% merging other in, 3%
    // erasure, 2% ordered removal and 1% clearing.
    std::uniform_int_distribution<int> pick_action(0, 99);
    std::uniform_int_distribution<int> pick_kind(0, 14);
    std::uniform_int_distribution<int> pick_op(0, 4);
    // Only 401 ids and 3 scopes make repeated identities frequent, so merges happen often; id 0
    // and revision 0 are in range, so refusals and revision normalisation are exercised too.
    std::uniform_int_distribution<u64> pick_id(0, 400);
    std::uniform_int_distribution<u64> pick_scope(0, 2);
    std::uniform_int_distribution<u64> pick_revision(0, 6);
    // Random changes may be invalid on purpose; the journal and reference_record must agree on
    // refusing them.
    auto random_change = [&] {
        return change_of(static_cast<K>(pick_kind(random)), static_cast<Op>(pick_op(random)), pick_id(random),
                         pick_revision(random), pick_scope(random));
    };

    CommittedChangeJournal journal;
    CommittedChangeJournal other;
    // Each journal has a plain-vector shadow that is changed only by reference_record or ordinary
    // vector operations.
    std::vector<CommittedWorldChange> reference;
    std::vector<CommittedWorldChange> other_reference;
    constexpr int STEPS = 40000;
    for (int step = 0; step < STEPS; ++step) {
        const int action = pick_action(random);
        if (action < 80) {
            const CommittedWorldChange change = random_change();
            // Acceptance must agree as well as contents; a mismatch stops the test at once.
            ASSERT_EQ(record_committed_world_change(&journal, change), reference_record(reference, change));
        } else if (action < 90) {
            const CommittedWorldChange change = random_change();
            ASSERT_EQ(record_committed_world_change(&other, change), reference_record(other_reference, change));
        } else if (action < 94) {
            // The model of a merge re-records other's shadow entries in order, then empties both
            // other and its shadow, as the merge is followed by a clear here.
            merge_committed_change_journal(&journal, &other);
            for (const CommittedWorldChange& change : other_reference) reference_record(reference, change);
            clear_committed_change_journal(&other);
            other_reference.clear();
        } else if (action < 97) {
            // An erasure of one object's entry, as the replication journal
            // forgets a destroyed object: a hole keeps the others in place.
            const CommittedWorldChange target = random_change();
            auto same = [&](const CommittedWorldChange& c) {
                return c.kind == target.kind && c.id == target.id && c.scope_id == target.scope_id;
            };
            // reference_record merges into an existing match rather than appending, so find_if's
            // first match is the only entry for that identity.
            auto found = std::find_if(reference.begin(), reference.end(), same);
            // A NONE kind is expected to be refused whatever find_if returns; otherwise success
            // means an entry was found.
            const bool expected = target.kind != K::NONE && found != reference.end();
            // Erasure is modelled as overwriting with a default change, not removing it, so the
            // later entries keep their indexes and the journal must do the same.
            if (expected) *found = CommittedWorldChange{};
            ASSERT_EQ(erase_committed_world_change(&journal, target.kind, target.id, target.scope_id), expected);
            // After an erasure, or after a miss, the identity must no longer be found.
            EXPECT_EQ(find_committed_world_change(&journal, target.kind, target.id, target.scope_id), nullptr);
        } else if (action < 99) {
            // An ordered removal of every entry of one kind and id, as the
            // replication journal drops a destroyed object's changes.
            const K kind = static_cast<K>(pick_kind(random));
            const u64 id = pick_id(random);
            // Matching ignores scope, so one removal can take several entries of the same kind and
            // id from different scopes.
            auto matches = [&](const CommittedWorldChange& c) { return c.kind == kind && c.id == id; };
            const s64 removed = remove_committed_world_changes_if(&journal, matches);
            // std::erase_if keeps the survivors in order and returns how many it removed; the cast
            // makes it comparable with the journal's signed count.
            const s64 expected_removed = static_cast<s64>(std::erase_if(reference, matches));
            ASSERT_EQ(removed, expected_removed);
        } else {
            // Clearing both sides keeps the shadow in step with the journal.
            clear_committed_change_journal(&journal);
            reference.clear();
        }
        // Full equality after every step, holes and order included.
        ASSERT_EQ(journal.changes, reference) << "step " << step;
        // The consistency check is costlier, so it runs at step 0 and then every 1000 steps, plus
        // once for each journal after the loop.
        if (step % 1000 == 0) {
            ASSERT_TRUE(committed_change_journal_consistent(&journal)) << "step " << step;
        }
    }
    EXPECT_TRUE(committed_change_journal_consistent(&journal));
    EXPECT_TRUE(committed_change_journal_consistent(&other));
}

// Clearing empties a journal but keeps its vector capacity and index cells; resetting releases
// both.
TEST(CommittedChangeJournal, ClearKeepsStorageAndResetReleasesIt) {
    CommittedChangeJournal journal;
    // 500 distinct ids give the vector and the index enough storage that a release would be
    // visible.
    for (u64 id = 1; id <= 500; ++id) ASSERT_TRUE(record_committed_world_change(&journal, change_of(K::ITEM, Op::UPDATE, id, 1)));
    const std::size_t capacity = journal.changes.capacity();
    const std::size_t cells = journal.index.size();

    clear_committed_change_journal(&journal);
    EXPECT_TRUE(journal.changes.empty());
    EXPECT_EQ(journal.changes.capacity(), capacity);
    EXPECT_EQ(journal.index.size(), cells);
    // Index cells kept by a clear must not answer for entries recorded before it.
    EXPECT_EQ(find_committed_world_change(&journal, K::ITEM, 7, 0), nullptr);
    // After a clear the same objects are new entries again, in the new order.
    ASSERT_TRUE(record_committed_world_change(&journal, change_of(K::ITEM, Op::DESTROY, 9, 3)));
    ASSERT_TRUE(record_committed_world_change(&journal, change_of(K::ITEM, Op::CREATE, 7, 1)));
    EXPECT_EQ(journal.changes,
              (std::vector{change_of(K::ITEM, Op::DESTROY, 9, 3), change_of(K::ITEM, Op::CREATE, 7, 1)}));
    EXPECT_TRUE(committed_change_journal_consistent(&journal));

    reset_committed_change_journal(&journal);
    EXPECT_TRUE(journal.changes.empty());
    // Capacity 0 shows the vector's storage really was released, not just emptied.
    EXPECT_EQ(journal.changes.capacity(), 0u);
    EXPECT_TRUE(journal.index.empty());
    // A reset journal must still accept recordings and rebuild a consistent index.
    ASSERT_TRUE(record_committed_world_change(&journal, change_of(K::ITEM, Op::CREATE, 7, 1)));
    EXPECT_TRUE(committed_change_journal_consistent(&journal));
}

// When the generation counter wraps, cells stamped long ago must not come back as live entries.
TEST(CommittedChangeJournal, GenerationWrapClearsStaleIndexCells) {
    // Emptying bumps a generation; cells of older generations count as empty.
    // When the counter wraps, cells stamped long ago must not come back.
    CommittedChangeJournal journal;
    ASSERT_TRUE(record_committed_world_change(&journal, change_of(K::BLOCK, Op::CREATE, 1, 1)));  // generation 1
    // Emptying the vector directly skips the journal's own clear, so BLOCK 1's index cell stays
    // stamped with an old generation.
    journal.changes.clear();
    // Setting the counter to its maximum makes the next clear wrap it.
    journal.index_generation = std::numeric_limits<u32>::max();  // the last generation before the wrap

    clear_committed_change_journal(&journal);

    ASSERT_TRUE(record_committed_world_change(&journal, change_of(K::BLOCK, Op::UPDATE, 2, 1)));
    // The stale cell for BLOCK 1 must not be found after the wrap.
    EXPECT_EQ(find_committed_world_change(&journal, K::BLOCK, 1, 0), nullptr);
    ASSERT_TRUE(record_committed_world_change(&journal, change_of(K::BLOCK, Op::UPDATE, 1, 1)));
    // Two entries show that BLOCK 1 was appended anew rather than merged through the stale cell.
    EXPECT_EQ(journal.changes.size(), 2u);
    EXPECT_TRUE(committed_change_journal_consistent(&journal));
}

TEST(CommittedChangeJournal, OperationAndKindTexts) {
    // Kinds and operations print by name, and an operation value with no name prints as its
    // number.
    EXPECT_EQ(tprint("% % %", K::ECONOMIC_PRODUCTION, Op::MOVE, static_cast<Op>(9)), "ECONOMIC_PRODUCTION MOVE 9");
}

// ---- the commit ----

using CommitTest = CommittedChangeTest;

// Commit hands every journal's entries to the consumer as one combined list. An object recorded in
// two groups merges at the place of its first group.
TEST_F(CommitTest, EntityUpdatedInGroupTwoAndMovedInGroupFiveReachesTheConsumerOnceAtGroupTwosPlace) {
    make_a_chunk_in_every_group();
    ASSERT_TRUE(record_committed_world_change(&group_slot(2).committed_changes, change_of(K::BLOCK, Op::UPDATE, 20, 2)));
    ASSERT_TRUE(record_committed_world_change(&group_slot(2).committed_changes, change_of(K::ENTITY, Op::UPDATE, 77, 4)));
    ASSERT_TRUE(record_committed_world_change(&group_slot(3).committed_changes, change_of(K::BLOCK, Op::UPDATE, 30, 2)));
    ASSERT_TRUE(record_committed_world_change(&group_slot(5).committed_changes, change_of(K::ENTITY, Op::MOVE, 77, 5)));
    ASSERT_TRUE(record_committed_world_change(&group_slot(5).committed_changes, change_of(K::BLOCK, Op::UPDATE, 50, 2)));

    // Five recordings give 4 because ENTITY 77's UPDATE r4 and MOVE r5 merge into one MOVE r5.
    EXPECT_EQ(commit_authoritative_world_changes(), 4);

    // The whole frame reaches the consumer in a single call.
    ASSERT_EQ(consumed_journals().size(), 1u);
    // Group 2's entries come first, with ENTITY 77 already merged, then group 3, then group 5
    // without its merged entry.
    EXPECT_EQ(consumed_journals()[0],
              (std::vector{change_of(K::BLOCK, Op::UPDATE, 20, 2), change_of(K::ENTITY, Op::MOVE, 77, 5),
                           change_of(K::BLOCK, Op::UPDATE, 30, 2), change_of(K::BLOCK, Op::UPDATE, 50, 2)}));
}

// Global entries come first, then every group slot in slot order, whether the group is active or
// not.
TEST_F(CommitTest, GlobalEntriesComeFirstAndGroupsFollowInSlotOrderActiveOrNot) {
    // No group is active: the commit still merges every slot.
    ASSERT_TRUE(record_committed_world_change(&group_slot(8).committed_changes, change_of(K::TASK, Op::UPDATE, 8, 2)));
    ASSERT_TRUE(record_committed_world_change(&group_slot(1).committed_changes, change_of(K::TASK, Op::UPDATE, 1, 2)));
    ASSERT_TRUE(record_committed_world_change(global_committed_changes(), change_of(K::TASK_TREE, Op::CREATE, 5, 1)));
    // A group entry matching a global one merges at the global one's place.
    ASSERT_TRUE(record_committed_world_change(global_committed_changes(), change_of(K::TASK, Op::CREATE, 8, 1)));

    // Four recordings give 3: group 8's TASK 8 UPDATE r2 merges into the global TASK 8 CREATE r1,
    // making CREATE r2 at the global entry's place.
    EXPECT_EQ(commit_authoritative_world_changes(), 3);

    ASSERT_EQ(consumed_journals().size(), 1u);
    EXPECT_EQ(consumed_journals()[0],
              (std::vector{change_of(K::TASK_TREE, Op::CREATE, 5, 1), change_of(K::TASK, Op::CREATE, 8, 2),
                           change_of(K::TASK, Op::UPDATE, 1, 2)}));
    // Commit empties the global journal and every group journal, so the next frame starts empty.
    EXPECT_TRUE(global_committed_changes()->changes.empty());
    for (const ChunkGroup& group : world_tilemap().groups) EXPECT_TRUE(group.committed_changes.changes.empty());
}

// A frame with nothing recorded returns 0 and never calls the consumer.
TEST_F(CommitTest, EmptyFrameCallsNoConsumerAndReturnsZero) {
    make_a_chunk_in_every_group();
    EXPECT_EQ(commit_authoritative_world_changes(), 0);
    EXPECT_TRUE(consumed_journals().empty());

    // Only refused recordings: still an empty frame.
    EXPECT_FALSE(record_block_committed_change(nullptr, Op::UPDATE));
    EXPECT_FALSE(record_committed_world_change(&group_slot(3).committed_changes, change_of(K::BLOCK, Op::UPDATE, 0, 1)));
    // Refused recordings leave every journal empty, so this frame is just as empty.
    EXPECT_EQ(commit_authoritative_world_changes(), 0);
    EXPECT_TRUE(consumed_journals().empty());
}

// A missing consumer does not stop a commit from counting and emptying the journals; the second
// commit returning 0 proves the entries were dropped.
TEST_F(CommitTest, WithoutAConsumerTheFrameIsStillCountedAndEmptied) {
    committed_world_change_consumer() = nullptr;
    ASSERT_TRUE(record_committed_world_change(&group_slot(4).committed_changes, change_of(K::BLOCK, Op::UPDATE, 4, 2)));
    EXPECT_EQ(commit_authoritative_world_changes(), 1);
    EXPECT_TRUE(group_slot(4).committed_changes.changes.empty());
    EXPECT_TRUE(global_committed_changes()->changes.empty());
    EXPECT_EQ(commit_authoritative_world_changes(), 0);
}

// Ids group_id * 1000 + id with id at most 200 never collide across groups, so nothing merges and
// each frame commits exactly 200 per group.
TEST_F(CommitTest, SteadyFramesKeepTheJournalsStorage) {
    make_a_chunk_in_every_group();
    auto one_frame = [] {
        for (u64 group_id = 1; group_id <= CHUNK_GROUP_COUNT; ++group_id) {
            for (u64 id = 1; id <= 200; ++id) {
                ASSERT_TRUE(record_committed_world_change(&group_slot(group_id).committed_changes,
                                                          change_of(K::ENTITY, Op::UPDATE, group_id * 1000 + id, 2)));
            }
        }
        EXPECT_EQ(commit_authoritative_world_changes(), 200 * CHUNK_GROUP_COUNT);
    };
    one_frame();
    // The storage addresses are taken after the first frame; if they are the same after the
    // second, commit emptied the journals without reallocating them.
    const CommittedWorldChange* global_storage = global_committed_changes()->changes.data();
    const CommittedWorldChange* group_storage = group_slot(3).committed_changes.changes.data();
    one_frame();
    EXPECT_EQ(global_committed_changes()->changes.data(), global_storage);
    EXPECT_EQ(group_slot(3).committed_changes.changes.data(), group_storage);
    // Each frame made exactly one consumer call.
    EXPECT_EQ(consumed_journals().size(), 2u);
}

// ---- resets ----

EconomicProductionEvent one_line_event(u64 producer) {
    // A minimal recordable event: a producer and one Log OUTPUT line of 3. The EXPECT reports a
    // failed line add inside whichever test uses the event.
    EconomicProductionEvent event;
    event.producer_id = player_id{producer};
    EXPECT_TRUE(economy_add_production_line(&event, &type::Log, 3, ECONOMIC_FLOW_DIRECTION::OUTPUT));
    return event;
}

// A host reset empties the global journal and, for every group, both the journal and the
// production events, releasing their storage.
TEST_F(CommitTest, HostResetEmptiesEveryJournalAndTheGroupsProductionEvents) {
    make_a_chunk_in_every_group();
    ASSERT_TRUE(record_committed_world_change(global_committed_changes(), change_of(K::TASK_TREE, Op::CREATE, 5, 1)));
    for (u64 group_id = 1; group_id <= CHUNK_GROUP_COUNT; ++group_id) {
        // A nonzero id means the event was stored; each stored event also puts an entry in that
        // group's journal.
        ASSERT_NE(record_economic_production_event(&group_slot(group_id), one_line_event(1)).value, 0u);
    }

    reset_authoritative_host();

    EXPECT_TRUE(global_committed_changes()->changes.empty());
    for (const ChunkGroup& group : world_tilemap().groups) {
        EXPECT_TRUE(group.committed_changes.changes.empty());
        EXPECT_EQ(group.committed_changes.changes.capacity(), 0u);
        EXPECT_TRUE(group.economic_events.events.empty());
        EXPECT_EQ(group.economic_events.events.capacity(), 0u);
    }
    // Nothing recorded before the reset survives it into the next commit.
    EXPECT_EQ(commit_authoritative_world_changes(), 0);
    EXPECT_TRUE(consumed_journals().empty());
}

TEST_F(CommitTest, GroupStorageResetAndSlotReuseStartWithEmptyJournalAndEvents) {
    ChunkGroup* group = make_grouped_chunk(chunk_key{0, 0});
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(record_committed_world_change(&group->committed_changes, change_of(K::BLOCK, Op::UPDATE, 1, 2)));
    ASSERT_NE(record_economic_production_event(group, one_line_event(1)).value, 0u);

    // Resetting the chunks and then the group storage must leave the old group slot's journal and
    // events empty.
    reset_tilemap_chunks();
    reset_tilemap_chunk_group_storage();
    EXPECT_TRUE(group->committed_changes.changes.empty());
    EXPECT_TRUE(group->economic_events.events.empty());

    // A slot taken into use again holding leftovers starts empty all the same.
    ASSERT_TRUE(record_committed_world_change(&group->committed_changes, change_of(K::BLOCK, Op::UPDATE, 1, 2)));
    ASSERT_NE(record_economic_production_event(group, one_line_event(1)).value, 0u);
    ChunkGroup* reused = make_grouped_chunk(chunk_key{0, 0});
    // The same key gets back the same slot, so the empty checks below apply to the reused storage.
    ASSERT_EQ(reused, group);
    EXPECT_TRUE(reused->committed_changes.changes.empty());
    // The reused journal's index must also be consistent with its now empty vector.
    EXPECT_TRUE(committed_change_journal_consistent(&reused->committed_changes));
    EXPECT_TRUE(reused->economic_events.events.empty());
}

}  // namespace
}  // namespace tamrik
