// The elf worker's step through its scripted work seams: hunger and
// starvation, the start table, ticking, completion and failure, the
// invalid-assignment warning, the tree-less walk; and its tools, cargo,
// nearest elf and names.
#include <gtest/gtest.h>

#include <cmath>

#include "entity_test_support.h"
#include "game/item/tools.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

// One fixed step, 1/240 s, so one step is 0.25 game seconds at rate 1.
constexpr f32 STEP = CHUNK_GROUP_FIXED_STEP_SECONDS;

class ElfTest : public EntityTest {
protected:
    void SetUp() override {
        EntityTest::SetUp();
        // One chunk in every group lets the tests place elves in different groups.
        make_a_chunk_in_every_group();
        player = make_test_player(player_id{1});
        elf = spawn_test_elf(tile_in_group(1, 5, 5), player->id);
        // The journals are emptied so each test starts with no recorded changes from setup.
        clear_all_journals();
    }

    // Assigns the task to the elf as the task system does.
    template <typename T>
    T* assign(T task) {
        // The task is stored first, then handed to task_assign as the task system does. The
        // recorded calls are cleared so tests see only the calls their own updates make.
        T* stored = add_test_task(player, task);
        EXPECT_TRUE(elf_work_call_sites().task_assign(stored, elf));
        elf_work_script().calls.clear();
        return stored;
    }

    u64 revision() const { return elf->revision; }

    Player* player = nullptr;
    Elf* elf = nullptr;
};

TEST(ElfGameDelta, StepLengthTimesSixtyTimesTheRate) {
    struct Case {
        f32 dt;
        f64 rate;
        f32 delta;
    };
    // The delta is dt × 60 × rate. A zero or negative rate or dt gives 0. So 1 s at rate 10 gives
    // 600, and STEP at rate 2 gives 0.5.
    const Case cases[] = {
        {STEP, 1.0, 0.25f}, {STEP, 0.0, 0.0f}, {STEP, -2.0, 0.0f}, {0.0f, 1.0, 0.0f},
        {-STEP, 1.0, 0.0f}, {STEP, 2.0, 0.5f}, {1.0f, 10.0, 600.0f},
    };
    for (const Case& c : cases) {
        world_clock().rate = c.rate;
        EXPECT_EQ(authoritative_game_delta(c.dt), c.delta) << c.dt << " " << c.rate;
    }
    // The default clock is restored so later tests run at the default rate.
    world_clock() = WorldClockSettings{};
}

TEST_F(ElfTest, HungerEmptiesAtTheComputedStepThenStarvationDamagesEveryFortyEightSteps) {
    // The steps, computed in f32 as the update does.
    s64 steps_to_empty = 0;
    // The loop repeats the update's f32 arithmetic: hunger falls by the step's game delta times
    // the hunger rate and is clamped at zero. The count therefore matches the update exactly.
    for (f32 h = ELF_FULL_HUNGER; h > 0.0f;) {
        h = std::max(0.0f, h - authoritative_game_delta(STEP) * ELF_HUNGER_PER_GAME_SECOND);
        ++steps_to_empty;
    }
    EXPECT_EQ(steps_to_empty, 144034);

    for (s64 step = 1; step < steps_to_empty; ++step) {
        // Each step that only lowers hunger reports a change.
        ASSERT_TRUE(update_elf_hunger(elf, STEP));
    }
    EXPECT_GT(elf->hunger, 0.0f);
    ASSERT_TRUE(update_elf_hunger(elf, STEP));
    EXPECT_EQ(elf->hunger, 0.0f);
    // Starvation starts adding in the same step that empties hunger, with that step's 0.25 game
    // seconds.
    EXPECT_EQ(elf->starvation_accum, 0.25f * ELF_STARVATION_DAMAGE_PER_GAME_SECOND);  // accumulation started
    EXPECT_EQ(elf->health, ELF_INIT_HEALTH);
    // The first unit falls in the 49th step counting that one, then every 48.
    for (int step = 2; step <= 48; ++step) {
        // Steps that only add to the accumulator, below one unit, report no change.
        EXPECT_FALSE(update_elf_hunger(elf, STEP));
    }
    EXPECT_TRUE(update_elf_hunger(elf, STEP));
    EXPECT_EQ(elf->health, ELF_INIT_HEALTH - 1);
    // Damage carries on every 48 steps after the first unit, the leftover from each unit staying
    // in the accumulator.
    for (int step = 1; step < 48; ++step) update_elf_hunger(elf, STEP);
    EXPECT_EQ(elf->health, ELF_INIT_HEALTH - 1);
    update_elf_hunger(elf, STEP);
    EXPECT_EQ(elf->health, ELF_INIT_HEALTH - 2);

    // Rate 0 and empty steps change nothing; food resets the accumulator.
    const f32 accum = elf->starvation_accum;
    // At rate 0 or with dt 0 the game delta is 0, so neither hunger nor starvation moves.
    world_clock().rate = 0.0;
    EXPECT_FALSE(update_elf_hunger(elf, STEP));
    world_clock().rate = 1.0;
    EXPECT_FALSE(update_elf_hunger(elf, 0.0f));
    EXPECT_EQ(elf->starvation_accum, accum);
    EXPECT_EQ(elf->health, ELF_INIT_HEALTH - 2);
    // Any hunger above zero clears the accumulator, and this step reports a change.
    elf->hunger = 50.0f;
    EXPECT_TRUE(update_elf_hunger(elf, STEP));
    EXPECT_EQ(elf->starvation_accum, 0.0f);
}

