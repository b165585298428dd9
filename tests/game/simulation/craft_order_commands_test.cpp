// Craft orders on a real world map with the default recipes: each broken
// precondition of the add and the cancel, the order limit of a workshop, the
// scheduler's one tree per workshop and frame, the cancel's swap removal and
// its workshop reset, and the undo of an unpublished tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../task/task_test_support.h"
#include "game/simulation/authoritative_commands.h"
#include "game/simulation/craft_order_commands.h"
#include "game/workshop/recipes.h"
#include "game/workshop/workshops.h"

namespace tamrik {
namespace {

using Error = AuthoritativeCommandError;

// OWNER is the only player who gets the fixture workshop, and SetUp makes a working player for it;
// WITHOUT_MANAGER is stored bare; NOBODY is never stored, so commands from it find no player.
const player_id OWNER{7};
const player_id WITHOUT_MANAGER{8};
const player_id NOBODY{9};
const player_id RIVAL{10};
// Lies in chunk {0, 0}, the grouped chunk that SetUp makes ready.
const world_tile WORKSHOP_TILE{8, 8};
// An x of CHUNK_SIDE_TILES + 2 falls in chunk {1, 0}, which SetUp leaves in GENERATING_TILES, so
// commands aimed here answer CHUNK_NOT_READY.
const world_tile GENERATING_TILE{CHUNK_SIDE_TILES + 2, 2};
// Falls in chunk {5, 5}, which is never made, so commands aimed here answer MISSING_CHUNK.
const world_tile UNLOADED_TILE{5 * CHUNK_SIDE_TILES + 1, 5 * CHUNK_SIDE_TILES + 1};
// The order type goes into the command as a raw byte, which lets the cases below also send 0 and
// 3, values the enum does not name here.
constexpr u8 MANY = static_cast<u8>(CRAFT_ORDER_TYPE::MANY);
constexpr u8 INFINITE = static_cast<u8>(CRAFT_ORDER_TYPE::INFINITE);

// Runs each command through the full executor against a loaded chunk, the default recipes, and one
// finished WOODWORK workshop owned by OWNER.
class CraftOrderCommands : public TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        // Recipes are cleared before loading and again in TearDown, so each test sees only the
        // default set and nothing carries over to other tests.
        clear_recipes();
        for (const RecipeDefinition& d : make_default_recipe_file().recipes) add_recipe_definition(d);
        group = make_grouped_chunk(chunk_key{0, 0});
        make_chunk(chunk_key{1, 0}, ChunkGenerationState::GENERATING_TILES);
        owner = make_working_player(OWNER);
        make_working_player(RIVAL);
        // Stored with a timetable but not through make_working_player, so the executor finds this
        // player yet has no task manager to use, which gives MISSING_TASK_MANAGER.
        Player bare;
        bare.id = WITHOUT_MANAGER;
        initialize_player_timetable(&bare);
        store_player(bare);
        workshop = built_workshop(WORKSHOP_TILE, OWNER);
    }
    void TearDown() override {
        clear_recipes();
        TaskTest::TearDown();
    }

    // Spawning leaves a construction site; clearing BUILDING and setting IDLE makes the workshop
    // count as finished, and the construction-site case below sets BUILDING again.
    static Workshop* built_workshop(world_tile tile, player_id owner_id) {
        const BlockSpawnResult placed = spawn_workshop(owner_id, tile, WORKSHOP_TYPE::WOODWORK);
        EXPECT_TRUE(placed.ok);
        Workshop* built = get_workshop_from_chunk(tile, placed.id);
        built->state &= ~BLOCK_STATE::BUILDING;
        built->workshopstate = WORKSHOP_STATE::IDLE;
        return built;
    }

    static AuthoritativeGameCommandResult run(player_id actor, const AuthoritativeGameCommand& command) {
        return execute_authoritative_game_command(AuthoritativeGameCommandEntry{actor, command});
    }
    // Aims at the fixture workshop by both its tile and its id, since a lookup needs both to
    // match.
    AuthoritativeGameCommandResult add(u8 order_type, Type item, s32 amount, player_id actor = OWNER) {
        return run(actor, make_craft_order_command(workshop->pos, workshop->id, order_type, item, amount));
    }
    AuthoritativeGameCommandResult cancel(craftorder_id order, player_id actor = OWNER) {
        return run(actor, make_remove_craft_order_command(workshop->pos, workshop->id, order));
    }
    // Ids in array order, so tests can check where a cancel's swap removal put each order.
    std::vector<u64> order_ids() const {
        std::vector<u64> ids;
        for (const CraftOrder& order : workshop->orders) ids.push_back(order.id.value);
        return ids;
    }
    // A refused command must leave both the chunk group's journal and the global journal
    // untouched.
    bool journals_empty() const {
        return group->committed_changes.changes.empty() && global_committed_changes()->changes.empty();
    }

