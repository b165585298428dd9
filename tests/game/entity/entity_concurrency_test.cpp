// Entities on the real group threads: an elf starving to death after the
// step counts the constants give, nothing at rate 0, and a soak of eight
// groups whose elves and animals cross borders while a scripted behaviour
// makes every kind of cross-group write, checked after every frame. Run
// under TSan as well.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "entity_test_support.h"
#include "game/block/block_steps.h"
#include "game/changes/production_events.h"
#include "game/item/item_search.h"
#include "engine/timing.h"
#include "game/world/group_guard.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

// Every frame length below is a whole number of these fixed group steps, scaled up by 1.0000001 so
// rounding in the group's step accounting cannot leave the last step unrun.
constexpr f32 STEP = CHUNK_GROUP_FIXED_STEP_SECONDS;
// Seconds of the soak in the test run; TAMRIK_ENTITY_SOAK_SECONDS sets a
// longer one by hand.
constexpr f64 ENTITY_SOAK_SECONDS = 20.0;

// Fixture for tests that run elves on the real group threads. SetUp drops the change consumer,
// gives every group a chunk and then initialises the tilemap. TearDown shuts the group threads
// down before the base fixture's own teardown.
class GroupThreadEntityTest : public EntityTest {
protected:
    // Captures console output so a test can look for the starvation message or for an assertion
    // failure printed by another thread.
    test::LogCapture console{test::LogCaptureScope::CONSOLE};

    void SetUp() override {
        EntityTest::SetUp();
        committed_world_change_consumer() = nullptr;  // keep no copies
        make_a_chunk_in_every_group();
        init_tilemap(world_tilemap());
    }

    void TearDown() override {
        shutdown_chunk_groups();
        EntityTest::TearDown();
    }

    // A frame of n steps (the frame time a little over n steps; the
    // leftover never reaches another step). Returns the steps group g ran.
    static s64 run_frame(s64 steps, u64 frame, u64 g) {
        // Entities that crossed a border move to their new group before any group steps, so group
        // g's step count covers the entity where it now lies.
        migrate_group_crossers();
        // For 240 steps this asks for 240.000024 steps of time, which still runs exactly 240.
        run_chunk_groups(static_cast<f64>(STEP) * static_cast<f64>(steps) * 1.0000001, frame);
        // The frame's step count is read before the commit, which then drains what the frame
        // recorded.
        const s64 ran = group_slot(g).perf_step_count;
        (void)commit_authoritative_world_changes();
        return ran;
    }
};