TEST_F(ElfTest, StarvationDeathCancelsTheTaskDropsEverythingAndPublishesOneDestroy) {
    WoodCutTask cut;
    WoodCutTask* task = assign(cut);
    const world_tile tile = world_to_tile(elf->p);
    std::vector<item_id> carried;
    for (int i = 0; i < 2; ++i) {
        const ItemSpawnResult spawned = spawn_log(tile, 3, player->id);
        ASSERT_TRUE(transfer_item_between_owners(spawned.id, item_owner_entity(elf->id), KEEP_ITEM_POSITION));
        carried.push_back(spawned.id);
    }
    // The equipped tool is one of the carried items, so death must drop it and clear the equipped
    // slot.
    elf->equipped_tool_id = carried[1];
    elf->hunger = 0.0f;
    elf->health = 0;  // dies at the first unit
    elf->state = ELF_STATE::WOODCUTTING;
    // With 0.99 already stored, this step's share reaches the first unit, and a health of 0 makes
    // it fatal.
    elf->starvation_accum = 0.99f;
    clear_all_journals();
    test::LogCapture log;

    update(elf, STEP);
    EXPECT_TRUE(has_flag(elf->lifecycle_state, ENTITY_STATE::DESTROYED));
    EXPECT_EQ(log.texts(), std::vector<std::string>{sprint("elf id=% starved to death", elf->id)});
    // The held task is cancelled through the script's starve-cancel seam, with the reason and the
    // elf.
    EXPECT_EQ(elf_work_script().calls,
              std::vector<std::string>{sprint("starve-cancel % elf starved %", task->id, elf->id)});
    EXPECT_TRUE(elf->item_slots.slots.empty());
    EXPECT_EQ(elf->equipped_tool_id.value, 0u);
    // Both carried items are dropped to the chunk group and not left with the dead elf.
    for (const item_id id : carried) EXPECT_EQ(get_item_owner(id)->kind, OWNER_KIND::CHUNK_GROUP);
    const CommittedWorldChange* change = recorded_entity_change(elf->id);
    ASSERT_NE(change, nullptr);
    // The single change recorded for the elf is a DESTROY, not an update.
    EXPECT_EQ(change->operation, CommittedWorldOperation::DESTROY);
    const u64 after_death = elf->revision;
    // Nothing after: a dead elf is neither updated nor published.
    clear_all_journals();
    // A destroyed elf is skipped: nothing is recorded and its revision stays the same.
    update(elf, STEP);
    EXPECT_EQ(recorded_entity_change(elf->id), nullptr);
    EXPECT_EQ(elf->revision, after_death);
    EXPECT_EQ(item_links_fault(), "");
}