    ChunkGroup* group = nullptr;
    Player* owner = nullptr;
    Workshop* workshop = nullptr;
};

TEST_F(CraftOrderCommands, EachBrokenAddPreconditionGivesItsErrorAndChangesNothing) {
    // A second owner's workshop for the ownership check, and a construction site of OWNER's for
    // the finished-workshop check.
    Workshop* rivals = built_workshop(world_tile{12, 12}, RIVAL);
    Workshop* site = built_workshop(world_tile{14, 14}, OWNER);
    site->state |= BLOCK_STATE::BUILDING;
    const auto at = [](world_tile tile, block_id id, u8 type, Type item, s32 amount) {
        return make_craft_order_command(tile, id, type, item, amount);
    };
    const block_id id = workshop->id;
    struct Case {
        const char* name;
        player_id actor;
        AuthoritativeGameCommand command;
        Error error;
    };
    // Each case breaks one precondition while the rest hold, and expects its own error; the
    // workshop's own tile and id are kept wherever they are not the broken part.
    const Case cases[] = {
        {"actor 0", player_id{}, at(WORKSHOP_TILE, id, MANY, &type::Axe, 1), Error::INVALID_ACTOR},
        {"no player", NOBODY, at(WORKSHOP_TILE, id, MANY, &type::Axe, 1), Error::MISSING_PLAYER},
        {"no manager", WITHOUT_MANAGER, at(WORKSHOP_TILE, id, MANY, &type::Axe, 1), Error::MISSING_TASK_MANAGER},
        {"unloaded", OWNER, at(UNLOADED_TILE, id, MANY, &type::Axe, 1), Error::MISSING_CHUNK},
        {"generating", OWNER, at(GENERATING_TILE, id, MANY, &type::Axe, 1), Error::CHUNK_NOT_READY},
        {"tile one off", OWNER, at(world_tile{9, 8}, id, MANY, &type::Axe, 1), Error::BLOCK_LOOKUP_FAILED},
        {"no such id", OWNER, at(WORKSHOP_TILE, block_id{id.value + 100}, MANY, &type::Axe, 1),
         Error::BLOCK_LOOKUP_FAILED},
        {"not owned", OWNER, at(rivals->pos, rivals->id, MANY, &type::Axe, 1), Error::WORKSHOP_NOT_OWNED},
        {"construction site", OWNER, at(site->pos, site->id, MANY, &type::Axe, 1), Error::INVALID_CRAFT_ORDER},
        {"no recipe", OWNER, at(WORKSHOP_TILE, id, MANY, &type::Gold, 1), Error::INVALID_CRAFT_ORDER},
        {"other workshop type", OWNER, at(WORKSHOP_TILE, id, MANY, &type::Bread, 1), Error::INVALID_CRAFT_ORDER},
        {"many 0", OWNER, at(WORKSHOP_TILE, id, MANY, &type::Axe, 0), Error::INVALID_CRAFT_ORDER},
        {"many -3", OWNER, at(WORKSHOP_TILE, id, MANY, &type::Axe, -3), Error::INVALID_CRAFT_ORDER},
        {"type NONE", OWNER, at(WORKSHOP_TILE, id, 0, &type::Axe, 1), Error::INVALID_CRAFT_ORDER},
        {"type 3", OWNER, at(WORKSHOP_TILE, id, 3, &type::Axe, 1), Error::INVALID_CRAFT_ORDER},
    };
    // Building the two extra workshops may have written to the journals; clearing them leaves only
    // what the commands below record.
    clear_all_journals();
    for (const Case& c : cases) {
        const AuthoritativeGameCommandResult result = run(c.actor, c.command);
        EXPECT_EQ(result.error, c.error) << c.name;
        // Every refusal answers object_id 0, not the workshop's id.
        EXPECT_EQ(result.object_id, 0u) << c.name;
        EXPECT_TRUE(workshop->orders.empty() && rivals->orders.empty() && site->orders.empty()) << c.name;
        EXPECT_TRUE(journals_empty()) << c.name;
    }
}

