// A cancelled craft task leaves no order INPROGRESS and no workshop CRAFTING
// without a crafter: the cases of the workshop's and the other crafters'
// states, a whole craft tree cancelled through a child, and a pause that keeps
// the order.
#include <gtest/gtest.h>

#include "../task/task_test_support.h"
#include "game/workshop/craft_cancellation.h"
#include "workshop_test_support.h"

namespace tamrik {
namespace {

using Kind = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

class CraftCancellationTest : public WorkshopTest {
protected:
    Player* owner = nullptr;

    // Task state is reset before the workshop fixture builds its world, and the cancel releases
    // are installed after it, so the cancels in each test run those releases.
    void SetUp() override {
        reset_task_state_for_test();
        WorkshopTest::SetUp();
        install_task_cancel_releases();
        owner = make_working_player(WORKSHOP_TEST_OWNER);
    }
    void TearDown() override {
        // The hook is replaced with a no-op before the workshop is torn down, so removing the
        // fixture's tasks runs none of the installed releases.
        task_cancel_hook() = [](Task*) {};
        WorkshopTest::TearDown();
        release_task_state_after_test();
    }

    // A craft root for the order at the workshop; with a crafter in the
    // given state when it is not NONE.
    CraftTask* craft_task(craftorder_id order, ELF_STATE crafter_state, world_tile crafter_tile) {
        // The root task is placed at the workshop's position and tied to the workshop and the
        // order, making an Axe.
        CraftTask task = make_task<CraftTask>(owner, workshop->pos);
        task.workshopid = workshop_id;
        task.craftorderid = order;
        task.item_type = &type::Axe;
        CraftTask* stored = task_add_root(owner->task_manager, task);
        // With NONE the task gets no elf, so `assigned_elf_id` and the task state stay as
        // `make_task` left them; otherwise a worker at `crafter_tile` is linked both ways and the
        // task is RUNNING.
        if (crafter_state != ELF_STATE::NONE) {
            Elf* elf = make_task_elf(crafter_tile, owner->id);
            elf->state = crafter_state;
            elf->taskid = stored->id;
            stored->assigned_elf_id = elf->id;
            stored->state = TASK_STATE::RUNNING;
        }
        return stored;
    }

