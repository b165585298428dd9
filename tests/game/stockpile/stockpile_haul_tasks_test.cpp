// The haul transaction: what one haul reserves, makes and publishes, in which
// order; what it refuses before a task id is spent; the scan making real
// tasks that an idle elf takes at once.
#include <gtest/gtest.h>

#include "haul_task_test_support.h"

namespace tamrik {
namespace {

using Kind = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

// Runs the same haul twice: once with every record forced into the global journal, and once with
// the stockpile and item in group 1. Each run checks the task's fields, the reservation and the
// exact order of the three records.
TEST_F(HaulTaskTest, OneHaulReservesMakesAndPublishesInOrder) {
    const struct {
        const char* name;
        // A stockpile outside every loaded chunk and items routed to the
        // global journal put all three records into one journal.
        bool one_journal;
    } cases[] = {{"all in the global journal", true}, {"the groups' journals", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture has already run SetUp before the body, so tearing down first gives each case
        // a fresh world.
        TearDown();
        SetUp();
        // Column 5 * CHUNK_SIDE_TILES + 1 is taken to lie outside every loaded chunk, so in the
        // one-journal case the stockpile's record goes to the global journal.
        const world_tile start =
            c.one_journal ? world_tile{5 * CHUNK_SIDE_TILES + 1, 1} : tile_in_group(1, 20, 20);
        Stockpile* stockpile = create_stockpile_in_world(player->id, start, world_tile{start.x + 2, start.y + 1});
        ASSERT_NE(stockpile, nullptr);
        const item_id log = loose(&type::Log, tile_in_group(1, 4, 4));
        // An empty group id from the locator sends the item's record to the global journal as
        // well.
        if (c.one_journal) committed_change_item_lookups().item_locator_pool = [](item_id) { return chunk_group_id{}; };
        ItemStack* stack = get_item(log);
        const u64 stack_revision = stack->revision;
        const u64 stockpile_revision = stockpile->revision;
        // The stockpile spans two tiles in one row, and aiming at the second leaves the first
        // free, which the next-tile check below relies on.
        const world_tile tile{start.x + 1, start.y};
        // Cleared after set-up so that only the haul's own records are compared.
        clear_all_journals();

        StockpileHaulTask* task = schedule_stockpile_haul_transaction(player, stack, stockpile, tile);
        ASSERT_NE(task, nullptr);

        EXPECT_EQ(task->owner_id, player->id);
        EXPECT_EQ(task->parent_id.value, 0u);
        EXPECT_EQ(task->state, TASK_STATE::QUEUED);
        // A fresh task starts at revision 1 with no parent, elf or children, and sits alone in its
        // owner's queue.
        EXPECT_EQ(task->revision, 1u);
        EXPECT_EQ(task->assigned_elf_id.value, 0u);
        EXPECT_EQ(task->location, tile);
        EXPECT_EQ(task->haul_state, HAUL_STATE::START);
        EXPECT_EQ(task->itemid, log);
        EXPECT_EQ(task->stockpileid, stockpile->id);
        EXPECT_TRUE(task->children.empty());
        EXPECT_EQ(player->task_manager->taskqueue, std::vector<task_id>{task->id});
        EXPECT_EQ(get_task(task->id), task);

        EXPECT_EQ(stack->state, ITEM_STATE::RESERVED);
        // Reserving raises the stack's revision and the stockpile's revision by exactly one each,
        // and the reserved slot already counts in current.
        EXPECT_EQ(stack->revision, stack_revision + 1);
        EXPECT_EQ(stockpile->revision, stockpile_revision + 1);
        EXPECT_EQ(stockpile->current, 1);
        EXPECT_EQ(slot_at(stockpile, tile).state, ITEM_SLOT_STATE::RESERVED);
        // The slot is reserved but holds no stack id until the stack is actually stored.
        EXPECT_EQ(slot_at(stockpile, tile).stack_id.value, 0u);
        // The first free slot is still the start tile, because the haul took the second one.
        EXPECT_EQ(get_next_stockpile_tile(stockpile->id), start);

        // Each update carries the revision it produced, and the task tree is created at revision
        // 1.
        const CommittedWorldChange stockpile_update =
            change_of(Kind::STOCKPILE, Op::UPDATE, stockpile->id.value, stockpile_revision + 1);
        const CommittedWorldChange item_update = change_of(Kind::ITEM, Op::UPDATE, log.value, stack_revision + 1);
        const CommittedWorldChange tree_create = change_of(Kind::TASK_TREE, Op::CREATE, task->id.value, 1);
        // The order is stockpile, then item, then task tree, so both reservations are recorded
        // before the task they belong to.
        if (c.one_journal) {
            EXPECT_EQ(global_committed_changes()->changes,
                      (std::vector<CommittedWorldChange>{stockpile_update, item_update, tree_create}));
        } else {
            // In the grouped case the two updates go to group 1's journal in that order, and only
            // the tree goes to the global one.
            EXPECT_EQ(group_slot(1).committed_changes.changes,
                      (std::vector<CommittedWorldChange>{stockpile_update, item_update}));
            EXPECT_EQ(global_committed_changes()->changes, std::vector<CommittedWorldChange>{tree_create});
        }
    }
}

// Each case spoils one input of an otherwise valid haul. The transaction must return null with no
// task id spent, no record, no queued task, and no change to the stack or the stockpile.
TEST_F(HaulTaskTest, ARefusalLeavesNothingAndSpendsNoTaskId) {
    struct Scene {
        Player* player;
        ItemStack* stack;
        Stockpile* stockpile;
        world_tile tile;
    };
    // Builds a spoiler that stores a slot of the given state at the scene's tile, so that tile is
    // no longer free.
    auto taken = [](ITEM_SLOT_STATE state) {
        return [state](Scene& s) {
            ItemSlot slot{};
            slot.pos = s.tile;
            slot.state = state;
            ASSERT_TRUE(stockpile_store_slot_in_memory(s.stockpile, slot));
        };
    };
    const struct {
        const char* name;
        std::function<void(Scene&)> spoil;
    } cases[] = {
        {"no player", [](Scene& s) { s.player = nullptr; }},
        {"no task manager",
         [](Scene& s) {
             // The manager is torn down and deleted so the player has none; the queue checks below
             // are skipped when it is null.
             deinit_task_manager(s.player->task_manager);
             delete s.player->task_manager;
             s.player->task_manager = nullptr;
         }},
        {"no stack", [](Scene& s) { s.stack = nullptr; }},
        {"empty stack", [](Scene& s) { s.stack->count = 0; }},
        {"stack already reserved", [](Scene& s) { s.stack->state = ITEM_STATE::RESERVED; }},
        {"stack destroyed", [](Scene& s) { s.stack->state = ITEM_STATE::DESTROYED; }},
        {"no stockpile", [](Scene& s) { s.stockpile = nullptr; }},
        {"another player's stockpile", [](Scene& s) { s.stockpile->owner_id = player_id{2}; }},
        {"tile outside the stockpile", [](Scene& s) { s.tile = s.stockpile->end; }},
        {"tile before the stockpile", [](Scene& s) { s.tile = world_tile{s.stockpile->start.x - 1, s.stockpile->start.y}; }},
        {"tile already reserved", taken(ITEM_SLOT_STATE::RESERVED)},
        {"tile occupied", taken(ITEM_SLOT_STATE::OCCUPIED)},
        {"stockpile full",
         [&](Scene& s) {
             // The stockpile has only two tiles. One reserved and one occupied tile fill it, and
             // the aim moves to the occupied one.
             taken(ITEM_SLOT_STATE::RESERVED)(s);
             Scene other = s;
             other.tile = world_tile{s.tile.x + 1, s.tile.y};
             taken(ITEM_SLOT_STATE::OCCUPIED)(other);
             s.tile = world_tile{s.tile.x + 1, s.tile.y};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const world_tile start = tile_in_group(1, 20, 20);
        Stockpile* stockpile = create_stockpile_in_world(player->id, start, world_tile{start.x + 2, start.y + 1});
        // The aim starts at the stockpile's first tile, which stays free unless a spoiler takes
        // it.
        Scene scene{player, get_item(loose(&type::Log, tile_in_group(1, 4, 4))), stockpile, start};
        // Kept apart from the scene so the unchanged-stack checks still reach the real stack when
        // a case nulls scene.stack.
        ItemStack* stack = scene.stack;
        // Spoiling before the snapshots puts any slot a spoiler stored into the baseline, so only
        // the transaction's own changes are caught.
        c.spoil(scene);
        const ItemStack stack_before = *stack;
        const s64 current = stockpile->current;
        const u64 revision = stockpile->revision;
        const u64 next_id = next_task_id();
        clear_all_journals();

        EXPECT_EQ(schedule_stockpile_haul_transaction(scene.player, scene.stack, scene.stockpile, scene.tile), nullptr);

        // A refusal must happen before a task id is drawn from the counter.
        EXPECT_EQ(next_task_id(), next_id);
        EXPECT_EQ(recorded_change_count(), 0u);
        // The manager is null only in the no-task-manager case.
        if (player->task_manager != nullptr) {
            EXPECT_TRUE(player->task_manager->taskqueue.empty());
            EXPECT_EQ(player->task_manager->tasks.count, 0);
        }
        EXPECT_EQ(stack->state, stack_before.state);
        EXPECT_EQ(stack->revision, stack_before.revision);
        EXPECT_EQ(stockpile->current, current);
        EXPECT_EQ(stockpile->revision, revision);
    }
}

// Adds haul tasks straight to a manager's queue and takes one back out, with no journal change
// either way.
TEST_F(HaulTaskTest, UnpublishedAddAndWithdraw) {
    const world_tile tile = tile_in_group(1, 20, 20);
    // A zero id or owner makes nothing and spends nothing.
    const u64 next_id = next_task_id();
    // Each call zeroes one of manager, item, stockpile or owner, and none of them draws a task id.
    EXPECT_EQ(stockpile_add_haul_task_unpublished(nullptr, item_id{5}, stockpile_id{1}, tile, player->id), nullptr);
    EXPECT_EQ(stockpile_add_haul_task_unpublished(player->task_manager, item_id{}, stockpile_id{1}, tile, player->id),
              nullptr);
    EXPECT_EQ(stockpile_add_haul_task_unpublished(player->task_manager, item_id{5}, stockpile_id{}, tile, player->id),
              nullptr);
    EXPECT_EQ(stockpile_add_haul_task_unpublished(player->task_manager, item_id{5}, stockpile_id{1}, tile, player_id{}),
              nullptr);
    EXPECT_EQ(next_task_id(), next_id);

    TaskManager* manager = player->task_manager;
    // The add succeeds with item ids that no set-up step created, and tasks join the queue in call
    // order.
    StockpileHaulTask* first = stockpile_add_haul_task_unpublished(manager, item_id{5}, stockpile_id{1}, tile, player->id);
    ASSERT_NE(first, nullptr);
    const task_id first_id = first->id;
    StockpileHaulTask* second = stockpile_add_haul_task_unpublished(manager, item_id{6}, stockpile_id{1}, tile, player->id);
    const task_id second_id = second->id;
    StockpileHaulTask* third = stockpile_add_haul_task_unpublished(manager, item_id{7}, stockpile_id{1}, tile, player->id);
    const task_id third_id = third->id;
    EXPECT_EQ(manager->taskqueue, (std::vector<task_id>{first_id, second_id, third_id}));
    EXPECT_EQ(recorded_change_count(), 0u);

    // Another manager does not hold it: nothing is taken out.
    EXPECT_FALSE(stockpile_remove_haul_task_unpublished(get_player(player_id{2})->task_manager, get_task(second_id)));
    EXPECT_FALSE(stockpile_remove_haul_task_unpublished(manager, nullptr));
    // Removal deletes the task itself, so its id no longer resolves, and the remaining tasks keep
    // their order.
    EXPECT_TRUE(stockpile_remove_haul_task_unpublished(manager, get_task(second_id)));
    EXPECT_EQ(manager->taskqueue, (std::vector<task_id>{first_id, third_id}));
    EXPECT_EQ(get_task(second_id), nullptr);
    EXPECT_NE(get_task(third_id), nullptr);
    // Neither adding nor removing records anything in any journal.
    EXPECT_EQ(recorded_change_count(), 0u);
    // The withdrawn id stays spent.
    EXPECT_EQ(next_task_id(), third_id.value + 1);
}

// With the real transaction installed, the scan's one task goes to the idle elf during the same
// call.
TEST_F(HaulTaskTest, TheScanMakesATaskThatAnIdleElfTakesAtOnce) {
    Elf* elf = make_task_elf(tile_in_group(1, 5, 5), player->id);
    const entity_id elf_id = elf->id;
    Stockpile* stockpile = create_stockpile_in_world(player->id, tile_in_group(1, 20, 20), tile_in_group(1, 22, 21));
    const item_id log = loose(&type::Log, tile_in_group(1, 6, 6));
    // A berry is placed too, to show that the scan passes it over and makes just one task.
    loose(&type::Berry, tile_in_group(1, 7, 7));

    EXPECT_EQ(schedule_stockpile_hauling(), 1);

    // Assigned at once (an assigned root leaves the queue).
    auto* task = static_cast<StockpileHaulTask*>(get_task(get_elf(elf_id)->taskid));
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->task_type, &type::StockpileHaulTask);
    EXPECT_EQ(task->itemid, log);
    // The task is located at the stockpile's first tile, the free one the scan chose.
    EXPECT_EQ(task->location, tile_in_group(1, 20, 20));
    EXPECT_EQ(task->assigned_elf_id, elf_id);
    EXPECT_EQ(stockpile->current, 1);
    // Claimed: the next scans leave it alone.
    EXPECT_EQ(schedule_stockpile_hauling(), 0);
    // Only the one task exists after the second scan.
    EXPECT_EQ(player->task_manager->tasks.count, 1);
}

}  // namespace
}  // namespace tamrik