// Checks that two adds on one workshop get ids one apart in the order array and that an INFINITE
// order stores no amount.
TEST_F(CraftOrderCommands, OrdersGetConsecutiveIdsAndAnInfiniteOneKeepsNoAmount) {
    const AuthoritativeGameCommandResult first = add(MANY, &type::Axe, 1);
    // The 5 sent with an INFINITE order is dropped: the stored amount below is 0.
    const AuthoritativeGameCommandResult second = add(INFINITE, &type::ItemBed, 5);
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_EQ(second.object_id, first.object_id + 1);
    EXPECT_EQ(order_ids(), (std::vector<u64>{first.object_id, second.object_id}));
    EXPECT_EQ(workshop->orders[0].amount, 1);
    EXPECT_EQ(workshop->orders[1].amount, 0);
    EXPECT_EQ(workshop->orders[1].state, CRAFT_ORDER_STATE::NONE);
    // A fresh order starts at revision 1 in state NONE.
    EXPECT_EQ(workshop->orders[1].revision, 1u);
    // The creation is journalled in the chunk group, keyed by the order's id and its workshop's
    // id.
    const CommittedWorldChange* created = find_committed_world_change(
        &group->committed_changes, CommittedWorldObjectKind::CRAFT_ORDER, first.object_id, workshop->id.value);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->operation, CommittedWorldOperation::CREATE);
    // No task until the scheduler runs.
    EXPECT_TRUE(owner->task_manager->taskqueue.empty());
}

TEST_F(CraftOrderCommands, AWorkshopHoldsAtMostTheCountedArrayLimit) {
    // Starting at 1 pushes WORKSHOP_MAX_CRAFT_ORDERS - 1 orders directly, so the one add below
    // fills the last slot; with a limit of 4, say, 3 are pushed, the add makes 4, and the next add
    // is refused.
    for (s64 i = 1; i < WORKSHOP_MAX_CRAFT_ORDERS; ++i) {
        workshop->orders.push_back(new_authoritative_craft_order(CRAFT_ORDER_TYPE::MANY, &type::Axe, 1));
    }
    EXPECT_TRUE(add(MANY, &type::Axe, 1).ok);
    ASSERT_EQ(static_cast<s64>(workshop->orders.size()), WORKSHOP_MAX_CRAFT_ORDERS);
    // Cleared so the refused add can be shown to record nothing.
    clear_all_journals();
    EXPECT_EQ(add(MANY, &type::Axe, 1).error, Error::INVALID_CRAFT_ORDER);
    EXPECT_EQ(static_cast<s64>(workshop->orders.size()), WORKSHOP_MAX_CRAFT_ORDERS);
    EXPECT_TRUE(journals_empty());
}