// Derives the steps to an empty belly and to death from the constants, then runs group 3 to
// exactly those counts and checks the elf on each side of them.
TEST_F(GroupThreadEntityTest, AFullElfStarvesToDeathAfterTheComputedSteps) {
    // The step counts from the constants, in f32 as the update computes.
    const f32 delta = authoritative_game_delta(STEP);
    s64 to_empty = 0;
    // Counts the steps while hunger is still above zero, including the step that clamps it to
    // zero. If full hunger were 3 steps' worth, h goes 3, 2, 1, 0 and to_empty is 3.
    for (f32 h = ELF_FULL_HUNGER; h > 0.0f; h = std::max(0.0f, h - delta * ELF_HUNGER_PER_GAME_SECOND)) ++to_empty;
    // Damage starts in the emptying step, so to_death counts onward from to_empty.
    s64 to_death = to_empty;
    {
        f32 accum = delta * ELF_STARVATION_DAMAGE_PER_GAME_SECOND;  // the emptying step starts it
        s32 health = ELF_INIT_HEALTH;
        while (true) {
            // Damage lands only in whole units and the fraction stays in accum. An accum of 1.3
            // takes 1 health and leaves 0.3.
            if (accum >= ELF_STARVATION_DAMAGE_UNIT) {
                const s32 whole = static_cast<s32>(accum);
                accum -= static_cast<f32>(whole);
                health = std::max(health - whole, 0);
                // The loop breaks before counting another step, so to_death is the number of the
                // step in which health reaches zero.
                if (health < 1) break;
            }
            ++to_death;
            // Each further step adds one step's worth of damage to the carried fraction.
            accum += delta * ELF_STARVATION_DAMAGE_PER_GAME_SECOND;
        }
    }

    // The elf carries an equipped axe and 5 logs and has a build task, so its death has items to
    // drop and a task to cancel.
    Player* player = make_test_player(player_id{1});
    Elf* elf = spawn_test_elf(tile_in_group(3, 6, 6), player->id);
    const entity_id id = elf->id;
    const ItemSpawnResult tool = spawn_axe(player->id, tile_in_group(3, 6, 6));
    const ItemSpawnResult cargo = spawn_log(tile_in_group(3, 6, 6), 5, player->id);
    ASSERT_TRUE(transfer_item_between_owners(tool.id, item_owner_entity(id), KEEP_ITEM_POSITION));
    ASSERT_TRUE(transfer_item_between_owners(cargo.id, item_owner_entity(id), KEEP_ITEM_POSITION));
    elf->equipped_tool_id = tool.id;
    BuildTask* task = add_test_task(player, BuildTask{});
    ASSERT_TRUE(elf_work_call_sites().task_assign(task, elf));
    // Clears the assignment calls so the later checks see only what the steps themselves logged.
    elf_work_script().calls.clear();

    s64 steps = 0;
    u64 frame = 0;
    // Advances group 3 in frames of at most 240 steps until target steps have run. Frames never
    // ask for more than what is left, so the final ASSERT_EQ fails if any frame ran a different
    // count than it asked for.
    auto run_until = [&](s64 target) {
        while (steps < target) {
            const s64 n = std::min<s64>(240, target - steps);
            steps += run_frame(n, frame++, 3);
            // Clearing each frame keeps the script log to one frame's calls.
            elf_work_script().calls.clear();
        }
        ASSERT_EQ(steps, target);
    };
    // Brackets the emptying step: one step short, hunger is still positive; at to_empty it is
    // exactly 0 and health is untouched.
    run_until(to_empty - 1);
    EXPECT_GT(elf->hunger, 0.0f);
    run_until(to_empty);
    EXPECT_EQ(elf->hunger, 0.0f);
    EXPECT_EQ(elf->health, ELF_INIT_HEALTH);
    // to_empty + 48 steps are 49 steps of accumulated damage, counting the emptying step.
    run_until(to_empty + 48);
    EXPECT_EQ(elf->health, ELF_INIT_HEALTH - 1);  // the first unit in the 49th step
    // One step before death the elf must sit at 1 health and still be alive.
    run_until(to_death - 1);
    EXPECT_EQ(elf->health, 1);
    EXPECT_FALSE(has_flag(elf->lifecycle_state, ENTITY_STATE::DESTROYED));
    // The running task's tree published the elf every step; now the last one.
    clear_all_journals();
    // The last step is run by hand instead of through run_frame, because run_frame commits and the
    // DESTROY must still be in the journal when it is looked up below.
    migrate_group_crossers();
    run_chunk_groups(static_cast<f64>(STEP) * 1.0000001, frame++);
    // Exactly one step, so the death happens in step to_death and no earlier or later.
    ASSERT_EQ(group_slot(3).perf_step_count, 1);
    EXPECT_TRUE(has_flag(elf->lifecycle_state, ENTITY_STATE::DESTROYED));
    const CommittedWorldChange* change = recorded_entity_change(id);
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->operation, CommittedWorldOperation::DESTROY);
    const std::vector<std::string>& calls = elf_work_script().calls;
    // The cancel, then the dead elf's tree is freed.
    ASSERT_GE(calls.size(), 2u);
    // The second-to-last call is the task cancel for the starved elf, and the last one is freeing
    // its build tree.
    EXPECT_EQ(calls[calls.size() - 2], sprint("starve-cancel % elf starved %", task->id, id));
    EXPECT_EQ(calls.back(), "destroy make_buildbehaviour");
    EXPECT_EQ(elf->behaviour, nullptr);
    // On death the elf's slots empty, its tool is unequipped and both stacks pass to the chunk
    // group's ownership.
    EXPECT_TRUE(elf->item_slots.slots.empty());
    EXPECT_EQ(elf->equipped_tool_id.value, 0u);
    EXPECT_EQ(get_item_owner(tool.id)->kind, OWNER_KIND::CHUNK_GROUP);
    EXPECT_EQ(get_item_owner(cargo.id)->kind, OWNER_KIND::CHUNK_GROUP);
    // An empty string means the item link check found no fault.
    EXPECT_EQ(item_links_fault(), "");
    EXPECT_TRUE(console.contains(sprint("elf id=% starved to death", id)));
    (void)commit_authoritative_world_changes();
    // Nothing after the DESTROY.
    const u64 revision = elf->revision;
    for (int i = 0; i < 5; ++i) run_frame(240, frame++, 3);
    EXPECT_EQ(elf->revision, revision);
    EXPECT_EQ(recorded_entity_change(id), nullptr);
}

