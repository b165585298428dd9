// The economy port's retry lists and the routing of failed writes by their
// labels, without a database.
#include "server/adapters/economy/economy_port.h"

#include <gtest/gtest.h>

#include "server/adapters/persistence/persistence_flush.h"

namespace tamrik::test {
namespace {

class EconomyPortRouting : public ::testing::Test {
protected:
    void SetUp() override {
        install_economy_persistence_port();
        reset_economy_persistence_retries_for_testing();
    }
    void TearDown() override {
        reset_economy_persistence_retries_for_testing();
        persistence_flush_hooks().queue_economy_retry = nullptr;
        persistence_flush_hooks().write_held_economy = nullptr;
    }
    static void fail(std::string_view op, std::string_view table, u64 id) {
        DbState db;
        PendingResult entry;
        entry.op = op;
        entry.table = table;
        entry.object_id = id;
        persistence_route_failed_write(db, entry);
    }
};

TEST_F(EconomyPortRouting, FailedWritesReachTheirListOnceByTableLabel) {
    struct Case {
        const char* op;
        const char* table;
        u64 id;
    };
    const Case failures[] = {
        {"upsert", "economic_production_events", 7},
        {"upsert", "economic_production_lines", 7},   // the same event once
        {"upsert", "economic_production_lines", 8},
        {"upsert", "daily_item_prices", 4},
        {"upsert", "daily_economy", 4},
        {"upsert", "daily_player_wealth", 4},
        {"upsert", "daily_player_wealth_items", 4},   // one day, however many tables fail
        {"upsert", "daily_economy", 3},
        {"upsert", "economy_state", 9},               // ignored
        {"upsert", "economy_base_prices", 9},         // ignored
        {"upsert", "economic_nothing", 9},            // ignored
        {"delete", "daily_economy", 12},              // not a write of the economy
        {"upsert", "daily_economy", 0},               // no day 0
    };
    for (const Case& c : failures) fail(c.op, c.table, c.id);
    EXPECT_EQ(economy_event_persistence_retries(), (std::vector<economic_event_id>{economic_event_id{7}, economic_event_id{8}}));
    EXPECT_EQ(economy_day_persistence_retries(), (std::vector<s64>{4, 3}));

    queue_economy_event_persistence_retry(economic_event_id{7});
    queue_economy_event_persistence_retry(economic_event_id{0});
    queue_economy_day_persistence_retry(-2);
    queue_economy_day_persistence_retry(3);
    EXPECT_EQ(economy_event_persistence_retries().size(), 2u);
    EXPECT_EQ(economy_day_persistence_retries().size(), 2u);

    // The flush's isolation knows the economy's writes as its own kinds.
    PersistKind kind{};
    ASSERT_TRUE(persistence_key_of("upsert", "economic_production_lines", &kind));
    EXPECT_EQ(kind, PersistKind::ECONOMY_EVENT);
    ASSERT_TRUE(persistence_key_of("upsert", "daily_player_wealth_items", &kind));
    EXPECT_EQ(kind, PersistKind::ECONOMY_DAY);
    EXPECT_FALSE(persistence_key_of("upsert", "economy_state", &kind));

    // Without a connection nothing is sent and nothing leaves.
    flush_economy_persistence_retries();
    EXPECT_EQ(economy_day_persistence_retries().size(), 2u);
}

}  // namespace
}  // namespace tamrik::test
