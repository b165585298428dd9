// The cross-group guard: eight threads in their group runs taking ordered
// scopes over random sets of groups and the world, in every order, without
// deadlock and with each scope's writes whole; the own unit given back and
// taken again around a scope that needs a lower group; nested scopes; and
// the checks that stop an unguarded write. Run under TSan as well.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "engine/threading.h"
#include "game/world/group_guard.h"
#include "world_test_support.h"

namespace tamrik {
namespace {

class GroupGuardTest : public WorldTest {
protected:
    void SetUp() override {
        WorldTest::SetUp();
        for (s64 i = 0; i < CHUNK_GROUP_COUNT; ++i) {
            Chunk* chunk = make_chunk(chunk_key{i * 10, 0}, ChunkGenerationState::FINALIZING);
            add_chunk_to_a_group_or_make_a_new_one(chunk);
            chunk->generation_state = ChunkGenerationState::READY;
        }
    }
    ChunkGroup& group(u64 id) { return world_tilemap().groups[id - 1]; }
};

TEST_F(GroupGuardTest, ScopesOverRandomSetsNeverDeadlockAndWriteWhole) {
    // Per group and for the world, two plain counters that a scope raises
    // together; a torn scope would leave them apart.
    struct Pair {
        s64 a = 0;
        s64 b = 0;
    };
    std::array<Pair, CHUNK_GROUP_COUNT + 1> pairs{};
    constexpr int ROUNDS = 20000;
    std::atomic<s64> wrong{0};
    std::vector<Thread> threads;
    for (u64 g = 1; g <= CHUNK_GROUP_COUNT; ++g) {
        threads.push_back(start_thread("guard", [&, g] {
            std::mt19937_64 random(g);
            group_guard_begin_run(group(g));
            for (int round = 0; round < ROUNDS; ++round) {
                OwnGroupUnit unit(group(g));
                pairs[g - 1].a += 1;  // own data under the unit
                pairs[g - 1].b += 1;
                GroupGuardSet set;
                const u64 bits = random();
                for (u64 other = 1; other <= CHUNK_GROUP_COUNT; ++other) {
                    if (bits & (1u << other)) set.add(chunk_group_id{other});
                }
                const bool world = (bits & 1) != 0;
                if (world) set.add_world();
                CrossGroupScope scope(set);
                for (u64 other = 1; other <= CHUNK_GROUP_COUNT; ++other) {
                    if (!(bits & (1u << other))) continue;
                    Pair& p = pairs[other - 1];
                    if (p.a != p.b) wrong.fetch_add(1);
                    p.a += 1;
                    p.b += 1;
                }
                if (world) {
                    Pair& p = pairs[CHUNK_GROUP_COUNT];
                    if (p.a != p.b) wrong.fetch_add(1);
                    p.a += 1;
                    p.b += 1;
                }
                // The own mutex is held again after the scope.
                if ((group_guard_held_mask() & (1u << (g - 1))) == 0) wrong.fetch_add(1);
            }
            group_guard_end_run();
        }));
    }
    for (Thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    for (const Pair& p : pairs) EXPECT_EQ(p.a, p.b);
}

TEST_F(GroupGuardTest, NestingAndTheOrderRule) {
    std::string failure;
    Thread thread = start_thread("guard", [&] {
        context().assertion_handler = [](std::string_view message, const Source_Code_Location&) {
            throw std::runtime_error(std::string(message));
        };
        group_guard_begin_run(group(5));
        {
            OwnGroupUnit unit(group(5));
            EXPECT_EQ(group_guard_held_mask(), 1u << 4);
            {
                GroupGuardSet lower;
                lower.add(chunk_group_id{2});
                CrossGroupScope scope(lower);  // gives 5 back, takes 2 then 5
                EXPECT_EQ(group_guard_held_mask(), (1u << 1) | (1u << 4));
                {
                    CrossGroupScope again(lower);  // nested, held: nothing
                    GroupGuardSet world;
                    world.add_world();
                    CrossGroupScope last(world);  // the world after groups: allowed
                    EXPECT_EQ(group_guard_held_mask(), (1u << 1) | (1u << 4) | GROUP_GUARD_WORLD_BIT);
                }
                EXPECT_EQ(group_guard_held_mask(), (1u << 1) | (1u << 4));
                // A nested scope reaching a group below one it holds, beside the own one.
                GroupGuardSet lowest;
                lowest.add(chunk_group_id{1});
                try {
                    CrossGroupScope wrong(lowest);
                } catch (const std::runtime_error& error) {
                    failure = error.what();
                }
            }
            EXPECT_EQ(group_guard_held_mask(), 1u << 4);
        }
        EXPECT_EQ(group_guard_held_mask(), 0u);
        group_guard_end_run();
    });
    thread.join();
    EXPECT_NE(failure.find("cross-group guard: group mask 1 wanted out of order while holding 18 (group 5)"),
              std::string::npos)
        << failure;
}

TEST_F(GroupGuardTest, UnguardedWritesStopTheProcessInCheckedBuilds) {
    if (!group_guard_checks_enabled()) GTEST_SKIP() << "release build: writes are not checked";
    std::vector<std::string> failures;
    Thread thread = start_thread("guard", [&] {
        context().assertion_handler = [](std::string_view message, const Source_Code_Location&) {
            throw std::runtime_error(std::string(message));
        };
        auto attempt = [&](auto&& write) {
            try {
                write();
                failures.push_back("");
            } catch (const std::runtime_error& error) {
                failures.push_back(error.what());
            }
        };
        group_guard_begin_run(group(3));
        {
            OwnGroupUnit unit(group(3));
            attempt([&] { group_guard_check_write(&group(3), "the item pool"); });  // own: fine
            attempt([&] { group_guard_check_write(&group(6), "the item pool"); });
            attempt([&] { world_guard_check_write("the global journal"); });
            GroupGuardSet set;
            set.add(chunk_group_id{6});
            set.add_world();
            CrossGroupScope scope(set);
            attempt([&] { group_guard_check_write(&group(6), "the item pool"); });
            attempt([&] { world_guard_check_write("the global journal"); });
        }
        group_guard_end_run();
        // Off a group run nothing is checked (the barrier schedule).
        attempt([&] { group_guard_check_write(&group(6), "the item pool"); });
    });
    thread.join();
    ASSERT_EQ(failures.size(), 6u);
    EXPECT_EQ(failures[0], "");
    EXPECT_NE(failures[1].find("cross-group guard: group 3 wrote the item pool of group 6 without its lock"),
              std::string::npos)
        << failures[1];
    EXPECT_NE(failures[2].find("cross-group guard: group 3 wrote the global journal without the world lock"),
              std::string::npos)
        << failures[2];
    EXPECT_EQ(failures[3], "");
    EXPECT_EQ(failures[4], "");
    EXPECT_EQ(failures[5], "");
}

}  // namespace
}  // namespace tamrik