// With the world clock's rate at 0, twenty frames of 240 steps on group 4 must leave an already
// starving elf at 1 health untouched: no hunger change, no damage accumulated and no revision
// bump.
TEST_F(GroupThreadEntityTest, RateZeroChangesNothing) {
    world_clock().rate = 0.0;
    Player* player = make_test_player(player_id{1});
    Elf* elf = spawn_test_elf(tile_in_group(4, 6, 6), player->id);
    elf->hunger = 0.0f;
    elf->health = 1;
    for (u64 frame = 0; frame < 20; ++frame) run_frame(240, frame, 4);
    EXPECT_EQ(elf->hunger, 0.0f);
    EXPECT_EQ(elf->health, 1);
    EXPECT_EQ(elf->starvation_accum, 0.0f);
    EXPECT_EQ(elf->revision, 1u);
}

// ---- the soak ----

// Groups along one row: chunk (2i, 0) opens group i + 1, the chunk between
// two joins the right one, so group borders lie every chunk or two.
constexpr s64 SOAK_CHUNKS = 2 * CHUNK_GROUP_COUNT - 1;
constexpr s64 SOAK_ELVES = 300;
constexpr s64 SOAK_COWS = 100;
constexpr s64 SOAK_PIGS = 100;
// One row of chunks, so x ranges over the whole row and y stays within a single chunk's side.
constexpr s64 SOAK_ROW_TILES = SOAK_CHUNKS * CHUNK_SIDE_TILES;
// Per step an elf moves this speed times the step's dt, enough that elves cross group borders
// often.
constexpr f32 SOAK_ELF_SPEED = 400.0f;  // world units per second

// What the scripted trees did, per kind of write (group threads add, the
// main thread reads between frames).
struct SoakCounters {
    // Atomic because several group threads may count the same kind of write in the same frame.
    std::atomic<s64> drops{0};
    std::atomic<s64> pickups{0};
    std::atomic<s64> far_moves{0};
    std::atomic<s64> block_records{0};
    std::atomic<s64> events{0};
    std::atomic<s64> bed_claims{0};
    std::atomic<s64> global_records{0};
    std::atomic<s64> materials{0};
    // Raised under the world lock only: a lost update shows as a difference.
    s64 shared_plain = 0;
    // Raised next to shared_plain; after each frame the two must be equal.
    std::atomic<s64> shared_atomic{0};
};

// A single function-local instance shared by all threads. SetUp resets only the two shared
// counters, so the per-kind counts carry over from any earlier soak in the same process.
SoakCounters& soak() {
    static SoakCounters counters;
    return counters;
}

// One bush, one bed (with a sleep task per elf) and one wall in need of logs
// in every chunk.
struct SoakBlocks {
    std::vector<block_id> bushes;
    std::vector<block_id> beds;
    std::vector<block_id> walls;
};
// Filled by the test body before the first frame; during frames the trees only index into it.
SoakBlocks& soak_blocks() {
    static SoakBlocks blocks;
    return blocks;
}

// Each thread has its own generator, so drawing numbers needs no lock, but every thread starts
// from seed 0.
thread_local std::mt19937_64 soak_random{0};

// A tile anywhere along the row, in any group.
world_tile random_row_tile() {
    return world_tile{static_cast<s64>(soak_random() % SOAK_ROW_TILES),
                      static_cast<s64>(soak_random() % CHUNK_SIDE_TILES)};
}

