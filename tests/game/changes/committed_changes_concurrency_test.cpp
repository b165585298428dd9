// Eight group threads record changes of their own groups' blocks, entities
// and production events without locks between the two barriers, while the
// main thread records into the group journals outside the run and commits
// after every frame. A soak beside it has the group threads run as guarded
// group threads and record other groups' objects and global ones through the
// cross-group guard. Run under TSan too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "committed_change_test_support.h"
#include "engine/threading.h"
#include "engine/timing.h"
#include "game/player.h"
#include "game/protocol/player_contract.h"
#include "game/world/group_guard.h"

namespace tamrik {
namespace {

using K = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

constexpr u64 FRAMES = 2000;
constexpr u64 BLOCKS_PER_GROUP = 40;
constexpr u64 ELVES_PER_GROUP = 20;
// Ids per group: blocks and elves of group g take g * GROUP_ID_STRIDE + i.
constexpr u64 GROUP_ID_STRIDE = 1000;
// Changes the consumer sees per frame: every block, every elf, one event per group.
constexpr s64 CHANGES_PER_FRAME = static_cast<s64>(CHUNK_GROUP_COUNT * (BLOCKS_PER_GROUP + ELVES_PER_GROUP + 1));

struct GroupObjects {
    std::vector<Wall> blocks;
    std::vector<Elf> elves;
};

struct ConsumerState {
    s64 frames = 0;
    s64 changes = 0;
    bool duplicate_in_a_frame = false;
    bool missing_event = false;
    std::set<u64> event_ids;  // every event id consumed, over all frames
};

ConsumerState& consumer_state() {
    static ConsumerState state;
    return state;
}

// Stands in for the world-change consumers: one change per object per frame,
// and every production event taken out of its group.
void check_and_consume(CommittedChangeJournal* journal) {
    ConsumerState& state = consumer_state();
    std::set<std::tuple<u8, u64, u64>> seen;
    for (const CommittedWorldChange& change : journal->changes) {
        if (!seen.insert({static_cast<u8>(change.kind), change.id, change.scope_id}).second) state.duplicate_in_a_frame = true;
        if (change.kind != K::ECONOMIC_PRODUCTION) continue;
        state.event_ids.insert(change.id);
        ChunkGroup* group = find_chunk_group_by_id(chunk_group_id{change.scope_id});
        if (!economy_remove_group_event(group, economic_event_id{change.id})) state.missing_event = true;
    }
    state.changes += static_cast<s64>(journal->changes.size());
    state.frames += 1;
}

void step_own_group(u64 group_id, GroupObjects& objects) {
    ChunkGroup* group = &group_slot(group_id);
    for (Wall& block : objects.blocks) {
        ASSERT_TRUE(record_block_committed_change(&block, Op::UPDATE));
        ASSERT_TRUE(record_block_committed_change(&block, Op::UPDATE));
    }
    for (Elf& elf : objects.elves) {
        elf.p.x += 1.0f;
        ASSERT_TRUE(record_entity_committed_change(&elf, Op::MOVE));
    }
    EconomicProductionEvent event;
    event.producer_id = player_id{group_id};
    ASSERT_TRUE(economy_add_production_line(&event, &type::Log, 2, ECONOMIC_FLOW_DIRECTION::OUTPUT));
    ASSERT_NE(record_economic_production_event(group, event).value, 0u);
}

TEST(CommittedChangeConcurrency, GroupThreadsRecordTheirOwnObjectsWhileTheMainThreadCommitsEachFrame) {
    reset_committed_change_state_for_test();
    consumer_state() = ConsumerState{};
    committed_world_change_consumer() = &check_and_consume;
    make_a_chunk_in_every_group();

    std::vector<GroupObjects> objects(CHUNK_GROUP_COUNT);
    for (u64 g = 1; g <= CHUNK_GROUP_COUNT; ++g) {
        GroupObjects& own = objects[g - 1];
        for (u64 i = 0; i < BLOCKS_PER_GROUP; ++i) {
            Wall block;
            block.id = block_id{g * GROUP_ID_STRIDE + i};
            block.pos = tile_in_group(g, static_cast<s64>(i % CHUNK_SIDE_TILES), static_cast<s64>(i / CHUNK_SIDE_TILES));
            own.blocks.push_back(block);
        }
        for (u64 i = 0; i < ELVES_PER_GROUP; ++i) {
            Elf elf;
            elf.id = entity_id{g * GROUP_ID_STRIDE + i};
            elf.p = tile_to_world_center(tile_in_group(g));
            register_entity_in_group(elf.id, &group_slot(g));
            own.elves.push_back(elf);
        }
    }

    Barrier start;
    Barrier done;
    init_barrier(start, CHUNK_GROUP_COUNT + 1);
    init_barrier(done, CHUNK_GROUP_COUNT + 1);
    std::vector<Thread> threads;
    for (u64 g = 1; g <= CHUNK_GROUP_COUNT; ++g) {
        threads.push_back(start_thread("journal-group", [&, g] {
            for (u64 frame = 0; frame < FRAMES; ++frame) {
                wait(start);
                step_own_group(g, objects[g - 1]);
                wait(done);
            }
        }));
    }

    for (u64 frame = 0; frame < FRAMES; ++frame) {
        // Main-thread code records an object of group 3 before the run; the
        // group's own recording of it merges into that entry.
        ASSERT_TRUE(record_block_committed_change(&objects[2].blocks[0], Op::UPDATE));
        wait(start);
        wait(done);
        ASSERT_EQ(commit_authoritative_world_changes(), CHANGES_PER_FRAME) << "frame " << frame;
    }
    for (Thread& thread : threads) thread.join();

    const ConsumerState& state = consumer_state();
    EXPECT_EQ(state.frames, static_cast<s64>(FRAMES));
    EXPECT_EQ(state.changes, CHANGES_PER_FRAME * static_cast<s64>(FRAMES));
    EXPECT_FALSE(state.duplicate_in_a_frame);
    EXPECT_FALSE(state.missing_event);
    EXPECT_EQ(state.event_ids.size(), CHUNK_GROUP_COUNT * FRAMES);  // every id handed out once
    for (const ChunkGroup& group : world_tilemap().groups) EXPECT_TRUE(group.economic_events.events.empty());
    // Two updates per frame, plus the main thread's one for the first block of group 3.
    EXPECT_EQ(objects[0].blocks[0].revision, 1 + 2 * FRAMES);
    EXPECT_EQ(objects[2].blocks[0].revision, 1 + 3 * FRAMES);

    release_committed_change_state_after_test();
}

// ---- the guarded soak: own, other groups' and global objects ----

// Seconds of the soak in the test run; TAMRIK_JOURNAL_SOAK_SECONDS sets a
// longer one by hand.
constexpr f64 JOURNAL_SOAK_SECONDS = 3.0;
constexpr u64 SOAK_BLOCKS_PER_GROUP = 24;
constexpr u64 SOAK_ELVES_PER_GROUP = 12;
constexpr u64 SOAK_WORKSHOPS_PER_GROUP = 2;
// Every workshop holds orders with the same ids: only the scope (the
// workshop's block id) tells them apart.
constexpr u64 SOAK_ORDERS_PER_WORKSHOP = 3;
// Workshop block ids of group g: g * GROUP_ID_STRIDE + SOAK_WORKSHOP_ID_OFFSET + w.
constexpr u64 SOAK_WORKSHOP_ID_OFFSET = 500;
// Global objects: task i is assigned to an elf of group i % 8 + 1, so its
// entry goes to that group's journal while the task itself is global.
constexpr u64 SOAK_TASKS = 48;
constexpr u64 SOAK_TASK_TREES = 12;
constexpr u64 SOAK_PLAYERS = 4;
constexpr u64 SOAK_CONTRACTS = 4;
// Per group thread and frame: each own object changes with a chance of one in
// SOAK_OWN_CHANGE_ODDS; then the numbers of recordings of other groups'
// objects, of tasks and of global objects.
constexpr u64 SOAK_OWN_CHANGE_ODDS = 2;
constexpr u64 SOAK_CROSS_GROUP_RECORDS = 10;
constexpr u64 SOAK_TASK_RECORDS = 4;
constexpr u64 SOAK_GLOBAL_RECORDS = 3;
// Task-tree revisions the threads pass are drawn below this (plus one).
constexpr u64 SOAK_TREE_REVISION_RANGE = 1000;
// Out of SOAK_OPERATION_DRAWS draws: DESTROY, CREATE, MOVE below these, UPDATE otherwise.
constexpr u64 SOAK_OPERATION_DRAWS = 8;
constexpr u64 SOAK_DRAW_DESTROY = 1;
constexpr u64 SOAK_DRAW_CREATE = 2;
constexpr u64 SOAK_DRAW_MOVE = 4;

f64 journal_soak_seconds() {
    if (const char* text = std::getenv("TAMRIK_JOURNAL_SOAK_SECONDS")) return std::atof(text);
    return JOURNAL_SOAK_SECONDS;
}

struct SoakWorkshop {
    Workshop workshop;
    std::vector<CraftOrder> orders;
};

struct SoakGroup {
    std::vector<Wall> blocks;
    std::vector<Elf> elves;
    std::vector<SoakWorkshop> workshops;
};

// Sized once before the threads start; nothing moves afterwards.
struct SoakWorld {
    std::vector<SoakGroup> groups;  // slot g - 1
    std::vector<BuildTask> tasks;
    std::vector<Player> players;
    std::vector<PlayerContract> contracts;
};

// One recording as its thread made it. The revision of an object whose
// recorder settles it is read from the object once the frame is over (the
// largest one recorded is the object's last); task trees and contracts keep
// the revision the recording carried.
struct SoakRecording {
    K kind = K::NONE;
    u64 id = 0;
    u64 scope = 0;
    Op op = Op::NONE;
    const u64* object_revision = nullptr;
    u64 revision = 0;
    bool recorded = false;
};

using SoakKey = std::tuple<u8, u64, u64>;

// The journal's merge order, written out here rather than taken from the journal.
int soak_operation_strength(Op op) {
    switch (op) {
        case Op::UPDATE: return 1;
        case Op::MOVE: return 2;
        case Op::CREATE: return 3;
        case Op::DESTROY: return 4;
        case Op::NONE: break;
    }
    return 0;
}

Op soak_draw_operation(u64& rng) {
    const u64 draw = random_next_u64(rng) % SOAK_OPERATION_DRAWS;
    if (draw < SOAK_DRAW_DESTROY) return Op::DESTROY;
    if (draw < SOAK_DRAW_CREATE) return Op::CREATE;
    if (draw < SOAK_DRAW_MOVE) return Op::MOVE;
    return Op::UPDATE;
}

void soak_record_block(Wall& block, Op op, std::vector<SoakRecording>& log) {
    const bool recorded = record_block_committed_change(&block, op);
    log.push_back({K::BLOCK, block.id.value, 0, op, &block.revision, 0, recorded});
}

void soak_record_elf(Elf& elf, Op op, std::vector<SoakRecording>& log) {
    const bool recorded = record_entity_committed_change(&elf, op);
    log.push_back({K::ENTITY, elf.id.value, 0, op, &elf.revision, 0, recorded});
}

void soak_record_order(SoakWorkshop& shop, CraftOrder& order, Op op, std::vector<SoakRecording>& log) {
    const bool recorded = record_craft_order_committed_change(&shop.workshop, &order, op);
    log.push_back({K::CRAFT_ORDER, order.id.value, shop.workshop.id.value, op, &order.revision, 0, recorded});
}

// One object of the group, of a drawn kind.
void soak_record_any_object_of(SoakGroup& objects, u64& rng, std::vector<SoakRecording>& log) {
    const Op op = soak_draw_operation(rng);
    switch (random_next_u64(rng) % 3) {
        case 0: soak_record_block(objects.blocks[random_next_u64(rng) % objects.blocks.size()], op, log); break;
        case 1: soak_record_elf(objects.elves[random_next_u64(rng) % objects.elves.size()], op, log); break;
        default: {
            SoakWorkshop& shop = objects.workshops[random_next_u64(rng) % objects.workshops.size()];
            soak_record_order(shop, shop.orders[random_next_u64(rng) % shop.orders.size()], op, log);
        }
    }
}

// What a group thread does in one frame, as a guarded group thread would:
// its own objects in units of work; other groups' objects, tasks and player
// timetables each in a cross-group scope naming what the operation touches
// (other groups' objects half of the time from inside a unit of work, so a
// lower group's mutex makes the scope give the own one back and take both in
// order); task trees with no scope of the caller's.
void soak_group_frame(u64 g, SoakWorld& world, u64& rng, std::vector<SoakRecording>& log) {
    ChunkGroup& group = group_slot(g);
    SoakGroup& own = world.groups[g - 1];
    group_guard_begin_run(group);
    {
        OwnGroupUnit unit(group);
        for (Wall& block : own.blocks) {
            if (random_next_u64(rng) % SOAK_OWN_CHANGE_ODDS == 0) soak_record_block(block, soak_draw_operation(rng), log);
        }
    }
    for (Elf& elf : own.elves) {
        OwnGroupUnit unit(group);
        if (random_next_u64(rng) % SOAK_OWN_CHANGE_ODDS == 0) soak_record_elf(elf, Op::MOVE, log);
    }
    {
        OwnGroupUnit unit(group);
        for (SoakWorkshop& shop : own.workshops) {
            for (CraftOrder& order : shop.orders) {
                if (random_next_u64(rng) % SOAK_OWN_CHANGE_ODDS == 0) soak_record_order(shop, order, Op::UPDATE, log);
            }
        }
    }
    for (u64 i = 0; i < SOAK_CROSS_GROUP_RECORDS; ++i) {
        const u64 other = (g + random_next_u64(rng) % (CHUNK_GROUP_COUNT - 1)) % CHUNK_GROUP_COUNT + 1;
        std::optional<OwnGroupUnit> unit;
        if (i % 2 == 1) unit.emplace(group);
        GroupGuardSet set;
        set.add(&group_slot(other));
        CrossGroupScope scope(set);
        soak_record_any_object_of(world.groups[other - 1], rng, log);
    }
    for (u64 i = 0; i < SOAK_TASK_RECORDS; ++i) {
        BuildTask& task = world.tasks[random_next_u64(rng) % world.tasks.size()];
        const Op op = soak_draw_operation(rng);
        OwnGroupUnit unit(group);
        GroupGuardSet set;
        set.add_world();
        set.add_entity(task.assigned_elf_id);
        CrossGroupScope scope(set);
        const bool recorded = record_task_committed_change(&task, op, entity_id{});
        log.push_back({K::TASK, task.id.value, 0, op, &task.revision, 0, recorded});
    }
    for (u64 i = 0; i < SOAK_GLOBAL_RECORDS; ++i) {
        if (random_next_u64(rng) % 2 == 0) {
            // Nothing of the caller's to guard: the recorder takes the world lock itself.
            const task_id root{random_next_u64(rng) % SOAK_TASK_TREES + 1};
            const Op op = soak_draw_operation(rng);
            const u64 revision = random_next_u64(rng) % SOAK_TREE_REVISION_RANGE + 1;
            const bool recorded = record_task_tree_committed_change(root, op, revision);
            log.push_back({K::TASK_TREE, root.value, 0, op, nullptr, revision, recorded});
        } else {
            // The revision is the caller's to raise, under the world lock.
            GroupGuardSet set;
            set.add_world();
            CrossGroupScope scope(set);
            Player& player = world.players[random_next_u64(rng) % world.players.size()];
            player.timetable_revision += 1;
            const bool recorded = record_player_timetable_committed_change(&player);
            log.push_back({K::PLAYER_TIMETABLE, player.id.value, 0, Op::UPDATE, &player.timetable_revision, 0, recorded});
        }
    }
    group_guard_end_run();
}

// The main thread's recordings before the run: a contract (its revision comes
// from the main-thread counter), a task tree and a block of some group, which
// the group threads may record again in the run.
void soak_main_thread_records(u64 frame, SoakWorld& world, std::vector<SoakRecording>& log) {
    PlayerContract& contract = world.contracts[frame % world.contracts.size()];
    const u64 contract_revision = player_contract_revision_counter;
    const bool contract_recorded = record_player_contract_committed_change(&contract, Op::UPDATE);
    log.push_back({K::PLAYER_CONTRACT, contract.id.value, 0, Op::UPDATE, nullptr, contract_revision, contract_recorded});
    const task_id root{frame % SOAK_TASK_TREES + 1};
    const bool tree_recorded = record_task_tree_committed_change(root, Op::UPDATE, 1);
    log.push_back({K::TASK_TREE, root.value, 0, Op::UPDATE, nullptr, 1, tree_recorded});
    SoakGroup& objects = world.groups[frame % CHUNK_GROUP_COUNT];
    soak_record_block(objects.blocks[frame % objects.blocks.size()], Op::UPDATE, log);
}

struct SoakConsumer {
    std::vector<CommittedWorldChange> changes;  // the frame's journal as handed on
    s64 calls = 0;
    bool inconsistent = false;
};

SoakConsumer& soak_consumer() {
    static SoakConsumer consumer;
    return consumer;
}

void soak_consume(CommittedChangeJournal* journal) {
    SoakConsumer& consumer = soak_consumer();
    consumer.calls += 1;
    consumer.changes = journal->changes;
    if (!committed_change_journal_consistent(journal)) consumer.inconsistent = true;
}

// The frame's expected entries: every logged recording, merged per object and
// scope. Counts the refused recordings.
std::map<SoakKey, CommittedWorldChange> soak_expected(const std::vector<std::vector<SoakRecording>>& logs,
                                                      s64& refused) {
    std::map<SoakKey, CommittedWorldChange> expected;
    for (const std::vector<SoakRecording>& log : logs) {
        for (const SoakRecording& r : log) {
            if (!r.recorded) ++refused;
            const u64 revision = r.object_revision ? *r.object_revision : r.revision;
            auto [entry, added] = expected.try_emplace(SoakKey{static_cast<u8>(r.kind), r.id, r.scope},
                                                       CommittedWorldChange{r.kind, r.op, r.id, revision, r.scope});
            if (added) continue;
            if (soak_operation_strength(r.op) > soak_operation_strength(entry->second.operation)) {
                entry->second.operation = r.op;
            }
            entry->second.revision = std::max(entry->second.revision, revision);
        }
    }
    return expected;
}

// The first difference between what the consumer was handed and what was
// recorded, or "".
std::string soak_difference(const std::map<SoakKey, CommittedWorldChange>& expected,
                            const std::vector<CommittedWorldChange>& consumed) {
    std::set<SoakKey> seen;
    for (const CommittedWorldChange& change : consumed) {
        const SoakKey key{static_cast<u8>(change.kind), change.id, change.scope_id};
        if (!seen.insert(key).second) {
            return std::string(tprint("% id=% scope=% consumed twice", change.kind, change.id, change.scope_id));
        }
        const auto found = expected.find(key);
        if (found == expected.end()) {
            return std::string(tprint("% id=% scope=% consumed but not recorded", change.kind, change.id, change.scope_id));
        }
        if (!(found->second == change)) {
            return std::string(tprint("% id=% scope=% consumed as % rev=%, recorded as % rev=%", change.kind, change.id,
                          change.scope_id, change.operation, change.revision, found->second.operation,
                          found->second.revision));
        }
    }
    for (const auto& [key, change] : expected) {
        if (!seen.contains(key)) return std::string(tprint("% id=% scope=% recorded but lost", change.kind, change.id, change.scope_id));
    }
    return "";
}

void build_soak_world(SoakWorld& world) {
    world.groups.resize(CHUNK_GROUP_COUNT);
    for (u64 g = 1; g <= CHUNK_GROUP_COUNT; ++g) {
        SoakGroup& own = world.groups[g - 1];
        own.blocks.resize(SOAK_BLOCKS_PER_GROUP);
        for (u64 i = 0; i < SOAK_BLOCKS_PER_GROUP; ++i) {
            own.blocks[i].id = block_id{g * GROUP_ID_STRIDE + i};
            own.blocks[i].pos =
                tile_in_group(g, static_cast<s64>(i % CHUNK_SIDE_TILES), static_cast<s64>(i / CHUNK_SIDE_TILES));
        }
        own.elves.resize(SOAK_ELVES_PER_GROUP);
        for (u64 i = 0; i < SOAK_ELVES_PER_GROUP; ++i) {
            own.elves[i].id = entity_id{g * GROUP_ID_STRIDE + i};
            own.elves[i].p = tile_to_world_center(tile_in_group(g));
            register_entity_in_group(own.elves[i].id, &group_slot(g));
        }
        own.workshops.resize(SOAK_WORKSHOPS_PER_GROUP);
        for (u64 w = 0; w < SOAK_WORKSHOPS_PER_GROUP; ++w) {
            SoakWorkshop& shop = own.workshops[w];
            shop.workshop.id = block_id{g * GROUP_ID_STRIDE + SOAK_WORKSHOP_ID_OFFSET + w};
            shop.workshop.pos = tile_in_group(g, static_cast<s64>(w), CHUNK_SIDE_TILES - 1);
            shop.orders.resize(SOAK_ORDERS_PER_WORKSHOP);
            for (u64 o = 0; o < SOAK_ORDERS_PER_WORKSHOP; ++o) shop.orders[o].id = craftorder_id{o + 1};
        }
    }
    world.tasks.resize(SOAK_TASKS);
    for (u64 i = 0; i < SOAK_TASKS; ++i) {
        world.tasks[i].id = task_id{i + 1};
        const SoakGroup& worker_group = world.groups[i % CHUNK_GROUP_COUNT];
        world.tasks[i].assigned_elf_id = worker_group.elves[i % worker_group.elves.size()].id;
    }
    world.players.resize(SOAK_PLAYERS);
    for (u64 i = 0; i < SOAK_PLAYERS; ++i) world.players[i].id = player_id{i + 1};
    world.contracts.resize(SOAK_CONTRACTS);
    for (u64 i = 0; i < SOAK_CONTRACTS; ++i) world.contracts[i].id = player_contract_id{i + 1};
}

// Eight guarded group threads record their own objects, other groups'
// objects (blocks, elves, craft orders of two workshops sharing order ids),
// tasks assigned to elves of any group, task trees and player timetables,
// while the main thread records a contract, a task tree and a block before
// each run and commits after it. Every frame the consumer must be handed each
// object recorded in that frame exactly once, with the merged operation and
// the last revision, and nothing else.
TEST(CommittedChangeConcurrency, GuardedGroupThreadsRecordOwnOtherGroupAndGlobalObjectsWhileTheMainThreadCommits) {
    reset_committed_change_state_for_test();
    soak_consumer() = SoakConsumer{};
    committed_world_change_consumer() = &soak_consume;
    make_a_chunk_in_every_group();
    SoakWorld world;
    build_soak_world(world);

    // Slot 0: the main thread; slot g: group g's thread.
    std::vector<std::vector<SoakRecording>> logs(CHUNK_GROUP_COUNT + 1);
    std::atomic<bool> stop{false};
    Barrier start;
    Barrier done;
    init_barrier(start, CHUNK_GROUP_COUNT + 1);
    init_barrier(done, CHUNK_GROUP_COUNT + 1);
    std::vector<Thread> threads;
    for (u64 g = 1; g <= CHUNK_GROUP_COUNT; ++g) {
        threads.push_back(start_thread("journal-soak", [&, g] {
            u64 rng = g;
            for (;;) {
                wait(start);
                if (stop.load()) return;
                soak_group_frame(g, world, rng, logs[g]);
                wait(done);
            }
        }));
    }

    const f64 started = seconds_since_init();
    u64 frames = 0;
    s64 consumed = 0;
    s64 refused = 0;
    std::string fault;
    while (fault.empty() && seconds_since_init() - started < journal_soak_seconds()) {
        for (std::vector<SoakRecording>& log : logs) log.clear();
        soak_main_thread_records(frames, world, logs[0]);
        wait(start);
        wait(done);
        const std::map<SoakKey, CommittedWorldChange> expected = soak_expected(logs, refused);
        const s64 calls_before = soak_consumer().calls;
        const s64 handed_on = commit_authoritative_world_changes();
        consumed += handed_on;
        if (soak_consumer().calls != calls_before + 1) fault = "the consumer was not called once";
        if (fault.empty() && handed_on != static_cast<s64>(expected.size())) {
            fault = std::string(tprint("% entries handed on, % objects recorded", handed_on, expected.size()));
        }
        if (fault.empty()) fault = soak_difference(expected, soak_consumer().changes);
        for (const ChunkGroup& group : world_tilemap().groups) {
            if (fault.empty() && !group.committed_changes.changes.empty()) fault = "a group journal kept entries";
        }
        if (fault.empty() && !global_committed_changes()->changes.empty()) fault = "the global journal kept entries";
        if (!fault.empty()) fault = std::string(tprint("frame %: %", frames, fault));
        ++frames;
    }
    stop.store(true);
    wait(start);
    for (Thread& thread : threads) thread.join();

    EXPECT_EQ(fault, "");
    EXPECT_EQ(refused, 0);
    EXPECT_FALSE(soak_consumer().inconsistent);
    EXPECT_GT(frames, 0u);
    std::printf("journal soak: %llu frames, %lld changes consumed\n", static_cast<unsigned long long>(frames),
                static_cast<long long>(consumed));
    release_committed_change_state_after_test();
}

// Event ids allocated and remembered on every thread at once are unique and
// the counter ends above every id seen.
TEST(CommittedChangeConcurrency, EventIdsAreUniqueAcrossThreads) {
    reset_economy_event_id_counter();
    constexpr u64 IDS_PER_THREAD = 20000;
    constexpr u64 REMEMBERED_BASE = 1'000'000;
    std::vector<std::vector<u64>> taken(CHUNK_GROUP_COUNT);
    std::vector<Thread> threads;
    for (s32 t = 0; t < CHUNK_GROUP_COUNT; ++t) {
        threads.push_back(start_thread("event-ids", [&, t] {
            for (u64 i = 0; i < IDS_PER_THREAD; ++i) {
                taken[static_cast<std::size_t>(t)].push_back(economy_allocate_event_id().value);
                if (i % 100 == 0) economy_remember_event_id(economic_event_id{REMEMBERED_BASE + static_cast<u64>(t) * 7 + i});
            }
        }));
    }
    for (Thread& thread : threads) thread.join();
    std::set<u64> ids;
    u64 largest = 0;
    for (const auto& list : taken) {
        for (u64 id : list) {
            EXPECT_TRUE(ids.insert(id).second) << id;
            largest = std::max(largest, id);
        }
    }
    const u64 largest_remembered = REMEMBERED_BASE + (CHUNK_GROUP_COUNT - 1) * 7 + (IDS_PER_THREAD - 100);
    const u64 next = economy_allocate_event_id().value;
    EXPECT_GT(next, largest);
    EXPECT_GT(next, largest_remembered);
    reset_economy_event_id_counter();
}

}  // namespace
}  // namespace tamrik
