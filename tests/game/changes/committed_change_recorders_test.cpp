// The recorders: the revision each one leaves on the object and records, the
// journal each one picks, the carried-item re-publication of entities, the
// item-spawn publication checks and the contract revision counter.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <unordered_map>

#include "committed_change_test_support.h"
#include "game/player.h"
#include "game/protocol/player_contract.h"

namespace tamrik {
namespace {

using K = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

// Used for the wrap cases of block, entity, task and item revisions and of the contract counter.
constexpr u64 MAX_U64 = std::numeric_limits<u64>::max();

// ---- item lookups standing in for the items module ----

struct FakeItems {
    // Stacks keyed by item id. Pools map an item id to its group. An id with no pool entry reads
    // as the default group id.
    std::unordered_map<u64, ItemStack> stacks;
    std::unordered_map<u64, chunk_group_id> pools;
};

// A function-local static that plain functions without captures can reach. That lets the lookups
// installed below point at them.
FakeItems& fake_items() {
    static FakeItems items;
    return items;
}

// An unknown id gives nullptr, as a stack that is gone would.
ItemStack* fake_get_item_raw(item_id id) {
    auto found = fake_items().stacks.find(id.value);
    return found == fake_items().stacks.end() ? nullptr : &found->second;
}

chunk_group_id fake_item_pool(item_id id) {
    auto found = fake_items().pools.find(id.value);
    return found == fake_items().pools.end() ? chunk_group_id{} : found->second;
}

// A slot whose stack id is 0 holds no stack.
ItemStack* fake_slot_get_stack(ItemSlot* slot) { return slot->stack_id.value == 0 ? nullptr : fake_get_item_raw(slot->stack_id); }

// pool_group 0 adds no pool entry, so the stack has no pool. The returned pointer stays valid when
// more stacks are added, because unordered_map keeps element addresses across rehashing.
ItemStack* add_fake_stack(u64 id, u64 revision, u64 pool_group = 0) {
    ItemStack stack;
    stack.id = item_id{id};
    stack.revision = revision;
    stack.count = 1;
    if (pool_group != 0) fake_items().pools[id] = chunk_group_id{pool_group};
    return &(fake_items().stacks[id] = stack);
}

class RecorderTest : public CommittedChangeTest {
protected:
    // A chunk in every group lets tile_in_group name loaded tiles of each group.
    void SetUp() override {
        CommittedChangeTest::SetUp();
        fake_items() = FakeItems{};
        make_a_chunk_in_every_group();
    }
    void TearDown() override {
        // Clears the fakes so no stack carries over into the next test.
        fake_items() = FakeItems{};
        CommittedChangeTest::TearDown();
    }
    static void install_fake_items() {
        // Until this runs, the lookups hold whatever the base fixture left. The item tests show
        // that with none installed, items go to the global journal.
        committed_change_item_lookups() = CommittedChangeItemLookups{&fake_item_pool, &fake_get_item_raw, &fake_slot_get_stack};
    }
};

// Where the change of (kind, id, scope) was recorded: "global", "group N",
// "" when nowhere, "several" when in more than one journal.
std::string journal_holding(K kind, u64 id, u64 scope = 0) {
    // Looks through every group slot in world_tilemap().groups, not only active ones. An entry
    // that landed in an inactive group would still be found.
    std::string where;
    auto look = [&](const CommittedChangeJournal* journal, const std::string& name) {
        // A journal without the change leaves where unchanged. A second hit turns it into
        // "several".
        if (!find_committed_world_change(journal, kind, id, scope)) return;
        where = where.empty() ? name : "several";
    };
    look(global_committed_changes(), "global");
    for (const ChunkGroup& group : world_tilemap().groups) {
        look(&group.committed_changes, "group " + std::to_string(group.id.value));
    }
    return where;
}

const CommittedWorldChange* recorded(K kind, u64 id, u64 scope = 0) {
    // Global first, then groups in slot order. The first match wins, so this does not detect
    // duplicates; journal_holding does.
    if (const CommittedWorldChange* c = find_committed_world_change(global_committed_changes(), kind, id, scope)) return c;
    for (const ChunkGroup& group : world_tilemap().groups) {
        if (const CommittedWorldChange* c = find_committed_world_change(&group.committed_changes, kind, id, scope)) return c;
    }
    return nullptr;
}

// ---- revisions ----

struct RevisionCase {
    // Picks the branch of record_with_revision by name.
    const char* recorder;
    Op op;
    u64 before;
    u64 after;  // on the object and in the journal entry
};

// Records one object of the named kind with the given revision; returns the
// object's revision afterwards and checks the entry carries the same.
u64 record_with_revision(const std::string& recorder, Op op, u64 revision) {
    // A fresh id per call, shared across tests, so an entry left by an earlier case can never
    // match this one.
    static u64 next_id = 1;
    const u64 id = next_id++;
    const world_tile tile = tile_in_group(3);
    u64 after = 0;
    K kind = K::NONE;
    u64 scope = 0;
    // Each branch builds a bare object in group 3, records it, and reads the revision the recorder
    // left on it.
    if (recorder == "block") {
        Wall block;
        block.id = block_id{id};
        block.pos = tile;
        block.revision = revision;
        EXPECT_TRUE(record_block_committed_change(&block, op));
        after = block.revision;
        kind = K::BLOCK;
    } else if (recorder == "entity") {
        Elf elf;
        elf.id = entity_id{id};
        elf.revision = revision;
        EXPECT_TRUE(record_entity_committed_change(&elf, op));
        after = elf.revision;
        kind = K::ENTITY;
    } else if (recorder == "task") {
        BuildTask task;
        task.id = task_id{id};
        task.revision = revision;
        EXPECT_TRUE(record_task_committed_change(&task, op, entity_id{}));
        after = task.revision;
        kind = K::TASK;
    } else if (recorder == "craft order") {
        Workshop workshop;
        workshop.id = block_id{9000};
        workshop.pos = tile;
        CraftOrder order;
        order.id = craftorder_id{id};
        order.revision = revision;
        EXPECT_TRUE(record_craft_order_committed_change(&workshop, &order, op));
        after = order.revision;
        kind = K::CRAFT_ORDER;
        // Craft orders are recorded under the workshop's id as scope, so the lookup below needs
        // 9000.
        scope = 9000;
    } else if (recorder == "item") {
        ItemStack stack;
        stack.id = item_id{id};
        stack.revision = revision;
        EXPECT_TRUE(record_item_committed_change(&stack, op));
        after = stack.revision;
        kind = K::ITEM;
    } else if (recorder == "stockpile") {
        Stockpile stockpile;
        stockpile.id = stockpile_id{id};
        stockpile.start = tile;
        stockpile.revision = revision;
        EXPECT_TRUE(record_stockpile_committed_change(&stockpile, op));
        after = stockpile.revision;
        kind = K::STOCKPILE;
    } else if (recorder == "timetable") {
        Player player;
        player.id = player_id{id};
        player.timetable_revision = revision;
        EXPECT_TRUE(record_player_timetable_committed_change(&player));
        after = player.timetable_revision;
        kind = K::PLAYER_TIMETABLE;
    }
    const CommittedWorldChange* entry = recorded(kind, id, scope);
    EXPECT_NE(entry, nullptr);
    if (entry) {
        EXPECT_EQ(entry->revision, after);
        // The timetable recorder takes no operation and always records UPDATE.
        EXPECT_EQ(entry->operation, recorder == "timetable" ? Op::UPDATE : op);
    }
    return after;
}

TEST_F(RecorderTest, RevisionRules) {
    // Read as before and after. For example, block UPDATE from 0 is first settled to 1, then
    // raised to 2. UPDATE from MAX_U64 wraps past 0 to 1. CREATE, MOVE and DESTROY keep a non-zero
    // revision.
    const RevisionCase cases[] = {
        // Block, entity, task and craft order: 0 -> 1, then +1 for UPDATE, a wrap giving 1.
        {"block", Op::UPDATE, 4, 5},
        {"block", Op::UPDATE, 0, 2},
        {"block", Op::UPDATE, MAX_U64, 1},
        {"block", Op::CREATE, 4, 4},
        {"block", Op::MOVE, 4, 4},
        {"block", Op::DESTROY, 4, 4},
        {"block", Op::CREATE, 0, 1},
        {"entity", Op::UPDATE, 0, 2},
        {"entity", Op::UPDATE, MAX_U64, 1},
        {"entity", Op::MOVE, 7, 7},
        {"entity", Op::DESTROY, 0, 1},
        {"task", Op::UPDATE, 3, 4},
        {"task", Op::CREATE, 0, 1},
        {"task", Op::UPDATE, MAX_U64, 1},
        {"craft order", Op::UPDATE, 1, 2},
        {"craft order", Op::DESTROY, 6, 6},
        {"craft order", Op::UPDATE, 0, 2},
        // Item, stockpile and timetable: 0 -> 1 only; the caller bumps.
        {"item", Op::UPDATE, 5, 5},
        {"item", Op::UPDATE, 0, 1},
        {"item", Op::MOVE, MAX_U64, MAX_U64},
        {"stockpile", Op::UPDATE, 5, 5},
        {"stockpile", Op::CREATE, 0, 1},
        {"timetable", Op::UPDATE, 0, 1},
        {"timetable", Op::UPDATE, 9, 9},
    };
    for (const RevisionCase& c : cases) {
        SCOPED_TRACE(tprint("% % from %", c.recorder, c.op, c.before));
        EXPECT_EQ(record_with_revision(c.recorder, c.op, c.before), c.after);
    }
}

TEST_F(RecorderTest, NullObjectsAndOperationNoneAreRefusedWithoutTouchingTheObject) {
    Wall block;
    block.id = block_id{1};
    block.revision = 0;
    Elf elf;
    elf.id = entity_id{1};
    elf.revision = 0;
    BuildTask task;
    task.id = task_id{1};
    Workshop workshop;
    workshop.id = block_id{2};
    CraftOrder order;
    order.id = craftorder_id{1};
    order.revision = 0;
    ItemStack stack;
    stack.id = item_id{1};
    stack.revision = 0;
    Stockpile stockpile;
    stockpile.id = stockpile_id{1};
    PlayerContract contract;
    contract.id = player_contract_id{1};

    // Each recorder refuses a null object and Op::NONE. A task tree needs a non-zero task id.
    EXPECT_FALSE(record_block_committed_change(nullptr, Op::UPDATE));
    EXPECT_FALSE(record_block_committed_change(&block, Op::NONE));
    EXPECT_FALSE(record_entity_committed_change(nullptr, Op::UPDATE));
    EXPECT_FALSE(record_entity_committed_change(&elf, Op::NONE));
    EXPECT_FALSE(record_task_committed_change(nullptr, Op::UPDATE, entity_id{}));
    EXPECT_FALSE(record_task_committed_change(&task, Op::NONE, entity_id{}));
    EXPECT_FALSE(record_craft_order_committed_change(nullptr, &order, Op::UPDATE));
    EXPECT_FALSE(record_craft_order_committed_change(&workshop, nullptr, Op::UPDATE));
    EXPECT_FALSE(record_craft_order_committed_change(&workshop, &order, Op::NONE));
    EXPECT_FALSE(record_item_committed_change(nullptr, Op::UPDATE));
    EXPECT_FALSE(record_item_committed_change(&stack, Op::NONE));
    EXPECT_FALSE(record_stockpile_committed_change(nullptr, Op::UPDATE));
    EXPECT_FALSE(record_stockpile_committed_change(&stockpile, Op::NONE));
    EXPECT_FALSE(record_player_contract_committed_change(nullptr, Op::UPDATE));
    EXPECT_FALSE(record_player_contract_committed_change(&contract, Op::NONE));
    EXPECT_FALSE(record_player_timetable_committed_change(nullptr));
    EXPECT_FALSE(record_task_tree_committed_change(task_id{}, Op::CREATE, 1));
    EXPECT_FALSE(record_task_tree_committed_change(task_id{1}, Op::NONE, 1));

    // The refusals change no revision and leave the contract counter at its first value. The
    // commit returns 0, showing that no journal got an entry.
    EXPECT_EQ(block.revision, 0u);
    EXPECT_EQ(elf.revision, 0u);
    EXPECT_EQ(task.revision, 0u);
    EXPECT_EQ(order.revision, 0u);
    EXPECT_EQ(stack.revision, 0u);
    EXPECT_EQ(player_contract_revision_counter, PLAYER_CONTRACT_FIRST_REVISION);
    EXPECT_EQ(commit_authoritative_world_changes(), 0);
}

TEST_F(RecorderTest, RefusedInsertStillLeavesTheSettledRevisionOnTheObject) {
    Wall block;  // id 0: the journal refuses it
    block.pos = tile_in_group(1);
    block.revision = 3;
    // The recorder settles 3 to 4 before the journal refuses id 0, so the object is raised even
    // though nothing is recorded.
    EXPECT_FALSE(record_block_committed_change(&block, Op::UPDATE));
    EXPECT_EQ(block.revision, 4u);
    EXPECT_EQ(commit_authoritative_world_changes(), 0);
}

// ---- journal choice ----

TEST_F(RecorderTest, BlocksStockpilesAndCraftOrdersGoToTheGroupOfTheirChunk) {
    // A loaded chunk outside any group, next to no grouped chunk.
    Chunk* lone = make_chunk(chunk_key{-50, -50});
    // Chunk -50 lies far from every grouped chunk, so it is loaded but in no group. Tile column
    // -500 chunks lies in no loaded chunk.
    ASSERT_EQ(lone->group, nullptr);
    const world_tile ungrouped{-50 * CHUNK_SIDE_TILES + 3, -50 * CHUNK_SIDE_TILES + 3};
    const world_tile unloaded{-500 * CHUNK_SIDE_TILES, 7};

    struct Case {
        const char* name;
        world_tile tile;
        const char* expected;
    };
    const Case cases[] = {
        {"grouped chunk", tile_in_group(6, 31, 31), "group 6"},
        {"chunk without group", ungrouped, "global"},
        {"chunk not loaded", unloaded, "global"},
    };
    u64 id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        Wall block;
        block.id = block_id{id};
        block.pos = c.tile;
        ASSERT_TRUE(record_block_committed_change(&block, Op::UPDATE));
        EXPECT_EQ(journal_holding(K::BLOCK, id), c.expected);

        Stockpile stockpile;
        stockpile.id = stockpile_id{id};
        stockpile.start = c.tile;
        // The end lies in group 2, yet the journal follows the start.
        stockpile.end = tile_in_group(2);  // only the start decides
        ASSERT_TRUE(record_stockpile_committed_change(&stockpile, Op::UPDATE));
        EXPECT_EQ(journal_holding(K::STOCKPILE, id), c.expected);

        Workshop workshop;
        workshop.id = block_id{id + 1000};
        workshop.pos = c.tile;
        CraftOrder order;
        order.id = craftorder_id{id};
        ASSERT_TRUE(record_craft_order_committed_change(&workshop, &order, Op::CREATE));
        EXPECT_EQ(journal_holding(K::CRAFT_ORDER, id, id + 1000), c.expected);
        // Under scope 0 the order is not found, so the workshop scope is part of the key.
        EXPECT_EQ(journal_holding(K::CRAFT_ORDER, id, 0), "");
    }
}

TEST_F(RecorderTest, EntitiesAndTasksGoToTheGroupOfTheirElf) {
    // Entities are placed by the entity index. The elf's position, in group 1, is ignored.
    register_entity_in_group(entity_id{31}, &group_slot(3));
    register_entity_in_group(entity_id{44}, &group_slot(4));
    register_entity_in_group(entity_id{66}, &group_slot(6));
    // An index entry naming a slot that is no longer active.
    world_tilemap().entity_index[entity_id{99}] = chunk_group_id{7};
    group_slot(7).active = false;
    std::erase(world_tilemap().active_groups, &group_slot(7));

    struct EntityCase {
        u64 id;
        const char* expected;
    };
    // Id 12 has no index entry and goes global.
    for (const EntityCase& c : {EntityCase{31, "group 3"}, EntityCase{12, "global"}, EntityCase{99, "global"}}) {
        SCOPED_TRACE(c.id);
        Elf elf;
        elf.id = entity_id{c.id};
        elf.p = tile_to_world_center(tile_in_group(1));  // the index decides, not the position
        ASSERT_TRUE(record_entity_committed_change(&elf, Op::UPDATE));
        EXPECT_EQ(journal_holding(K::ENTITY, c.id), c.expected);
    }

    struct TaskCase {
        const char* name;
        u64 assigned;
        u64 given;
        const char* expected;
    };
    // The assigned elf wins when set, even when its own group is none, as in the "elf in no group"
    // case. The given elf is used only when none is assigned.
    const TaskCase tasks[] = {
        {"assigned elf", 44, 0, "group 4"},
        {"assigned elf over the given one", 44, 66, "group 4"},
        {"given elf when none is assigned", 0, 66, "group 6"},
        {"no elf", 0, 0, "global"},
        {"elf in no group", 12, 66, "global"},
        {"elf of an inactive group", 99, 0, "global"},
    };
    u64 id = 0;
    for (const TaskCase& c : tasks) {
        SCOPED_TRACE(c.name);
        ++id;
        SowTask task;
        task.id = task_id{id};
        task.assigned_elf_id = entity_id{c.assigned};
        ASSERT_TRUE(record_task_committed_change(&task, Op::UPDATE, entity_id{c.given}));
        EXPECT_EQ(journal_holding(K::TASK, id), c.expected);
    }
}

TEST_F(RecorderTest, ItemsGoToTheGroupOfTheirPoolAndWithoutLookupsToTheGlobalJournal) {
    // Group 8 is made inactive so a stack pooled there has to fall back to global.
    group_slot(8).active = false;
    std::erase(world_tilemap().active_groups, &group_slot(8));
    ItemStack* pooled = add_fake_stack(1, 2, 5);
    ItemStack* unpooled = add_fake_stack(2, 2);
    ItemStack* in_inactive_group = add_fake_stack(3, 2, 8);

    ASSERT_TRUE(record_item_committed_change(pooled, Op::UPDATE));
    EXPECT_EQ(journal_holding(K::ITEM, 1), "global");  // nothing installed: no locator

    // Clears the first entry for stack 1, so the second record is not found in two journals at
    // once.
    clear_committed_change_journal(global_committed_changes());
    install_fake_items();
    ASSERT_TRUE(record_item_committed_change(pooled, Op::UPDATE));
    ASSERT_TRUE(record_item_committed_change(unpooled, Op::MOVE));
    ASSERT_TRUE(record_item_committed_change(in_inactive_group, Op::DESTROY));
    EXPECT_EQ(journal_holding(K::ITEM, 1), "group 5");
    EXPECT_EQ(journal_holding(K::ITEM, 2), "global");
    EXPECT_EQ(journal_holding(K::ITEM, 3), "global");
}

TEST_F(RecorderTest, TaskTreesContractsAndTimetablesAlwaysGoGlobal) {
    // The task tree is given revision 0 and recorded with 1. Each of the three goes to the global
    // journal whatever the groups hold.
    ASSERT_TRUE(record_task_tree_committed_change(task_id{5}, Op::CREATE, 0));
    PlayerContract contract;
    contract.id = player_contract_id{6};
    ASSERT_TRUE(record_player_contract_committed_change(&contract, Op::CREATE));
    Player player;
    player.id = player_id{7};
    ASSERT_TRUE(record_player_timetable_committed_change(&player));

    EXPECT_EQ(global_committed_changes()->changes,
              (std::vector{change_of(K::TASK_TREE, Op::CREATE, 5, 1), change_of(K::PLAYER_CONTRACT, Op::CREATE, 6, 1),
                           change_of(K::PLAYER_TIMETABLE, Op::UPDATE, 7, 1)}));
}

TEST_F(RecorderTest, TimetableOfTheWorldOwnerIsRefused) {
    // The default player id stands for the world owner. Its timetable is refused before the
    // revision is settled, so it stays 0.
    Player owner;
    owner.id = player_id{};
    owner.timetable_revision = 0;
    EXPECT_FALSE(record_player_timetable_committed_change(&owner));
    EXPECT_EQ(owner.timetable_revision, 0u);
    EXPECT_TRUE(global_committed_changes()->changes.empty());
}

TEST_F(RecorderTest, ContractRevisionsCountUpAcrossAllContracts) {
    PlayerContract first;
    first.id = player_contract_id{1};
    PlayerContract second;
    second.id = player_contract_id{2};
    // The counter starts at 1 and is shared: contract 1 takes 1, contract 2 takes 2, then contract
    // 1's update takes 3. That update lands on contract 1's existing entry, which keeps CREATE and
    // carries revision 3.
    ASSERT_TRUE(record_player_contract_committed_change(&first, Op::CREATE));
    ASSERT_TRUE(record_player_contract_committed_change(&second, Op::CREATE));
    ASSERT_TRUE(record_player_contract_committed_change(&first, Op::UPDATE));
    EXPECT_EQ(global_committed_changes()->changes,
              (std::vector{change_of(K::PLAYER_CONTRACT, Op::CREATE, 1, 3), change_of(K::PLAYER_CONTRACT, Op::CREATE, 2, 2)}));
    EXPECT_EQ(player_contract_revision_counter, 4u);

    // The update takes MAX_U64 and the counter wraps to 1.
    player_contract_revision_counter = MAX_U64;
    ASSERT_TRUE(record_player_contract_committed_change(&second, Op::UPDATE));
    EXPECT_EQ(recorded(K::PLAYER_CONTRACT, 2)->revision, MAX_U64);
    EXPECT_EQ(player_contract_revision_counter, 1u);  // the wrap skips 0
}

// ---- carried items ----

TEST_F(RecorderTest, EntityUpdateMovesCarriedStacksToItsTileAndRepublishesThem) {
    // The elf stands at tile (4, 9) of group 2 with revision 3. Stack 11 sits at (3, 9), so it is
    // moved, raised from 5 to 6 and published. Stack 12 is already on the tile and keeps revision
    // 5. Both stacks are pooled in group 2.
    install_fake_items();
    add_fake_stack(11, 5, 2);  // carried, elsewhere: moves
    add_fake_stack(12, 5, 2);  // carried, already on the tile
    const world_tile tile = tile_in_group(2, 4, 9);
    Elf elf;
    elf.id = entity_id{70};
    elf.p = tile_to_world_center(tile);
    elf.revision = 3;
    register_entity_in_group(elf.id, &group_slot(2));
    const world_tile before = tile_in_group(2, 3, 9);
    ItemSlot moving;
    moving.pos = before;
    moving.stack_id = item_id{11};
    ItemSlot staying;
    staying.pos = tile;
    staying.stack_id = item_id{12};
    ItemSlot empty;  // no stack: its position follows, nothing is recorded
    empty.pos = before;
    elf.item_slots.slots = {moving, staying, empty};

    ASSERT_TRUE(record_entity_committed_change(&elf, Op::UPDATE));

    EXPECT_EQ(elf.item_slots.slots[0].pos, tile);
    EXPECT_EQ(elf.item_slots.slots[1].pos, tile);
    EXPECT_EQ(elf.item_slots.slots[2].pos, tile);
    EXPECT_EQ(fake_get_item_raw(item_id{11})->revision, 6u);
    EXPECT_EQ(fake_get_item_raw(item_id{12})->revision, 5u);
    // The item entry comes before the entity entry in group 2, and the entity goes from 3 to 4.
    EXPECT_EQ(group_slot(2).committed_changes.changes,
              (std::vector{change_of(K::ITEM, Op::UPDATE, 11, 6), change_of(K::ENTITY, Op::UPDATE, 70, 4)}));

    // Standing still: nothing more to re-publish.
    EXPECT_EQ(synchronize_authoritative_entity_item_positions(&elf), 0);
    EXPECT_EQ(synchronize_authoritative_entity_item_positions(nullptr), 0);
}

TEST_F(RecorderTest, EntityDestroyLeavesCarriedStacksWhereTheyAre) {
    install_fake_items();
    add_fake_stack(11, 5, 2);
    Elf elf;
    elf.id = entity_id{70};
    elf.p = tile_to_world_center(tile_in_group(2, 4, 9));
    ItemSlot slot;
    slot.pos = tile_in_group(2, 1, 1);
    slot.stack_id = item_id{11};
    elf.item_slots.slots = {slot};

    // DESTROY neither moves the slots nor raises stack 11, and no item change is recorded.
    ASSERT_TRUE(record_entity_committed_change(&elf, Op::DESTROY));

    EXPECT_EQ(elf.item_slots.slots[0].pos, tile_in_group(2, 1, 1));
    EXPECT_EQ(fake_get_item_raw(item_id{11})->revision, 5u);
    EXPECT_EQ(recorded(K::ITEM, 11), nullptr);
}

TEST_F(RecorderTest, CarriedStackThatCannotBePublishedStopsTheProcess) {
    install_fake_items();
    // A stack with id 0, held in the fake map under key 0.
    add_fake_stack(0, 5);  // a stack without id: the journal refuses it
    Elf elf;
    elf.id = entity_id{70};
    elf.p = tile_to_world_center(tile_in_group(2, 4, 9));
    ItemSlot slot;
    slot.pos = tile_in_group(2, 1, 1);
    elf.item_slots.slots = {slot};
    // Every slot now reads as holding the id-0 stack, even this slot with no stack id. Its
    // position (1, 1) is off the elf's tile (4, 9), so publication is tried and the journal
    // refuses it.
    committed_change_item_lookups().slot_get_stack = [](ItemSlot*) { return fake_get_item_raw(item_id{0}); };

    EXPECT_NE(assertion_text([&] { (void)synchronize_authoritative_entity_item_positions(&elf); })
                  .find("entity-owned item position publication failed entity=70 stack=0"),
              std::string::npos);
}

// ---- item spawns ----

TEST_F(RecorderTest, ItemSpawnIsPublishedOnlyWhileTheStackIsAsTheSpawnLeftIt) {
    // Each case starts from a reset host, with stack 1 at revision 4 pooled in group 3. A spawn is
    // published only when its revision matches the stack's or is 0. Otherwise it is published only
    // when it succeeded with CREATE or UPDATE on a stack that is found.
    struct Case {
        const char* name;
        ItemSpawnResult result;
        bool lookups;
        bool recorded;
        Op op;
    };
    const Case cases[] = {
        {"created, revision matches", item_spawn_success(item_id{1}, ItemSpawnOperation::CREATE, 4), true, true, Op::CREATE},
        {"merged, revision matches", item_spawn_success(item_id{1}, ItemSpawnOperation::UPDATE, 4), true, true, Op::UPDATE},
        {"revision 0 skips the test", item_spawn_success(item_id{1}, ItemSpawnOperation::CREATE, 0), true, true, Op::CREATE},
        {"stack changed since", item_spawn_success(item_id{1}, ItemSpawnOperation::CREATE, 3), true, false, Op::NONE},
        {"failed spawn", item_spawn_failure(ItemSpawnError::INVALID_COUNT), true, false, Op::NONE},
        {"ok without operation", ItemSpawnResult{1, item_id{1}, 4, ItemSpawnOperation::NONE, ItemSpawnError::NONE}, true,
         false, Op::NONE},
        {"unknown operation", ItemSpawnResult{1, item_id{1}, 4, static_cast<ItemSpawnOperation>(7), ItemSpawnError::NONE},
         true, false, Op::NONE},
        {"stack gone", item_spawn_success(item_id{2}, ItemSpawnOperation::CREATE, 4), true, false, Op::NONE},
        {"no item lookups installed", item_spawn_success(item_id{1}, ItemSpawnOperation::CREATE, 4), false, false, Op::NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_authoritative_host();
        fake_items() = FakeItems{};
        committed_change_item_lookups() = CommittedChangeItemLookups{};
        if (c.lookups) install_fake_items();
        add_fake_stack(1, 4, 3);

        // Publishing never raises the stack: it stays at 4 in every case, and a recorded entry
        // carries that 4 in group 3, the stack's pool.
        EXPECT_EQ(record_item_spawn_committed_change(c.result), c.recorded);

        EXPECT_EQ(fake_get_item_raw(item_id{1})->revision, 4u);
        const CommittedWorldChange* entry = recorded(K::ITEM, 1);
        if (c.recorded) {
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(*entry, change_of(K::ITEM, c.op, 1, 4));
            EXPECT_EQ(journal_holding(K::ITEM, 1), "group 3");
        } else {
            EXPECT_EQ(entry, nullptr);
        }
    }
}

}  // namespace
}  // namespace tamrik
