// Contract writes against the real PostgreSQL: a superseding proposal and its
// acceptance in one frame, a contract row the database keeps refusing, the
// retry list, and the start-up load.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "game/changes/committed_changes.h"
#include "game/economy/player_contracts.h"
#include "game/player.h"
#include "server/adapters/persistence/player_contract_persistence.h"
#include "tests/server/database/flush_test_support.h"
#include "tests/server/database_proxy.h"
#include "tests/support/log_capture.h"

namespace tamrik::test {
namespace {

const player_id A{11};
const player_id B{12};
const player_id C{13};
const player_id D{14};

PlayerContractTerm make_term(CONTRACT_TERM_KIND kind, s64 a, std::string_view text) {
    PlayerContractTerm term;
    term.kind = kind;
    term.value_a = a;
    player_contract_set_term_text(&term, text);
    return term;
}

class PlayerContractPersistence : public PersistenceDbTest {
protected:
    void SetUp() override {
        PersistenceDbTest::SetUp();
        clear_runtime();
        for (player_id id : {A, B, C, D}) {
            const std::string n = std::to_string(id.value);
            raw->exec("INSERT INTO subscriptions(id, stripe_subscription_id, stripe_checkout_id, status) VALUES (" +
                      n + ", '', '', 'active')");
            raw->exec("INSERT INTO users(id, username, password, firstname, lastname, email, subscription_id) VALUES (" +
                      n + ", 'user" + n + "', '', '', '', '', " + n + ")");
            Player player;
            player.id = id;
            store_player(player);
        }
    }
    void TearDown() override {
        clear_runtime();
        PersistenceDbTest::TearDown();
    }
    static void clear_runtime() {
        deinit_authoritative_players();
        reset_player_contract_authoritative_runtime();
        reset_player_contract_persistence_retries();
        reset_authoritative_host();
    }