    // The workshop's CRAFT_ORDER and BLOCK changes, in journal order.
    std::vector<CommittedWorldChange> workshop_changes() const {
        std::vector<CommittedWorldChange> out;
        for (const CommittedWorldChange& c : group_changes()) {
            // Every CRAFT_ORDER change is kept, but a BLOCK change only when its id is the
            // workshop's, so changes to other blocks or the crafter's tile do not count.
            if (c.kind == Kind::CRAFT_ORDER || (c.kind == Kind::BLOCK && c.id == workshop_id.value)) out.push_back(c);
        }
        return out;
    }
};

// Each case sets up an order, optionally a CRAFTING workshop and a second active craft, cancels,
// and checks the order state, the workshop fields and the exact journal entries the cancel wrote.
TEST_F(CraftCancellationTest, TheOrderAndTheWorkshopAfterACancelledCraft) {
    const struct {
        const char* name;
        bool workshop_crafting;
        CRAFT_ORDER_STATE order_state;
        ELF_STATE crafter;          // NONE: the task has no worker
        bool starving;              // the worker starves: the cancel lets nobody seek
        bool other_order;           // an active craft of another order at the workshop
        ELF_STATE other_crafter;
        bool via_child;             // a haul child of the craft is cancelled
        bool workshop_idle_after;
        CRAFT_ORDER_STATE order_after;
    } cases[] = {
        {"idle workshop: the order alone returns", false, CRAFT_ORDER_STATE::INPROGRESS, ELF_STATE::WALKING, false,
         false, ELF_STATE::NONE, false, true, CRAFT_ORDER_STATE::NONE},
        {"a cancelled craft tree through its haul child", false, CRAFT_ORDER_STATE::INPROGRESS, ELF_STATE::HAULING,
         false, false, ELF_STATE::NONE, true, true, CRAFT_ORDER_STATE::NONE},
        {"a starved crafter", true, CRAFT_ORDER_STATE::INPROGRESS, ELF_STATE::CRAFTING, true, false, ELF_STATE::NONE,
         false, true, CRAFT_ORDER_STATE::NONE},
        {"a restored CRAFTING workshop without a crafter", true, CRAFT_ORDER_STATE::INPROGRESS, ELF_STATE::NONE, false,
         false, ELF_STATE::NONE, false, true, CRAFT_ORDER_STATE::NONE},
        {"another order's cycle is running", true, CRAFT_ORDER_STATE::INPROGRESS, ELF_STATE::WALKING, false, true,
         ELF_STATE::CRAFTING, false, false, CRAFT_ORDER_STATE::NONE},
        {"another order's crafter is not at work yet", true, CRAFT_ORDER_STATE::INPROGRESS, ELF_STATE::CRAFTING, true,
         true, ELF_STATE::WALKING, false, true, CRAFT_ORDER_STATE::NONE},
        {"an order not in progress is left alone", true, CRAFT_ORDER_STATE::NONE, ELF_STATE::WALKING, false, false,
         ELF_STATE::NONE, false, false, CRAFT_ORDER_STATE::NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Tearing down and setting up again gives each case a fresh world and task state; on the
        // first pass this also replaces the state built by the fixture's own SetUp.
        TearDown();
        SetUp();
        const craftorder_id order = add_order(CRAFT_ORDER_TYPE::MANY, &type::Axe, 3).id;
        find_craft_order(workshop, order)->state = c.order_state;
        craftorder_id other{};
        // The second order exists only for the "other order" cases; otherwise `other` stays
        // default and is never looked up.
        if (c.other_order) other = add_order(CRAFT_ORDER_TYPE::INFINITE, &type::Axe, 0).id;
        // A CRAFTING workshop at progress 0.5 lets the test tell a reset (IDLE, no recipe, 0.0)
        // from an untouched one.
        if (c.workshop_crafting) {
            set_recipe(*find_recipe_for_output(&type::Axe));
            workshop->craft_progress = 0.5f;
            workshop->workshopstate = WORKSHOP_STATE::CRAFTING;
        }
        CraftTask* craft = craft_task(order, c.crafter, world_tile{5, 5});
        const entity_id crafter = craft->assigned_elf_id;
        Task* target = craft;
        // Through a child, the cancel targets the haul task, yet the root craft is still expected
        // to end CANCELLED, so the whole tree is cancelled.
        if (c.via_child) {
            CraftHaulTask haul = make_task<CraftHaulTask>(owner, workshop->pos, craft->id);
            haul.item_type = &type::Log;
            target = task_add_child(owner->task_manager, craft->id, haul);
        }
        CraftTask* other_craft = nullptr;
        if (c.other_order) other_craft = craft_task(other, c.other_crafter, world_tile{6, 6});
        const task_id other_task = other_craft != nullptr ? other_craft->id : task_id{};
        // The journals are cleared after setup, so `workshop_changes` holds only what the cancel
        // wrote.
        clear_journals();

        if (c.starving) {
            // The starving cases cancel without a seek, so no elf looks for new work during the
            // cancel.
            task_cancel_without_seek(target, "elf starved", crafter);
        } else {
            task_cancel(target, "craft failed", crafter);
        }

        EXPECT_EQ(craft->state, TASK_STATE::CANCELLED);
        EXPECT_EQ(find_craft_order(workshop, order)->state, c.order_after);
        // An order leaving INPROGRESS must log one CRAFT_ORDER UPDATE at its new revision under
        // the workshop's id; in the last case, NONE stays NONE, so no entry is expected.
        const bool order_changed = c.order_state != c.order_after;
        std::vector<CommittedWorldChange> expected;
        if (order_changed) expected.push_back(change_of(Kind::CRAFT_ORDER, Op::UPDATE, order.value,
                                                        find_craft_order(workshop, order)->revision,
                                                        workshop_id.value));
        if (c.workshop_crafting && c.workshop_idle_after) {
            EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
            EXPECT_FALSE(workshop->has_active_recipe);
            EXPECT_EQ(workshop->craft_progress, 0.0f);
            // The BLOCK entry follows the order entry, because the comparison below is in journal
            // order.
            expected.push_back(change_of(Kind::BLOCK, Op::UPDATE, workshop_id.value, workshop->revision));
        } else if (c.workshop_crafting) {
            EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::CRAFTING);
            EXPECT_TRUE(workshop->has_active_recipe);
            EXPECT_EQ(workshop->craft_progress, 0.5f);
        } else {
            EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
        }
        // The vectors are compared whole, so an extra or missing entry fails, as does a wrong
        // order.
        EXPECT_EQ(workshop_changes(), expected);
        // The second order and its task must be left as they were: still INPROGRESS and active.
        if (c.other_order) {
            EXPECT_EQ(find_craft_order(workshop, other)->state, CRAFT_ORDER_STATE::INPROGRESS);
            EXPECT_TRUE(task_is_active(get_task(other_task)));
        }
    }
}

TEST_F(CraftCancellationTest, APauseKeepsTheOrder) {
    const craftorder_id order = add_order(CRAFT_ORDER_TYPE::MANY, &type::Axe, 3).id;
    CraftTask* craft = craft_task(order, ELF_STATE::WALKING, world_tile{5, 5});
    const entity_id crafter = craft->assigned_elf_id;
    clear_journals();

    // A pause for a schedule change must succeed and send the task back to QUEUED, not cancel it.
    ASSERT_TRUE(task_pause_for_schedule_transition(craft, crafter));

    EXPECT_EQ(craft->state, TASK_STATE::QUEUED);
    EXPECT_EQ(find_craft_order(workshop, order)->state, CRAFT_ORDER_STATE::INPROGRESS);
    // A pause writes no order or workshop change.
    EXPECT_TRUE(workshop_changes().empty());
}

}  // namespace
}  // namespace tamrik