TEST_F(CraftOrderCommands, SchedulerGivesOneWaitingOrderATreePerFrame) {
    // Pushed past the executor with amount 0, a MANY order with nothing left to make, placed at
    // index 0 so the scheduler meets it first.
    workshop->orders.push_back(new_authoritative_craft_order(CRAFT_ORDER_TYPE::MANY, &type::Axe, 0));
    const u64 first = add(MANY, &type::Axe, 2).object_id;
    const u64 second = add(INFINITE, &type::ItemBed, 0).object_id;
    clear_all_journals();

    // Two orders wait, but one call gives a tree to only one of them; it skips index 0 and serves
    // the first order that still has work.
    EXPECT_EQ(schedule_authoritative_workshop_crafts(), 1);
    EXPECT_EQ(find_craft_order(workshop, craftorder_id{first})->state, CRAFT_ORDER_STATE::INPROGRESS);
    EXPECT_EQ(find_craft_order(workshop, craftorder_id{second})->state, CRAFT_ORDER_STATE::NONE);
    // The tree is a CraftTask at the workshop's tile with one haul child, which brings Log for the
    // default Axe recipe.
    CraftTask* tree = find_active_craft_task_for_order(owner, workshop->id, craftorder_id{first});
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->location, workshop->pos);
    EXPECT_EQ(tree->item_type, &type::Axe);
    ASSERT_EQ(tree->children.size(), 1u);
    const Task* haul = get_task(tree->children[0]);
    ASSERT_EQ(haul->task_type, &type::CraftHaulTask);
    EXPECT_EQ(static_cast<const CraftHaulTask*>(haul)->item_type, &type::Log);
    // A new task tree is journalled globally, keyed by its root id and 0.
    EXPECT_NE(find_committed_world_change(global_committed_changes(), CommittedWorldObjectKind::TASK_TREE,
                                          tree->id.value, 0),
              nullptr);

    // The next frame serves the INFINITE bed order; a third finds both waiting orders INPROGRESS
    // and the empty MANY order still skipped, so it gives 0.
    EXPECT_EQ(schedule_authoritative_workshop_crafts(), 1);
    EXPECT_EQ(find_craft_order(workshop, craftorder_id{second})->state, CRAFT_ORDER_STATE::INPROGRESS);
    EXPECT_EQ(schedule_authoritative_workshop_crafts(), 0);
    EXPECT_EQ(owner->task_manager->taskqueue.size(), 2u);
    // The MANY order with nothing left was passed over every time.
    EXPECT_EQ(workshop->orders[0].state, CRAFT_ORDER_STATE::NONE);
}

TEST_F(CraftOrderCommands, EachBrokenCancelPreconditionGivesItsErrorAndChangesNothing) {
    // The only order on the workshop; since no later id has been handed out, order + 1 names no
    // order.
    const u64 order = add(MANY, &type::Axe, 1).object_id;
    Workshop* rivals = built_workshop(world_tile{12, 12}, RIVAL);
    struct Case {
        const char* name;
        player_id actor;
        AuthoritativeGameCommand command;
        Error error;
    };
    const auto at = [](world_tile tile, block_id id, u64 o) {
        return make_remove_craft_order_command(tile, id, craftorder_id{o});
    };
    const Case cases[] = {
        {"actor 0", player_id{}, at(WORKSHOP_TILE, workshop->id, order), Error::INVALID_ACTOR},
        {"no player", NOBODY, at(WORKSHOP_TILE, workshop->id, order), Error::MISSING_PLAYER},
        {"no manager", WITHOUT_MANAGER, at(WORKSHOP_TILE, workshop->id, order), Error::MISSING_TASK_MANAGER},
        {"unloaded", OWNER, at(UNLOADED_TILE, workshop->id, order), Error::MISSING_CHUNK},
        {"generating", OWNER, at(GENERATING_TILE, workshop->id, order), Error::CHUNK_NOT_READY},
        {"tile one off", OWNER, at(world_tile{8, 9}, workshop->id, order), Error::BLOCK_LOOKUP_FAILED},
        {"not owned", OWNER, at(rivals->pos, rivals->id, order), Error::WORKSHOP_NOT_OWNED},
        {"no such order", OWNER, at(WORKSHOP_TILE, workshop->id, order + 1), Error::CRAFT_ORDER_NOT_FOUND},
    };
    // Cleared after the add and the rival's workshop, so the loop checks only what the refused
    // cancels record.
    clear_all_journals();
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.actor, c.command).error, c.error) << c.name;
        // Each refusal leaves the single order in place.
        EXPECT_EQ(order_ids(), (std::vector<u64>{order})) << c.name;
        EXPECT_TRUE(journals_empty()) << c.name;
    }
}

// Checks that a cancel fills the freed slot with the array's last order rather than shifting the
// rest.
TEST_F(CraftOrderCommands, CancelMovesTheLastOrderIntoTheCancelledOnesPlace) {
    const u64 a = add(MANY, &type::Axe, 1).object_id;
    const u64 b = add(MANY, &type::Axe, 2).object_id;
    const u64 c = add(MANY, &type::Axe, 3).object_id;
    // Cleared so the lookup below finds only the cancel's own change.
    clear_all_journals();
    const AuthoritativeGameCommandResult result = cancel(craftorder_id{a});
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.object_id, a);
    // Orders were {a, b, c}; removing a at index 0 moves c into its slot, giving {c, b}.
    EXPECT_EQ(order_ids(), (std::vector<u64>{c, b}));
    // A cancel is journalled as a DESTROY of the order in the chunk group.
    const CommittedWorldChange* destroyed = find_committed_world_change(
        &group->committed_changes, CommittedWorldObjectKind::CRAFT_ORDER, a, workshop->id.value);
    ASSERT_NE(destroyed, nullptr);
    EXPECT_EQ(destroyed->operation, CommittedWorldOperation::DESTROY);
}