TEST_F(ElfTest, EachKindStartsItsTreeStateAndReason) {
    struct Case {
        Type kind;
        const char* builder;  // "" for no tree
        bool takes_flag;
        ELF_STATE state;
        const char* reason;
    };
    // The table gives each task class its tree builder or no tree, whether the tree gets the
    // claimed tool, the elf's working state and the reason used when the task fails. The four haul
    // classes share one state and reason, though the withdraw class has its own builder.
    const Case cases[] = {
        {&type::WalkTask, "", false, ELF_STATE::WALKING, "walk failed"},
        {&type::BuildTask, "make_buildbehaviour", true, ELF_STATE::BUILDING, "build failed"},
        {&type::CraftTask, "make_craftbehaviour", true, ELF_STATE::CRAFTING, "craft failed"},
        {&type::SowTask, "make_sowbehaviour", true, ELF_STATE::SOWING, "sow failed"},
        {&type::GatherTask, "make_gatherbehaviour", true, ELF_STATE::GATHERING, "gather failed"},
        {&type::ReapTask, "make_reapbehaviour", true, ELF_STATE::REAPING, "reap failed"},
        {&type::WoodCutTask, "make_woodcutbehaviour", true, ELF_STATE::WOODCUTTING, "woodcut failed"},
        {&type::MineOreTask, "make_mineorebehaviour", true, ELF_STATE::MINING, "mine failed"},
        {&type::StockpileHaulTask, "make_haulbehaviour", false, ELF_STATE::HAULING, "haul failed"},
        {&type::BuildsiteHaulTask, "make_haulbehaviour", false, ELF_STATE::HAULING, "haul failed"},
        {&type::CraftHaulTask, "make_haulbehaviour", false, ELF_STATE::HAULING, "haul failed"},
        {&type::ExchangeDepositTask, "make_haulbehaviour", false, ELF_STATE::HAULING, "haul failed"},
        {&type::ExchangeWithdrawTask, "make_exchange_withdraw_behaviour", false, ELF_STATE::HAULING, "haul failed"},
        {&type::HuntTask, "make_huntbehaviour", true, ELF_STATE::HUNTING, "hunt failed"},
        {&type::EatTask, "make_eatbehaviour", false, ELF_STATE::EATING, "eat failed"},
        {&type::SleepTask, "make_sleepbehaviour", false, ELF_STATE::SLEEPING, "sleep failed"},
    };
    // Each kind runs with and without a claimed tool. A tool reaches the tree only for kinds whose
    // flag is set.
    for (const bool with_tool : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(sprint("% tool=%", c.kind, with_tool));
            // Any kind's record: the table decides by the class only.
            Task* task = nullptr;
            const TaskStorage& storage = player->task_manager->tasks;
            (void)storage;
            // The generic lambda sets the claimed tool on any record type and assigns it. Item 77
            // only has to be non-zero, since the flag is all that is checked.
            auto make = [&](auto record) {
                record.claimed_tool_id = with_tool ? item_id{77} : item_id{};
                task = assign(record);
            };
            // Exactly one branch matches, so one task of the case's class is assigned.
            if (c.kind == &type::WalkTask) make(WalkTask{});
            if (c.kind == &type::BuildTask) make(BuildTask{});
            if (c.kind == &type::CraftTask) make(CraftTask{});
            if (c.kind == &type::SowTask) make(SowTask{});
            if (c.kind == &type::GatherTask) make(GatherTask{});
            if (c.kind == &type::ReapTask) make(ReapTask{});
            if (c.kind == &type::WoodCutTask) make(WoodCutTask{});
            if (c.kind == &type::MineOreTask) make(MineOreTask{});
            if (c.kind == &type::StockpileHaulTask) make(StockpileHaulTask{});
            if (c.kind == &type::BuildsiteHaulTask) make(BuildsiteHaulTask{});
            if (c.kind == &type::CraftHaulTask) make(CraftHaulTask{});
            if (c.kind == &type::ExchangeDepositTask) make(ExchangeDepositTask{});
            if (c.kind == &type::ExchangeWithdrawTask) make(ExchangeWithdrawTask{});
            if (c.kind == &type::HuntTask) make(HuntTask{});
            if (c.kind == &type::EatTask) make(EatTask{});
            if (c.kind == &type::SleepTask) make(SleepTask{});
            ASSERT_NE(task, nullptr);
            const u64 before = revision();

            update(elf, STEP);  // the start
            EXPECT_EQ(elf->state, c.state);
            EXPECT_EQ(task->state, TASK_STATE::RUNNING);
            // The start step publishes exactly once.
            EXPECT_EQ(revision(), before + 1);  // published
            if (*c.builder == '\0') {
                EXPECT_EQ(elf->behaviour, nullptr);
            } else {
                ASSERT_NE(elf->behaviour, nullptr);
                EXPECT_EQ(scripted_tree(elf->behaviour)->builder, c.builder);
                EXPECT_EQ(scripted_tree(elf->behaviour)->equip_tool, c.takes_flag && with_tool);
            }
            EXPECT_EQ(elf_work_script().calls, std::vector<std::string>{sprint("start % %", task->id, elf->id)});
            elf_work_script().calls.clear();

            // The first tick fails: the task fails with the kind's reason,
            // and the tree is freed. A missing tree is never ticked.
            elf_work_script().ticks = {BehaviourReturnType::FAILURE};
            update(elf, STEP);
            std::vector<std::string> expected;
            // The expected order is tick, then fail with the kind's reason, then destroy of the
            // tree. The walk has no tree, so it shows only the fail.
            if (*c.builder != '\0') expected.push_back(sprint("tick % % FAILURE", elf->id, c.builder));
            expected.push_back(sprint("fail % % %", task->id, elf->id, c.reason));
            if (*c.builder != '\0') expected.push_back(sprint("destroy %", c.builder));
            EXPECT_EQ(elf_work_script().calls, expected);
            EXPECT_EQ(elf->behaviour, nullptr);
            EXPECT_EQ(elf->state, ELF_STATE::IDLE);
            // Every tree built was destroyed.
            EXPECT_EQ(elf_work_script().live_trees, 0);
            elf_work_script().calls.clear();
            elf_work_script().ticks.clear();
        }
    }
}