    // What the world-change consumer does with the frame's journal: every
    // contract change still in the table is written, in journal order.
    static void consume_contract_changes() {
        for (const CommittedWorldChange& change : global_committed_changes()->changes) {
            if (change.kind != CommittedWorldObjectKind::PLAYER_CONTRACT) continue;
            PlayerContract* contract = get_player_contract(player_contract_id{change.id});
            if (contract != nullptr) (void)player_contract_persist(contract);
        }
        clear_committed_change_journal(global_committed_changes());
    }
    // The rest of a frame: the retries, then the frame flush.
    void publish() {
        flush_player_contract_persistence_retries();
        db_flush_frame(db);
    }
    void frames_until(const std::function<bool()>& done, s32 max_frames = 800) {
        for (s32 frame = 0; frame < max_frames && !done(); ++frame) {
            publish();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }
    // A frame's database work: the pump (which also makes a lost connection
    // again), the retries and the flush, until done or the time is up.
    bool pumped_frames_until(const std::function<bool()>& done,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            db_async_pump(db);
            publish();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    void settle() {
        frames_until([&] { return !db_async_pipeline_busy(db) && player_contract_persistence_retries().empty(); });
        run_until_idle();
    }

    static player_contract_id propose(player_id proposer, player_id liege, player_id vassal,
                                      player_contract_id supersedes = {},
                                      const std::vector<PlayerContractTerm>& terms = {}) {
        const PlayerContract* made = authoritative_propose_player_contract(proposer, liege, vassal, terms, supersedes);
        EXPECT_NE(made, nullptr);
        return made != nullptr ? made->id : player_contract_id{};
    }
    std::string stored_status(player_contract_id id) {
        return value("SELECT coalesce((SELECT status::text FROM player_contracts WHERE id = " +
                     std::to_string(id.value) + "), 'none')");
    }
    static std::string status_number(player_contract_id id) {
        return std::to_string(static_cast<u64>(get_player_contract(id)->status));
    }
};

// The journal lists the new contract (its merged entry) ahead of the old
// contract's UPDATE; written in that order, the second ACTIVE row of one
// vassal would be refused and the whole frame batch rolled back.
TEST_F(PlayerContractPersistence, ASupersedingProposalAcceptedInTheSameFrameCommitsWithTheFrameBatch) {
    start_pipeline();
    const player_contract_id old_contract =
        propose(A, A, B, {}, {make_term(CONTRACT_TERM_KIND::TRIBUTE, 10, "ten gold")});
    ASSERT_TRUE(authoritative_accept_player_contract(B, old_contract));
    consume_contract_changes();
    settle();
    ASSERT_EQ(stored_status(old_contract), "2");

    LogCapture log;
    const std::vector<PlayerContractTerm> terms = {make_term(CONTRACT_TERM_KIND::TRIBUTE, 12, "twelve gold"),
                                                   make_term(CONTRACT_TERM_KIND::DURATION, 30, "thirty days")};
    const player_contract_id renewal = propose(B, A, B, old_contract, terms);
    ASSERT_TRUE(authoritative_accept_player_contract(A, renewal));
    std::vector<u64> order;
    for (const CommittedWorldChange& change : global_committed_changes()->changes) order.push_back(change.id);
    ASSERT_EQ(order, (std::vector<u64>{renewal.value, old_contract.value}));
    consume_contract_changes();
    publish();
    settle();
    EXPECT_EQ(log.count_starting_with("db pipeline batch rolled back"), 0);
    EXPECT_EQ(log.count_starting_with("Player contract persistence failed"), 0);

    const PlayerContract old_in_memory = *get_player_contract(old_contract);
    const PlayerContract renewal_in_memory = *get_player_contract(renewal);
    reset_player_contract_authoritative_runtime();
    ASSERT_TRUE(db_sync_barrier_begin(db, "reload"));
    ASSERT_TRUE(load_player_contracts(db));
    ASSERT_TRUE(db_sync_barrier_end(db, "reload"));
    ASSERT_EQ(player_contract_count(), 2);
    const PlayerContract* old_loaded = get_player_contract(old_contract);
    const PlayerContract* renewal_loaded = get_player_contract(renewal);
    ASSERT_NE(old_loaded, nullptr);
    ASSERT_NE(renewal_loaded, nullptr);
    EXPECT_EQ(old_loaded->status, CONTRACT_STATUS::SUPERSEDED);
    EXPECT_EQ(renewal_loaded->status, CONTRACT_STATUS::ACTIVE);
    EXPECT_EQ(std::memcmp(old_loaded, &old_in_memory, sizeof(PlayerContract)), 0);
    EXPECT_EQ(std::memcmp(renewal_loaded, &renewal_in_memory, sizeof(PlayerContract)), 0);
    EXPECT_EQ(player_contract_id_counter().load(), renewal.value + 1) << "new ids start above the stored ones";
}

// While contract and block writes flow, the database starts refusing one
// contract's row: that write is found and kept apart, every other row lands,
// later changes of that contract wait, and its latest state lands once the
// database accepts it again.
TEST_F(PlayerContractPersistence, AContractRowThatKeepsFailingIsIsolatedAndLandsLater) {
    start_pipeline();
    const player_contract_id a_over_b = propose(A, A, B);
    const player_contract_id c_over_d = propose(C, C, D);
    const player_contract_id bad = propose(A, A, C);
    for (u64 id = 1; id <= 4; ++id) {
        Tree tree;
        tree.id = block_id{id};
        tree.owner_id = player_id{1};
        tree.pos = world_tile{static_cast<s64>(id), 0};
        tree.health = 10;
        block_mark_persist_dirty(world.add_block(tree));
    }
    consume_contract_changes();
    settle();
    ASSERT_EQ(stored_status(bad), "1");

    raw->exec("ALTER TABLE player_contracts ADD CONSTRAINT not_this_one CHECK (id <> " + std::to_string(bad.value) +
              ") NOT VALID");
    LogCapture log;
    ASSERT_TRUE(authoritative_accept_player_contract(C, bad));
    consume_contract_changes();
    const PersistKey bad_key{PersistKind::PLAYER_CONTRACT, bad.value};
    for (s32 frame = 0; frame < 800 && !persistence_is_isolated(bad_key); ++frame) {
        // The other contracts and the trees keep changing.
        for (player_contract_id other : {a_over_b, c_over_d}) player_contract_persist(get_player_contract(other));
        for (u64 id = 1; id <= 4; ++id) {
            world.blocks[id]->health = 20 + frame % 50;
            block_mark_persist_dirty(world.blocks[id].get());
        }
        publish();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    ASSERT_TRUE(persistence_is_isolated(bad_key));
    EXPECT_GE(log.count_starting_with("db pipeline batch rolled back"), 1);
    EXPECT_EQ(log.count_starting_with("db persistence isolated upsert.player_contracts id=" +
                                      std::to_string(bad.value) + ":"),
              1);

    // Everything else reaches the database with its latest state.
    ASSERT_TRUE(authoritative_accept_player_contract(B, a_over_b));
    ASSERT_TRUE(authoritative_reject_player_contract(D, c_over_d));
    for (u64 id = 1; id <= 4; ++id) {
        world.blocks[id]->health = 999;
        block_mark_persist_dirty(world.blocks[id].get());
    }
    // A later change of the held contract waits on the retry list.
    ASSERT_TRUE(authoritative_break_player_contract(A, bad));
    consume_contract_changes();
    EXPECT_EQ(player_contract_persistence_retries(), std::vector<player_contract_id>{bad});
    frames_until([&] {
        return stored_status(a_over_b) == "2" && stored_status(c_over_d) == "3" &&
               value("SELECT count(*) FROM blocks WHERE health = 999") == "4";
    });
    EXPECT_EQ(stored_status(a_over_b), "2");
    EXPECT_EQ(stored_status(c_over_d), "3");
    EXPECT_EQ(value("SELECT count(*) FROM blocks WHERE health = 999"), "4");
    EXPECT_EQ(stored_status(bad), "1");
    EXPECT_TRUE(persistence_is_isolated(bad_key));

    raw->exec("ALTER TABLE player_contracts DROP CONSTRAINT not_this_one");
    frames_until([&] { return stored_status(bad) == status_number(bad); });
    EXPECT_EQ(stored_status(bad), "4");
    settle();
    EXPECT_FALSE(persistence_is_isolated(bad_key));
    EXPECT_FALSE(persistence_failure_mode());
    EXPECT_EQ(persistence_held_count(), 0);
    EXPECT_TRUE(player_contract_persistence_retries().empty());
}

// With the pipeline off a refused write is final at once: it is logged and
// the contract waits on the retry list (once) until a frame writes it.
TEST_F(PlayerContractPersistence, ARefusedWriteIsRetriedAndAContractGoneFromTheTableIsDropped) {
    const player_contract_id id = propose(A, A, B);
    consume_contract_changes();
    ASSERT_EQ(stored_status(id), "1");
    raw->exec("ALTER TABLE player_contracts ADD CONSTRAINT no_active CHECK (status <> 2) NOT VALID");
    ASSERT_TRUE(authoritative_accept_player_contract(B, id));
    LogCapture log;
    EXPECT_FALSE(player_contract_persist(get_player_contract(id)));
    EXPECT_EQ(log.count_starting_with("Player contract persistence failed id=" + std::to_string(id.value) +
                                      ": upsert.player_contracts failed: "),
              1);
    EXPECT_FALSE(player_contract_persist(get_player_contract(id)));
    queue_player_contract_persistence_retry(player_contract_id{999});
    EXPECT_EQ(player_contract_persistence_retries(), (std::vector<player_contract_id>{id, player_contract_id{999}}));

    publish();
    EXPECT_EQ(player_contract_persistence_retries(), std::vector<player_contract_id>{id}) << "999 is not in the table";
    raw->exec("ALTER TABLE player_contracts DROP CONSTRAINT no_active");
    publish();
    EXPECT_TRUE(player_contract_persistence_retries().empty());
    EXPECT_EQ(stored_status(id), "2");

    EXPECT_FALSE(player_contract_persist(nullptr));
}

// The database goes away after a proposal: the acceptance and the break made
// meanwhile cannot be sent, so the contract waits on the retry list, and its
// latest state lands once the connection is made again.
TEST_F(PlayerContractPersistence, AContractChangedWhileTheConnectionIsDownLandsAfterTheReconnect) {
    Database_Proxy proxy(database.url());
    db_disconnect(db);
    ASSERT_TRUE(db_connect(db, proxy.url().c_str()).ok);
    db_reconnect_enable(db, proxy.url().c_str());
    start_pipeline();
    const player_contract_id id = propose(A, A, B);
    consume_contract_changes();
    settle();
    ASSERT_EQ(stored_status(id), "1");

    proxy.refuse(true);
    ASSERT_TRUE(pumped_frames_until([&] { return db_connection_down(db); }));
    ASSERT_TRUE(authoritative_accept_player_contract(B, id));
    consume_contract_changes();
    ASSERT_TRUE(authoritative_break_player_contract(A, id));
    consume_contract_changes();
    EXPECT_EQ(player_contract_persistence_retries(), std::vector<player_contract_id>{id});
    for (s32 frame = 0; frame < 20; ++frame) publish();
    EXPECT_EQ(player_contract_persistence_retries(), std::vector<player_contract_id>{id});

    proxy.refuse(false);
    EXPECT_TRUE(pumped_frames_until([&] { return stored_status(id) == "4"; })) << db.reconnect.last_error;
    EXPECT_TRUE(player_contract_persistence_retries().empty());
}

}  // namespace
}  // namespace tamrik::test