// The scripted tree of a soak elf: walks back and forth along the row and,
// now and then, reaches into other groups.
BehaviourReturnType soak_tick(Elf* elf, BehaviourNode* node, f32 dt) {
    // The tree's equip_tool flag holds the walking direction: true walks toward larger x.
    const f32 direction = scripted_tree(node)->equip_tool ? 1.0f : -1.0f;
    elf->p.x += direction * SOAK_ELF_SPEED * dt;
    const f32 max_x = static_cast<f32>(SOAK_ROW_TILES * TILE_WORLD_UNITS) - 1.0f;
    // At either end of the row the elf is clamped one unit inside and turns around.
    if (elf->p.x <= 1.0f || elf->p.x >= max_x) {
        elf->p.x = std::clamp(elf->p.x, 1.0f, max_x);
        scripted_tree(node)->equip_tool = !scripted_tree(node)->equip_tool;
    }
    const world_tile here = world_to_tile(elf->p);
    // Draws from 64 cases: cases 0 to 8 each make one kind of write, each with a 1 in 64 chance
    // per tick, and the rest do nothing.
    switch (soak_random() % 64) {
        case 0:
            // Drops the last carried stack onto the elf's current tile.
            if (!elf->item_slots.slots.empty() &&
                drop_entity_item_to_world(elf->item_slots.slots.back().stack_id, here)) {
                soak().drops.fetch_add(1);
            }
            break;
        case 1:
            // Picks up only while carrying fewer than 3 stacks. The searched Log stack can lie in
            // another group.
            if (elf->item_slots.slots.size() < 3) {
                if (const std::optional<item_id> found = find_best_stack(&type::Log, random_row_tile(), 1)) {
                    if (transfer_item_between_owners(*found, item_owner_entity(elf->id), KEEP_ITEM_POSITION)) {
                        // Carried now, in this group's pool: the claim is
                        // dropped so the stack keeps circulating.
                        ItemStack* stack = get_item(*found);
                        stack->state = stack->state & ~ITEM_STATE::RESERVED;
                        soak().pickups.fetch_add(1);
                    }
                }
            }
            break;
        // Sends the first carried stack to the group owning a random tile; a tile with no group
        // leaves the stack carried.
        case 2:
            if (!elf->item_slots.slots.empty()) {
                const world_tile far = random_row_tile();
                const ChunkGroup* there = get_chunk_group(far);
                if (there && transfer_item_between_owners(elf->item_slots.slots.front().stack_id,
                                                          item_owner_chunk_group(there->id), far)) {
                    soak().far_moves.fetch_add(1);
                }
            }
            break;
        case 3: {
            // Any chunk's bush, so often one in another group.
            const block_id id = soak_blocks().bushes[soak_random() % soak_blocks().bushes.size()];
            Block* bush = get_block_raw(id);
            // A write to a block of another group: its group's lock first.
            GroupGuardSet set;
            set.add_tile(bush->pos);
            CrossGroupScope scope(set);
            if (record_block_committed_change(bush, CommittedWorldOperation::UPDATE)) soak().block_records.fetch_add(1);
            break;
        }
        case 4: {
            // A one-log harvest event, recorded in the group at a random location; a nonzero id
            // counts as recorded.
            EconomicProductionEvent event;
            event.producer_id = elf->owner_id;
            event.kind = ECONOMIC_PRODUCTION_KIND::HARVEST;
            event.location = random_row_tile();
            economy_add_production_line(&event, &type::Log, 1, ECONOMIC_FLOW_DIRECTION::OUTPUT);
            if (record_economic_production_event(get_chunk_group(event.location), event).value != 0) {
                soak().events.fetch_add(1);
            }
            break;
        }
        case 5: {
            // A random bed from any chunk.
            const block_id bed = soak_blocks().beds[soak_random() % soak_blocks().beds.size()];
            // The elf's own sleep task record (never its current task: the
            // claim is stale for everybody, so each call takes it). Task
            // records are the world's: pointed at the bed under its lock,
            // which is given back before the claim names its groups.
            SleepTask* sleep = nullptr;
            {
                GroupGuardSet world;
                world.add_world();
                CrossGroupScope scope(world);
                // The sleep task id is elf id plus SOAK_ELVES * 10, the same id the test body
                // gives each elf's sleep task.
                sleep = static_cast<SleepTask*>(find_task_by_id(&get_player(elf->owner_id)->task_manager->tasks,
                                                                task_id{elf->id.value + SOAK_ELVES * 10}));
                if (sleep) sleep->bedid = bed;
            }
            if (sleep) {
                if (sleep_task_ensure_bed_claim(sleep, elf)) soak().bed_claims.fetch_add(1);
                // The claim is released at once, so the bed is free for the next elf that draws
                // it.
                release_bed_sleep_claim(bed, elf->id);
            }
            break;
        }
        case 6:
            // Records an update for the task tree whose id is the elf's id value.
            if (record_task_tree_committed_change(task_id{elf->id.value}, CommittedWorldOperation::UPDATE, 1)) {
                soak().global_records.fetch_add(1);
            }
            break;
        case 7: {
            // Both increments run under the world lock. Two threads racing on the plain counter
            // would lose an update and make it fall behind the atomic one.
            GroupGuardSet world;
            world.add_world();
            CrossGroupScope scope(world);
            soak().shared_plain += 1;
            soak().shared_atomic.fetch_add(1);
            break;
        }
        case 8: {
            const block_id id = soak_blocks().walls[soak_random() % soak_blocks().walls.size()];
            Block* wall = get_block_raw(id);
            (void)consume_block_material(wall, &type::Log, 1);
            GroupGuardSet set;
            set.add_tile(wall->pos);
            CrossGroupScope scope(set);
            wall->needed_materials[0].amount += 1;  // put it back: the wall never runs out
            soak().materials.fetch_add(1);
            break;
        }
        default: break;
    }
    // Always RUNNING, so the tree never finishes and every tick calls it again.
    return BehaviourReturnType::RUNNING;
}