TEST_F(CraftOrderCommands, CancelResetsTheWorkshopUnlessAnotherOrdersCycleIsRunning) {
    const craftorder_id first{add(MANY, &type::Axe, 1).object_id};
    const craftorder_id second{add(MANY, &type::ItemBed, 1).object_id};
    const craftorder_id third{add(MANY, &type::Axe, 1).object_id};
    // One tree per call, so three calls give each of the three orders its tree.
    ASSERT_EQ(schedule_authoritative_workshop_crafts(), 1);
    ASSERT_EQ(schedule_authoritative_workshop_crafts(), 1);
    ASSERT_EQ(schedule_authoritative_workshop_crafts(), 1);

    // The second order's cycle is under way at the workshop.
    CraftTask* crafting = find_active_craft_task_for_order(owner, workshop->id, second);
    // Sets up by hand a cycle under way for the second order: an elf on the next tile crafting
    // that order's task, and the workshop crafting the bed recipe at half progress.
    Elf* elf = make_task_elf(world_tile{9, 8}, OWNER);
    crafting->state = TASK_STATE::RUNNING;
    crafting->assigned_elf_id = elf->id;
    elf->state = ELF_STATE::CRAFTING;
    elf->assigned = true;
    elf->taskid = crafting->id;
    workshop->workshopstate = WORKSHOP_STATE::CRAFTING;
    workshop->active_recipe = *find_recipe_for_output(&type::ItemBed);
    workshop->has_active_recipe = true;
    workshop->craft_progress = 0.5f;

    // The first order's tree is removed, but the workshop's cycle belongs to the second order, so
    // its state, recipe and progress stay as they were.
    ASSERT_TRUE(cancel(first).ok);
    EXPECT_EQ(find_active_craft_task_for_order(owner, workshop->id, first), nullptr);
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::CRAFTING);
    EXPECT_TRUE(workshop->has_active_recipe);
    EXPECT_EQ(workshop->craft_progress, 0.5f);
    EXPECT_EQ(crafting->state, TASK_STATE::RUNNING);

    // Cancelling the crafting order itself ends its cycle.
    ASSERT_TRUE(cancel(second).ok);
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_FALSE(workshop->has_active_recipe);
    EXPECT_EQ(workshop->craft_progress, 0.0f);
    // {first, second, third} became {third, second} after the first cancel and {third} after this
    // one.
    EXPECT_EQ(order_ids(), (std::vector<u64>{third.value}));
}

TEST_F(CraftOrderCommands, RollbackRemovesTheTreeAndKeepsTheOtherRootsInOrder) {
    // Adds a root CraftTask at the tile to the owner's queue and returns it.
    const auto root_at = [this](world_tile tile) {
        return task_add_root(owner->task_manager, make_task<CraftTask>(owner, tile));
    };
    const task_id before = root_at(world_tile{1, 1})->id;
    CraftTask* root = root_at(world_tile{2, 2});
    const task_id after = root_at(world_tile{3, 3})->id;
    // Two haul children, so removing the tree should drop three tasks in all.
    for (int i = 0; i < 2; ++i) {
        const CraftHaulTask haul = make_task<CraftHaulTask>(owner, root->location, root->id);
        ASSERT_NE(task_add_child(owner->task_manager, root->id, haul), nullptr);
    }
    const s64 stored = owner->task_manager->tasks.count;
    EXPECT_TRUE(rollback_authoritative_craft_task_tree(owner->task_manager, root));
    EXPECT_EQ(owner->task_manager->tasks.count, stored - 3);
    // The root is taken out of the queue while the roots before and after it keep their order.
    EXPECT_EQ(owner->task_manager->taskqueue, (std::vector<task_id>{before, after}));
    // A null tree is refused with false.
    EXPECT_FALSE(rollback_authoritative_craft_task_tree(owner->task_manager, nullptr));
}

}  // namespace
}  // namespace tamrik