TEST_F(ElfTest, RunningTreesPublishEveryStepAndSuccessCompletes) {
    BuildTask* task = assign(BuildTask{});
    update(elf, STEP);
    // At rate 0, hunger does not change, so each revision bump comes from the running tick.
    world_clock().rate = 0.0;  // no hunger: only the tick publishes
    for (int step = 0; step < 3; ++step) {
        const u64 before = revision();
        update(elf, STEP);
        EXPECT_EQ(revision(), before + 1);
    }
    elf_work_script().calls.clear();
    elf_work_script().ticks = {BehaviourReturnType::SUCCESS};
    update(elf, STEP);
    // Success ticks, completes the task and destroys the tree, in that order.
    EXPECT_EQ(elf_work_script().calls,
              (std::vector<std::string>{sprint("tick % make_buildbehaviour SUCCESS", elf->id),
                                        sprint("complete % %", task->id, elf->id), "destroy make_buildbehaviour"}));
    // Idle, no task, hunger standing still: nothing to publish.
    const u64 before = revision();
    update(elf, STEP);
    // With no task, rate 0 and an idle elf, the step publishes nothing.
    EXPECT_EQ(revision(), before);
}

TEST_F(ElfTest, AFailedCraftResetsItsCycleOnlyWhileTheWorkshopStands) {
    Workshop* workshop = place_block<Workshop>(tile_in_group(1, 9, 9), player->id);
    for (const bool destroyed : {false, true}) {
        // The same craft failure runs once with the workshop standing and once with it destroyed.
        workshop->state = destroyed ? BLOCK_STATE::DESTROYED : BLOCK_STATE{};
        CraftTask craft;
        craft.location = workshop->pos;
        craft.workshopid = workshop->id;
        craft.craftorderid = craftorder_id{12};
        CraftTask* task = assign(craft);
        update(elf, STEP);
        elf_work_script().calls.clear();
        elf_work_script().ticks = {BehaviourReturnType::FAILURE};
        update(elf, STEP);
        std::vector<std::string> expected{sprint("tick % make_craftbehaviour FAILURE", elf->id)};
        // The craft cycle is reset only while the workshop stands. Its call names the workshop and
        // craft order 12 and comes before the task's fail.
        if (!destroyed) expected.push_back(sprint("fail-craft-cycle % 12", workshop->id));
        expected.push_back(sprint("fail % % craft failed", task->id, elf->id));
        expected.push_back("destroy make_craftbehaviour");
        EXPECT_EQ(elf_work_script().calls, expected) << destroyed;
    }
}

TEST_F(ElfTest, AnInvalidAssignmentIsClearedWithTheWarning) {
    elf->assigned = true;
    // No task 4242 was ever stored, so the assignment points at nothing.
    elf->taskid = task_id{4242};
    // Rate 0 keeps hunger still, so the only publication is the cleared assignment.
    world_clock().rate = 0.0;
    test::LogCapture log;
    const u64 before = revision();
    update(elf, STEP);
    EXPECT_EQ(log.texts(), std::vector<std::string>{sprint(
                               "elf id=% has invalid assigned task id=4242; clearing assignment", elf->id)});
    EXPECT_FALSE(elf->assigned);
    EXPECT_EQ(elf->taskid.value, 0u);
    EXPECT_EQ(elf->state, ELF_STATE::IDLE);
    // Clearing the assignment publishes once, and no script seam is called.
    EXPECT_EQ(revision(), before + 1);
    EXPECT_TRUE(elf_work_script().calls.empty());
}