// Fixture for the soak. It lays out the row of grouped chunks and makes every elf's tree tick
// through soak_tick.
class EntitySoakTest : public EntityTest {
protected:
    test::LogCapture console{test::LogCaptureScope::CONSOLE};

    void SetUp() override {
        EntityTest::SetUp();
        committed_world_change_consumer() = nullptr;
        // The block lists are static, so they are emptied before each test.
        soak_blocks() = SoakBlocks{};
        soak().shared_plain = 0;
        soak().shared_atomic.store(0);
        // Even chunks come first and each opens a group: chunk 0 opens group 1 and chunk 2 opens
        // group 2. The odd chunks are made after them, so chunk 1 joins an existing group.
        for (s64 i = 0; i < CHUNK_GROUP_COUNT; ++i) make_grouped_chunk(chunk_key{2 * i, 0});
        for (s64 i = 0; i + 1 < CHUNK_GROUP_COUNT; ++i) make_grouped_chunk(chunk_key{2 * i + 1, 0});
        ASSERT_EQ(active_chunk_group_count(), CHUNK_GROUP_COUNT);
        // The call sites are copied, given soak_tick and assigned back whole.
        ElfWorkCallSites sites = elf_work_call_sites();
        sites.update_node = &soak_tick;
        elf_work_call_sites() = sites;
        register_item_cdos();
        init_tilemap(world_tilemap());
    }

    void TearDown() override {
        shutdown_chunk_groups();
        EntityTest::TearDown();
    }
};

// Every pooled stack's count, per item type and owner.
std::map<std::pair<u64, u64>, s64> item_totals() {
    std::map<std::pair<u64, u64>, s64> totals;
    for (ChunkGroup* group : world_tilemap().active_groups) {
        for (const ItemStack& stack : group->item_pool.stacks) {
            totals[{static_cast<u64>(item_type_of(stack.item_type)), stack.owner_id.value}] += stack.count;
        }
    }
    return totals;
}

// Returns the first problem found, or an empty string. It checks that the groups store as many
// entities as were made, that each id still resolves, and that each carried stack lies in the pool
// of the group the entity index names.
std::string entity_fault(const std::vector<entity_id>& ids) {
    s64 stored = 0;
    for (ChunkGroup* group : world_tilemap().active_groups) stored += group->entities.count;
    if (stored != static_cast<s64>(ids.size())) return sprint("% entities stored, % made", stored, ids.size());
    for (const entity_id id : ids) {
        const Entity* entity = get_entity(id);
        if (entity == nullptr) return sprint("entity % lost", id);
        for (const ItemSlot& slot : entity->item_slots.slots) {
            const std::optional<ItemLocator> locator = get_item_locator(slot.stack_id);
            if (!locator || locator->pool_id != world_tilemap().entity_index.at(id)) {
                return sprint("stack % of entity % lies in another pool", slot.stack_id, id);
            }
        }
    }
    return "";
}

