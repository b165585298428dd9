// Cows and pigs through every transition of their state machine, with the
// thread's generator set to states whose draws are known; publication only
// on a change; no allocation outside a path search; the twins alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

#include "entity_test_support.h"

namespace {
// Allocations made by the calling thread while counting is on.
thread_local bool counting_allocations = false;
// Reset to zero before each counted step and read right after it, so it holds only that step's
// count.
thread_local long counted_allocations = 0;
}  // namespace

// Every global allocation made on this thread while counting_allocations is set adds one to the
// count. A size of 0 is rounded up to 1 so the call still gets its own non-null block. A failed
// malloc throws std::bad_alloc, as a replaced operator new must.
void* operator new(std::size_t size) {
    if (counting_allocations) ++counted_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Both deletes go to std::free because the replaced new takes its memory from std::malloc.
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is replaced as well, so a sized delete frees through the same allocator.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tamrik {
namespace {

// The fixed step is 1/240 s, since the game-delta test gets 0.25 from STEP × 60. So 240 steps make
// one second in the counts below.
constexpr f32 STEP = CHUNK_GROUP_FIXED_STEP_SECONDS;

// The draw r of the value v, as the animals take it.
f32 draw_of(u64 value) { return static_cast<f32>(value & ANIMAL_RANDOM_MASK) / ANIMAL_RANDOM_SCALE; }

// A generator state whose next three draws satisfy the test (r1, r2, r3).
u64 state_with_draws(const std::function<bool(f32, f32, f32)>& wanted) {
    // Each start is copied into s because random_next_u64 advances the state it is given. The
    // unadvanced start is returned, so setting the context to it replays the same three draws.
    for (u64 start = 1; start < 50'000'000; ++start) {
        u64 s = start;
        const f32 r1 = draw_of(random_next_u64(s));
        const f32 r2 = draw_of(random_next_u64(s));
        const f32 r3 = draw_of(random_next_u64(s));
        if (wanted(r1, r2, r3)) return start;
    }
    // The failure is recorded, but a usable state still comes back, so the calling test runs on
    // with draws the predicate did not ask for.
    ADD_FAILURE() << "no generator state gives the draws";
    return 1;
}

// Every test gets chunks (0, 0) and (1, 0) in one chunk group, so walking and path searches can
// cross the chunk border.
class AnimalTest : public EntityTest {
protected:
    void SetUp() override {
        EntityTest::SetUp();
        ChunkGroup* group = make_grouped_chunk(chunk_key{0, 0});
        // Both chunks must land in one group, or the cross-chunk cases would test a different
        // setup.
        ASSERT_EQ(make_grouped_chunk(chunk_key{1, 0}), group);  // a neighbour in the same group
    }

    // The cow is set up as a local record and then attached to its tile's group. The pointer
    // returned is looked up by id, so callers work on the stored entity and not on the local,
    // which dies here.
    Cow* spawn_cow_at(world_tile tile) {
        Cow cow;
        init(&cow, next_entity_id(), player_id{}, tile_to_world_center(tile));
        EXPECT_TRUE(attach_entity_to_group(get_chunk_group(tile), cow).ok);
        return static_cast<Cow*>(get_entity(cow.id));
    }

    // A cow whose think timer runs out in its next step.
    Cow* deciding_cow(world_tile tile) {
        Cow* cow = spawn_cow_at(tile);
        // A timer above zero but below one step runs out in the very next update. A timer of zero
        // would only be started, as the first test shows.
        cow->wander_think_timer = STEP / 2;
        return cow;
    }

    // A change is published when a journal holds a recorded change for the entity's id.
    bool published(const Entity* entity) { return recorded_entity_change(entity->id) != nullptr; }
};

TEST_F(AnimalTest, TheFirstStepOnlyStartsTheTimer) {
    Cow* cow = spawn_cow_at(world_tile{10, 10});
    // The draw is predicted from a copy, so the context's state is left for update to consume.
    u64 s = context().random_state;
    const f32 r = draw_of(random_next_u64(s));
    update(cow, STEP);
    // One draw sets the timer, so a draw r of 0.5 gives base + span × 0.5.
    EXPECT_EQ(cow->wander_think_timer, ANIMAL_THINK_BASE_SECONDS + ANIMAL_THINK_SPAN_SECONDS * r);
    EXPECT_GE(cow->wander_think_timer, 1.0f);
    EXPECT_LE(cow->wander_think_timer, 3.0f);
    EXPECT_EQ(cow->state, COW_STATE::IDLE);
    EXPECT_FALSE(published(cow));
    // Counting down publishes nothing either.
    const f32 timer = cow->wander_think_timer;
    update(cow, STEP);
    // The countdown takes off exactly one step and takes no new draw.
    EXPECT_EQ(cow->wander_think_timer, timer - STEP);
    EXPECT_FALSE(published(cow));
    // Init sets the revision to 1, and neither step raised it, because neither published.
    EXPECT_EQ(cow->revision, 1u);
}

TEST_F(AnimalTest, WanderDecisions) {
    // Offsets in tiles per axis: (r * 20 - 10); a centre stays in its tile
    // for r in [0.475, 0.525).
    auto same_tile = [](f32 r) { return r >= 0.48f && r < 0.52f; };
    // For each case, draws are searched that send the cow's goal where the case wants it. The
    // cow's state, path and publication after the decision step are then checked.
    struct Case {
        const char* what;
        world_tile at;
        std::function<bool(f32, f32, f32)> draws;
        COW_STATE state;
        bool has_path;
    };
    // Case 2 starts at x = 1, and r2 < 0.3 gives an offset below −4 tiles, so the goal's x is
    // negative and falls outside both loaded chunks. Cases 3 and 4 take r2 in (0.62, 0.7), an
    // offset of +2.4 to +4 tiles, so from x = 10 the goal lies in tiles 12 to 14. In each case r3
    // keeps y in the start row.
    const Case cases[] = {
        {"goal is the start tile", {10, 10}, [&](f32, f32 r2, f32 r3) { return same_tile(r2) && same_tile(r3); },
         COW_STATE::IDLE, false},
        {"goal in no loaded chunk", {1, 10}, [&](f32, f32 r2, f32 r3) { return r2 < 0.3f && same_tile(r3); },
         COW_STATE::IDLE, false},
        {"goal reachable", {10, 10}, [&](f32, f32 r2, f32 r3) { return r2 > 0.62f && r2 < 0.7f && same_tile(r3); },
         COW_STATE::WALKING, true},
        {"goal walkable in the next chunk: no path", {30, 10},
         [&](f32, f32 r2, f32 r3) { return r2 > 0.62f && r2 < 0.7f && same_tile(r3); }, COW_STATE::WALKING, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cow* cow = deciding_cow(c.at);
        // The found state goes into the context, and a copy predicts r1 and r2. The third draw
        // only steers the search and is not checked.
        const u64 state = state_with_draws(c.draws);
        context().random_state = state;
        u64 s = state;
        const f32 r1 = draw_of(random_next_u64(s));
        const f32 r2 = draw_of(random_next_u64(s));
        update(cow, STEP);
        // r1, the first draw of the decision, resets the timer just as the first step sets it.
        EXPECT_EQ(cow->wander_think_timer, ANIMAL_THINK_BASE_SECONDS + ANIMAL_THINK_SPAN_SECONDS * r1);
        EXPECT_EQ(cow->state, c.state);
        EXPECT_EQ(!cow->path.empty(), c.has_path);
        // Only the move to WALKING publishes. A cow that stays idle has no replicated change.
        EXPECT_EQ(published(cow), c.state != COW_STATE::IDLE);
        if (c.has_path) {
            // The start tile is taken off; the goal is the first element.
            const world_tile goal = world_to_tile(cow->p + vec2{(r2 * 20.0f - 10.0f) * 32.0f, 0.0f});
            EXPECT_EQ(cow->path.front(), goal);
            // The goal is at the front and the start tile is gone, so the next waypoint is taken
            // from the back.
            EXPECT_NE(cow->path.back(), c.at);
        }
        // The case's cow is retired and the journals are emptied, so the next case's publication
        // check sees only its own cow.
        cow->lifecycle_state = ENTITY_STATE::DESTROYED;
        clear_all_journals();
    }
}

TEST_F(AnimalTest, WalkingSteps) {
    const world_tile home{10, 10};
    const world_tile next{11, 10};
    struct Case {
        const char* what;
        std::function<void(Cow&)> prepare;
        std::function<void(const Cow& before, const Cow& after)> check;
    };
    const Case cases[] = {
        {"a waypoint that stopped being walkable stops the walk",
         [](Cow& c) {
             // Tile (−40, 10) lies in no loaded chunk, so the waypoint is no longer walkable.
             c.path = {world_tile{-40, 10}};
             c.v = vec2{3.0f, 1.0f};
             c.a = vec2{2.0f, 2.0f};
         },
         [](const Cow& before, const Cow& c) {
             EXPECT_EQ(c.state, COW_STATE::IDLE);
             EXPECT_TRUE(c.path.empty());
             EXPECT_EQ(c.v, vec2{});
             EXPECT_EQ(c.a, vec2{});
             EXPECT_EQ(c.target_p, before.p);
         }},
        {"a reached waypoint is dropped and a divided by 40, without moving",
         [&](Cow& c) {
             c.path = {world_tile{12, 10}, next};
             // The cow stands 0.15 past the corner of the back waypoint, which counts as reaching
             // it.
             c.p = tile_to_world(next) + vec2{0.15f, 0.0f};
             c.v = vec2{5.0f, 0.0f};
             c.a = vec2{80.0f, -40.0f};
         },
         [&](const Cow& before, const Cow& c) {
             EXPECT_EQ(c.path, (std::vector<world_tile>{world_tile{12, 10}}));
             // The division by 40 shown by the numbers: (80, −40) / 40 = (2, −1).
             EXPECT_EQ(c.a, (vec2{2.0f, -1.0f}));
             EXPECT_EQ(c.p, before.p);
             EXPECT_EQ(c.v, before.v);
             // The new target is the reached waypoint's corner, not its centre.
             EXPECT_EQ(c.target_p, tile_to_world(next));
         }},
        {"steering towards the waypoint's corner",
         [&](Cow& c) {
             c.path = {next};
             c.v = vec2{1.0f, 0.0f};
         },
         [&](const Cow& before, const Cow& c) {
             // The direction points at the waypoint's corner (tile_to_world) and not at its
             // centre.
             const vec2 dir = tamrik_normalize(tile_to_world(next) - before.p, 0.0f, vec2{});
             // Steering pulls at 1000 toward the waypoint and damps at 15 times the velocity. The
             // velocity is updated before the position, and the position then moves with the new
             // velocity.
             const vec2 a = dir * 1000.0f - before.v * 15.0f;
             const vec2 v = before.v + a * STEP;
             EXPECT_EQ(c.a, a);
             EXPECT_EQ(c.v, v);
             EXPECT_EQ(c.p, before.p + v * STEP);
             EXPECT_EQ(c.state, COW_STATE::WALKING);
         }},
        {"without a path the velocity is multiplied by 100 dt",
         [](Cow& c) {
             // target_p was set equal to p in the loop, and the steering case still walks with
             // that zero distance. So a non-empty path is handled before the arrival check, and
             // this case clears the path to reach the check.
             c.target_p = c.p + vec2{50.0f, 0.0f};
             c.v = vec2{12.0f, -6.0f};
         },
         [](const Cow& before, const Cow& c) {
             // With STEP = 1/240, 100 × STEP ≈ 0.4167, so (12, −6) becomes about (5, −2.5).
             const vec2 v = before.v * (100.0f * STEP);
             EXPECT_EQ(c.v, v);
             EXPECT_EQ(c.p, before.p + v * STEP);
             EXPECT_EQ(c.state, COW_STATE::WALKING);
         }},
        {"within 0.1 of the target the meal starts",
         [](Cow& c) {
             // The distance is √(0.05² + 0.05²) ≈ 0.0707, under the 0.1 threshold.
             c.target_p = c.p + vec2{0.05f, 0.05f};
             c.v = vec2{1.0f, 1.0f};
             c.a = vec2{1.0f, 1.0f};
         },
         [](const Cow& before, const Cow& c) {
             EXPECT_EQ(c.state, COW_STATE::EATING);
             EXPECT_EQ(c.v, vec2{});
             EXPECT_EQ(c.a, vec2{});
             // The target is set to where the cow stands, and it does not move to the old target.
             EXPECT_EQ(c.target_p, before.p);
             EXPECT_EQ(c.p, before.p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cow* cow = spawn_cow_at(home);
        cow->state = COW_STATE::WALKING;
        // The target is set to the cow's own position, so each case sets up only what it tests.
        cow->target_p = cow->p;
        c.prepare(*cow);
        // The state is copied before the step, so the checks compare after with before.
        const Cow before = *cow;
        update(cow, STEP);
        c.check(before, *cow);
        // Every walking outcome publishes, the stopping ones included.
        EXPECT_TRUE(published(cow));
        cow->lifecycle_state = ENTITY_STATE::DESTROYED;
        clear_all_journals();
    }
}

TEST_F(AnimalTest, MealsRunDownAtTheirSpeedAndEndAtZero) {
    Cow* cow = spawn_cow_at(world_tile{10, 10});
    cow->state = COW_STATE::EATING;
    cow->eatingtimer = 2.0f * STEP;
    update(cow, STEP);
    // With the default speed the timer drops by exactly one step.
    EXPECT_EQ(cow->eatingtimer, STEP);
    EXPECT_EQ(cow->state, COW_STATE::EATING);
    EXPECT_TRUE(published(cow));
    update(cow, STEP);
    // When the timer reaches zero it is reloaded with a full meal and the cow goes back to idle.
    EXPECT_EQ(cow->eatingtimer, ANIMAL_MEAL_SECONDS);
    EXPECT_EQ(cow->state, COW_STATE::IDLE);
    // At speed 0 a meal never ends, and nothing changes to publish.
    cow->state = COW_STATE::EATING;
    cow->eatingspeed = 0.0f;
    // The journals are emptied so that any publication in the speed-0 loop would show.
    clear_all_journals();
    for (int i = 0; i < 100; ++i) update(cow, STEP);
    EXPECT_EQ(cow->state, COW_STATE::EATING);
    EXPECT_FALSE(published(cow));
    // A full meal at speed 1 lasts 5 seconds of steps.
    cow->eatingspeed = 1.0f;
    int steps = 0;
    while (cow->state == COW_STATE::EATING) {
        update(cow, STEP);
        ++steps;
    }
    // 5 s × 240 steps = 1200. A margin of two steps covers the f32 rounding that builds up in the
    // countdown.
    EXPECT_NEAR(steps, 5 * 240, 2);
}

TEST_F(AnimalTest, StepsAllocateOnlyInPathSearches) {
    // A whole wander: decisions, walking, meals, many times over; the
    // counting is off only for the steps that search a path.
    Cow* cow = spawn_cow_at(world_tile{12, 12});
    // The first step only starts the think timer, so the loop begins from a running timer.
    update(cow, STEP);
    long outside_searches = 0;
    // 240 × 60 steps make one minute, enough for many decide, walk and eat cycles.
    for (int step = 0; step < 240 * 60; ++step) {
        // This predicts the decision step: the cow is idle and the timer crosses zero in this
        // update, so the step may run a path search.
        const bool may_search =
            cow->state == COW_STATE::IDLE && cow->wander_think_timer >= 0.0f && cow->wander_think_timer - STEP <= 0.0f;
        counted_allocations = 0;
        // Counting is on only around update. Journal clearing and the test's own bookkeeping run
        // with it off.
        counting_allocations = !may_search;
        update(cow, STEP);
        counting_allocations = false;
        if (!may_search) outside_searches += counted_allocations;
        // The journals are emptied each step, outside the counted window, so they do not grow over
        // the minute.
        clear_all_journals();
    }
    EXPECT_EQ(outside_searches, 0);
}

TEST_F(AnimalTest, CowAndPigTwinsTakeIdenticalSteps) {
    Cow* cow = spawn_cow_at(world_tile{12, 12});
    Pig pig_record;
    // The pig starts at the cow's exact position, so the positions can be compared exactly.
    init(&pig_record, next_entity_id(), player_id{}, cow->p);
    ASSERT_TRUE(attach_entity_to_group(get_chunk_group(world_tile{12, 12}), pig_record).ok);
    Pig* pig = static_cast<Pig*>(get_entity(pig_record.id));
    EXPECT_EQ(pig->health, PIG_INIT_HEALTH);
    EXPECT_EQ(cow->health, COW_INIT_HEALTH);
    for (int step = 0; step < 240 * 20; ++step) {
        const u64 state = context().random_state;
        update(cow, STEP);
        // The state is restored so the pig consumes the same draws as the cow.
        context().random_state = state;  // the same draws for the pig
        update(pig, STEP);
        ASSERT_EQ(cow->p, pig->p) << step;
        ASSERT_EQ(static_cast<u8>(cow->state), static_cast<u8>(pig->state)) << step;
        // Equal revisions mean both animals published on the same steps.
        ASSERT_EQ(cow->revision, pig->revision) << step;
    }
    // The comparison covered real movement, not just a cow and pig that never moved.
    EXPECT_NE(cow->p, tile_to_world_center(world_tile{12, 12}));  // it wandered

    Cow lost_cow;
    Pig lost_pig;  // id 0: the journal refuses it
    // Eating steps publish, so each update tries to publish an entity with id 0.
    lost_cow.state = COW_STATE::EATING;
    lost_pig.state = PIG_STATE::EATING;
    EXPECT_NE(assertion_text([&] { update(&lost_cow, STEP); }).find("cow update publication failed entity=0"),
              std::string::npos);
    EXPECT_NE(assertion_text([&] { update(&lost_pig, STEP); }).find("pig update publication failed entity=0"),
              std::string::npos);
}

TEST(AnimalDomainState, ComparesTheAnimalsOwnReplicatedFields) {
    Pig a;
    // Comparing a record with itself reports no change.
    EXPECT_FALSE(pig_domain_state_changed(&a, &a));
    struct Case {
        const char* what;
        void (*change)(Pig&);
        bool changed;
    };
    const Case cases[] = {
        {"path", [](Pig& p) { p.path.push_back(world_tile{1, 1}); }, false},
        {"think timer", [](Pig& p) { p.wander_think_timer = 2.0f; }, false},
        {"target", [](Pig& p) { p.target_p.x = 3.0f; }, true},
        {"state", [](Pig& p) { p.state = PIG_STATE::EATING; }, true},
        {"eating speed", [](Pig& p) { p.eatingspeed = 0.5f; }, true},
        {"eating timer", [](Pig& p) { p.eatingtimer = 1.0f; }, true},
        {"header", [](Pig& p) { p.health = 7; }, true},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy and changes one field, so only that field's effect is
        // seen.
        Pig b = a;
        c.change(b);
        EXPECT_EQ(pig_domain_state_changed(&a, &b), c.changed) << c.what;
    }
    Cow cow;
    // With no previous record, the state counts as changed.
    EXPECT_TRUE(cow_domain_state_changed(nullptr, &cow));
}

}  // namespace
}  // namespace tamrik