TEST_F(ElfTest, AHeldTaskInFreeTimeNeitherStartsNorTicks) {
    GatherTask* task = assign(GatherTask{});
    elf->state = ELF_STATE::FREE_TIME;
    world_clock().rate = 0.0;
    const u64 before = revision();
    update(elf, STEP);
    // In free time the held task stays ASSIGNED: it is neither started nor ticked, and nothing is
    // published.
    EXPECT_EQ(task->state, TASK_STATE::ASSIGNED);
    EXPECT_TRUE(elf_work_script().calls.empty());
    EXPECT_EQ(revision(), before);
    // A held task that is gone is a broken invariant.
    task->id = task_id{999999};
    EXPECT_NE(assertion_text([&] { update(elf, STEP); }), "");
}

TEST_F(ElfTest, WoodcutAndMinePickupsAreLogged) {
    WoodCutTask cut;
    cut.treeid = block_id{88};
    cut.location = world_tile{3, 4};
    WoodCutTask* wood = assign(cut);
    test::LogCapture log;
    update(elf, STEP);
    elf_work_script().ticks = {BehaviourReturnType::SUCCESS};
    // The woodcut completes first, so the elf is free to take the mine task.
    update(elf, STEP);
    MineOreTask mine;
    mine.oreid = block_id{99};
    mine.location = world_tile{5, 6};
    MineOreTask* ore = assign(mine);
    update(elf, STEP);
    // Each pick-up logs the task id, its block id and location, and the state it leads to.
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  sprint("elf id=% picked up WoodCutTask id=% (treeid=88, location=(3, 4)) -> WOODCUTTING", elf->id,
                         wood->id),
                  sprint("elf id=% picked up MineOreTask id=% (oreid=99, location=(5, 6)) -> MINING", elf->id,
                         ore->id)}));
}

TEST_F(ElfTest, ToolsAndCargo) {
    register_item_cdos();
    const ToolCapability* axe = item_tool_capability(&type::Axe, TOOL_ACTION::WOODCUTTING, 0);
    ASSERT_NE(axe, nullptr);
    const world_tile tile = world_to_tile(elf->p);
    const ItemSpawnResult tool = spawn_axe(player->id, tile);
    const ItemSpawnResult logs = spawn_log(tile, 4, player->id);
    // An equipped tool is returned only when it exists, is carried by the elf, does the asked
    // action and has at least the asked power. NONE asks for no action and matches any carried
    // tool.
    EXPECT_EQ(equipped_tool(elf, TOOL_ACTION::NONE, 0), nullptr);  // nothing equipped
    elf->equipped_tool_id = tool.id;
    EXPECT_EQ(equipped_tool(elf, TOOL_ACTION::NONE, 0), nullptr);  // lying on the ground, not carried
    ASSERT_TRUE(transfer_item_between_owners(tool.id, item_owner_entity(elf->id), KEEP_ITEM_POSITION));
    EXPECT_FALSE(elf_has_cargo(elf));  // the tool is never cargo
    EXPECT_EQ(equipped_tool(elf, TOOL_ACTION::NONE, 0)->id, tool.id);
    EXPECT_EQ(equipped_tool(elf, TOOL_ACTION::WOODCUTTING, axe->power)->id, tool.id);
    // Asking for more power than the axe has gives no tool.
    EXPECT_EQ(equipped_tool(elf, TOOL_ACTION::WOODCUTTING, axe->power + 1), nullptr);
    EXPECT_EQ(equipped_tool(elf, TOOL_ACTION::MINING, 0), nullptr);
    EXPECT_EQ(equipped_tool_work_rate_multiplier(elf, TOOL_ACTION::WOODCUTTING, 0), axe->work_rate_multiplier);
    // With no matching tool the work rate multiplier is 1.
    EXPECT_EQ(equipped_tool_work_rate_multiplier(elf, TOOL_ACTION::MINING, 0), 1.0f);
    EXPECT_EQ(equipped_tool(nullptr, TOOL_ACTION::NONE, 0), nullptr);

    ASSERT_TRUE(transfer_item_between_owners(logs.id, item_owner_entity(elf->id), KEEP_ITEM_POSITION));
    // Cargo is a carried item other than the equipped tool that is not destroyed.
    EXPECT_TRUE(elf_has_cargo(elf));
    get_item_raw(logs.id)->state = ITEM_STATE::DESTROYED;
    EXPECT_FALSE(elf_has_cargo(elf));
    EXPECT_FALSE(elf_has_cargo(nullptr));
    get_item_raw(tool.id)->state = ITEM_STATE::DESTROYED;
    // A destroyed tool is no longer returned, even while it is still equipped.
    EXPECT_EQ(equipped_tool(elf, TOOL_ACTION::NONE, 0), nullptr);
}