f64 soak_seconds() {
    // atof gives 0.0 for text it cannot read, and then the loop runs no frame.
    if (const char* text = std::getenv("TAMRIK_ENTITY_SOAK_SECONDS")) return std::atof(text);
    return ENTITY_SOAK_SECONDS;
}

// Populates every chunk, runs frames for the soak's seconds, and after each frame checks the item
// links, entity placement, item totals and world-locked counter.
TEST_F(EntitySoakTest, EightGroupsCrossingBordersKeepEveryLink) {
    // The main thread's generator is seeded, so placement repeats between runs; the threads'
    // interleaving does not.
    std::mt19937_64 random(7);
    Player* player = make_test_player(player_id{1});
    std::vector<entity_id> ids;
    auto random_tile = [&] {
        return world_tile{static_cast<s64>(random() % SOAK_ROW_TILES), static_cast<s64>(random() % CHUNK_SIDE_TILES)};
    };
    // Each chunk gets a bush, a bed and a wall at x offsets 3, 6 and 9 in tile row 30.
    for (s64 c = 0; c < SOAK_CHUNKS; ++c) {
        const world_tile base{c * CHUNK_SIDE_TILES, 0};
        Bush* bush = place_block<Bush>(world_tile{base.x + 3, 30});
        soak_blocks().bushes.push_back(bush->id);
        Bed* bed = place_block<Bed>(world_tile{base.x + 6, 30}, player->id);
        bed->state = BLOCK_STATE{};
        soak_blocks().beds.push_back(bed->id);
        Wall* wall = place_block<Wall>(world_tile{base.x + 9, 30}, player->id);
        // The wall needs 5 logs, the material that soak_tick consumes and restores.
        wall->needed_materials[0].material = &type::Log;
        wall->needed_materials[0].amount = 5;
        soak_blocks().walls.push_back(wall->id);
    }
    for (s64 i = 0; i < SOAK_ELVES; ++i) {
        const world_tile tile = random_tile();
        Elf* elf = spawn_test_elf(tile, player->id);
        ids.push_back(elf->id);
        // Even elves carry one log stack owned by player 1; odd elves also carry a 2-log stack
        // owned by player 2.
        for (s64 k = 0; k < 1 + i % 2; ++k) {
            const ItemSpawnResult log = spawn_log(tile, 1 + k, player_id{1 + static_cast<u64>(k)});
            ASSERT_TRUE(transfer_item_between_owners(log.id, item_owner_entity(elf->id), KEEP_ITEM_POSITION));
        }
        BuildTask build;
        build.claimed_tool_id = item_id{i % 2 == 0 ? 1u : 0u};  // the tree's first direction
        ASSERT_TRUE(elf_work_call_sites().task_assign(add_test_task(player, build), elf));
        SleepTask sleep;
        sleep.target_elf_id = elf->id;
        // The same id that soak_tick's sleep task lookup computes.
        sleep.id = task_id{elf->id.value + SOAK_ELVES * 10};
        sleep.state = TASK_STATE::QUEUED;
        task_storage_add(&player->task_manager->tasks, sleep);
    }
    for (s64 i = 0; i < SOAK_COWS + SOAK_PIGS; ++i) {
        const world_pos p = tile_to_world_center(random_tile());
        // The first SOAK_COWS spawns are cows and the rest are pigs, so every animal's id follows
        // the elves' ids.
        const EntitySpawnResult made = i < SOAK_COWS ? attach_entity_to_group(get_chunk_group(p), [&] {
            Cow cow;
            init(&cow, next_entity_id(), player_id{}, p);
            return cow;
        }())
                                                     : attach_entity_to_group(get_chunk_group(p), [&] {
                                                           Pig pig;
                                                           init(&pig, next_entity_id(), player_id{}, p);
                                                           return pig;
                                                       }());
        ASSERT_TRUE(made.ok);
        ids.push_back(made.id);
    }
    for (s64 i = 0; i < 200; ++i) {
        // 200 loose stacks of 1 to 4 logs, their owners cycling through players 1 to 3.
        ASSERT_TRUE(spawn_log(random_tile(), 1 + i % 4, player_id{1 + static_cast<u64>(i % 3)}).ok);
    }
    elf_work_script().calls.reserve(SOAK_ELVES * 4);
    // Baseline taken before any frame; every frame must keep it exactly.
    const std::map<std::pair<u64, u64>, s64> totals = item_totals();
    ASSERT_EQ(item_links_fault(), "");

    const f64 seconds = soak_seconds();
    // A wall-clock deadline, so the frame count depends on the machine.
    const f64 end = seconds_since_init() + seconds;
    u64 frame = 0;
    s64 migrations_seen = 0;
    while (seconds_since_init() < end) {
        // Between frames the main thread nudges a few animals over a border.
        for (int k = 0; k < 4; ++k) {
            // Offsetting by SOAK_ELVES picks among the animals only.
            Entity* animal = get_entity(ids[SOAK_ELVES + random() % (SOAK_COWS + SOAK_PIGS)]);
            if (animal) animal->p = tile_to_world_center(random_tile());
        }
        std::map<u64, chunk_group_id> before;
        // The first 8 elves are watched: their group before migration is compared with their group
        // after it.
        for (s64 i = 0; i < 8; ++i) before[ids[i].value] = world_tilemap().entity_index.at(ids[i]);
        migrate_group_crossers();
        for (const auto& [id, group] : before) migrations_seen += world_tilemap().entity_index.at(entity_id{id}) != group;
        // Four steps per frame.
        run_chunk_groups(static_cast<f64>(STEP) * 4 * 1.0000001, frame++);
        (void)commit_authoritative_world_changes();
        // Economic events are cleared every frame so their storage does not grow over the soak.
        for (ChunkGroup* group : world_tilemap().active_groups) clear_economic_event_storage(&group->economic_events);
        elf_work_script().calls.clear();
        // The frame number shown is the number of frames run so far.
        ASSERT_EQ(item_links_fault(), "") << "frame " << frame;
        ASSERT_EQ(entity_fault(ids), "") << "frame " << frame;
        ASSERT_EQ(item_totals(), totals) << "frame " << frame;
        // A difference here means a world-locked increment was lost.
        ASSERT_EQ(soak().shared_plain, soak().shared_atomic.load()) << "frame " << frame;
    }
    const SoakCounters& c = soak();
    std::printf("entity soak: %.0f s, %llu frames, migrations of 8 watched elves %lld, drops %lld, pickups %lld, "
                "far moves %lld, block records %lld, events %lld, bed claims %lld, global records %lld, "
                "materials %lld, world-locked writes %lld\n",
                seconds, static_cast<unsigned long long>(frame), static_cast<long long>(migrations_seen),
                static_cast<long long>(c.drops.load()), static_cast<long long>(c.pickups.load()),
                static_cast<long long>(c.far_moves.load()), static_cast<long long>(c.block_records.load()),
                static_cast<long long>(c.events.load()), static_cast<long long>(c.bed_claims.load()),
                static_cast<long long>(c.global_records.load()), static_cast<long long>(c.materials.load()),
                static_cast<long long>(c.shared_plain));
    // Each kind of cross-group write, and at least one border crossing, must have happened at
    // least once.
    EXPECT_GT(migrations_seen, 0);
    EXPECT_GT(c.drops.load(), 0);
    EXPECT_GT(c.pickups.load(), 0);
    EXPECT_GT(c.far_moves.load(), 0);
    EXPECT_GT(c.block_records.load(), 0);
    EXPECT_GT(c.events.load(), 0);
    EXPECT_GT(c.bed_claims.load(), 0);
    EXPECT_GT(c.global_records.load(), 0);
    EXPECT_GT(c.materials.load(), 0);
    // No thread may have printed an assertion failure to the console.
    EXPECT_FALSE(console.contains("Assertion failed"));
}

}  // namespace
}  // namespace tamrik