TEST_F(ElfTest, ClosestElfStaysInTheTilesGroupAndTiesGoToStorageOrder) {
    const world_tile target = tile_in_group(2, 10, 10);
    // A tile in no chunk group has no closest elf.
    EXPECT_EQ(get_closest_elf(world_tile{-9000, 5}), nullptr);
    // Only elves in the tile's own chunk group are considered.
    EXPECT_EQ(get_closest_elf(target), nullptr);  // group 2 has no elf; group 1's never counts
    Elf* far = spawn_test_elf(tile_in_group(2, 20, 10), player->id);
    Elf* near_first = spawn_test_elf(tile_in_group(2, 12, 10), player_id{});
    Elf* near_second = spawn_test_elf(tile_in_group(2, 8, 10), player->id);
    // Corner (10, 10) x 32; both near elves stand at their tile centres.
    near_first->p = tile_to_world(target) + vec2{64.0f, 0.0f};
    near_second->p = tile_to_world(target) - vec2{64.0f, 0.0f};
    EXPECT_EQ(get_closest_elf(target), near_first);
    // A destroyed elf is still a candidate.
    near_first->lifecycle_state = ENTITY_STATE::DESTROYED;  // destroyed ones count too
    EXPECT_EQ(get_closest_elf(target), near_first);
    (void)far;
}

TEST_F(ElfTest, NamesComeFromTheThreadsGenerator) {
    EXPECT_EQ(elf_name_at(0), "Aelar");
    // Index 27 gives the same name as index 0, so large indices wrap onto the name list.
    EXPECT_EQ(elf_name_at(27), "Aelar");
    EXPECT_EQ(elf_name_at(26), "Varis");
    u64 state = context().random_state;
    const u64 next = random_next_u64(state);
    EXPECT_EQ(generate_elf_name(), elf_name_at(next));
    // Generating a name uses exactly one draw from the thread's generator, leaving the context
    // state where the copy ends up.
    EXPECT_EQ(context().random_state, state);

    Elf fresh;
    init(&fresh, entity_id{5}, player_id{6}, world_pos{7.0f, 8.0f});
    EXPECT_EQ(fresh.health, ELF_INIT_HEALTH);
    EXPECT_EQ(fresh.hunger, ELF_FULL_HUNGER);
    EXPECT_FALSE(fresh.name.empty());
    EXPECT_EQ(fresh.lifecycle_state, ENTITY_STATE::NONE);
    // Init fills in a name and sets full health and hunger, no lifecycle flags and revision 1.
    EXPECT_EQ(fresh.revision, 1u);
}

TEST_F(ElfTest, DamageClampsAtZero) {
    struct Case {
        s32 health;
        s32 amount;
        s32 after;
        bool dead;
    };
    // Damage is clamped so health never goes below 0, and an amount of zero or less changes
    // nothing. The result says whether health is 0 afterwards, so an elf already at 0 counts as
    // dead.
    const Case cases[] = {{100, 1, 99, false}, {1, 1, 0, true}, {0, 1, 0, true}, {5, 0, 5, false},
                          {5, -3, 5, false},  {3, 10, 0, true}};
    for (const Case& c : cases) {
        elf->health = c.health;
        EXPECT_EQ(apply_entity_damage(elf, c.amount), c.dead) << c.health << " " << c.amount;
        EXPECT_EQ(elf->health, c.after);
    }
    // With no entity there is nothing to damage, so the result is false.
    EXPECT_FALSE(apply_entity_damage(nullptr, 5));
}

}  // namespace
}  // namespace tamrik
