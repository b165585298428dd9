// Home claims against the real PostgreSQL: the first claims of an empty
// world, a repeated claim, inserts the database refuses, a claim inside the
// pipeline's synchronous barrier, and the start-up load.

#include <gtest/gtest.h>

#include "game/world/chunk.h"
#include "game/world/home_claims.h"
#include "server/adapters/chunk_claim_port.h"
#include "server/database/chunk_claim_records.h"
#include "server/database/migrations.h"
#include "server/database/pipeline.h"
#include "server/runtime.h"
#include "tests/support/test_database.h"

namespace tamrik {
namespace {

// Users 101 to 103 are created because a claim needs a users row, as the refusal test shows for id
// 999. The port is installed so allocations write through server_db, and the in-memory claims and
// chunk map start empty.
class ChunkClaimRecordsTest : public test::DatabaseTest {
protected:
    void SetUp() override {
        test::DatabaseTest::SetUp();
        ASSERT_TRUE(db_connect(server_db, url().c_str()).ok);
        ASSERT_TRUE(run_migrations(server_db).ok);
        exec("DELETE FROM chunk_claims");
        for (u64 id : {101, 102, 103}) add_user(id);
        reset_home_chunk_claims();
        reset_tilemap_chunks();
        install_chunk_claim_port();
    }
    // Clearing the acceptor with nullptr undoes what install_chunk_claim_port set, before the
    // claim state is reset.
    void TearDown() override {
        db_disconnect(server_db);
        set_home_chunk_claim_acceptor(nullptr);
        reset_home_chunk_claims();
        reset_tilemap_chunks();
    }

    void exec(const std::string& sql) {
        PgResult result(PQexec(server_db.conn, sql.c_str()));
        ASSERT_EQ(PQresultStatus(result.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(result.get());
    }
    // The subscription row with the same id is inserted first, and the user row names it in
    // subscription_id. ON CONFLICT DO NOTHING makes a repeated id harmless.
    void add_user(u64 id) {
        const std::string n = std::to_string(id);
        exec("INSERT INTO subscriptions(id, stripe_subscription_id, stripe_checkout_id, status) VALUES (" + n +
             ", '', '', 'active') ON CONFLICT DO NOTHING");
        exec("INSERT INTO users(id, username, password, firstname, lastname, email, subscription_id) VALUES (" + n +
             ", 'user" + n + "', '', '', '', '', " + n + ") ON CONFLICT DO NOTHING");
    }
    // Rows are read back through the production reader. A failed read is reported and yields an
    // empty list, so the size checks that follow fail too.
    std::vector<ChunkClaim> stored() {
        const DbRead<std::vector<ChunkClaim>> read = db_read_chunk_claims(server_db);
        EXPECT_TRUE(read.ok()) << read.error();
        return read.ok() ? read.value() : std::vector<ChunkClaim>{};
    }
};

void expect_claim(const ChunkClaim& claim, chunk_key key, u64 owner, s64 index) {
    EXPECT_EQ(claim.key, key);
    EXPECT_EQ(claim.owner_id, player_id{owner});
    EXPECT_EQ(claim.spiral_index, index);
}

// Spiral index 0 lands on chunk 20,0 and index 1 on -20,18. Asking again for player 101 returns
// the existing claim without storing a second row, so two rows remain.
TEST_F(ChunkClaimRecordsTest, FirstClaimsOfAnEmptyWorldAreStoredOnce) {
    const HomeClaimAllocation first = allocate_home_chunk_claim(player_id{101});
    ASSERT_TRUE(first.ok);
    expect_claim(first.claim, {20, 0}, 101, 0);
    const HomeClaimAllocation second = allocate_home_chunk_claim(player_id{102});
    ASSERT_TRUE(second.ok);
    expect_claim(second.claim, {-20, 18}, 102, 1);

    const HomeClaimAllocation again = allocate_home_chunk_claim(player_id{101});
    ASSERT_TRUE(again.ok);
    expect_claim(again.claim, {20, 0}, 101, 0);

    const std::vector<ChunkClaim> rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    expect_claim(rows[0], {20, 0}, 101, 0);
    expect_claim(rows[1], {-20, 18}, 102, 1);
}

TEST_F(ChunkClaimRecordsTest, RefusedInsertsLeaveTheSearchWhereItWas) {
    // No users row for the owner.
    EXPECT_FALSE(allocate_home_chunk_claim(player_id{999}).ok);
    EXPECT_EQ(home_claims().next_claim_spiral_index, 0);
    EXPECT_TRUE(home_claims().chunk_claims_by_key.empty());

    // Another server already stored a claim on the first candidate.
    exec("INSERT INTO chunk_claims(x, y, owner_id, spiral_index) VALUES (20, 0, 103, 40)");
    // The outside row with index 40 already holds 20,0, so the insert conflicts. The index stays
    // 0, no player is recorded, and only that outside row is stored.
    EXPECT_FALSE(allocate_home_chunk_claim(player_id{101}).ok);
    EXPECT_EQ(home_claims().next_claim_spiral_index, 0);
    EXPECT_TRUE(home_claims().chunk_claims_by_player.empty());
    EXPECT_EQ(stored().size(), 1u);
}

// While the async pipeline runs, the claim is made inside a synchronous barrier. Reading the rows
// back also needs a barrier to be open.
TEST_F(ChunkClaimRecordsTest, ClaimInsideTheSynchronousBarrier) {
    ASSERT_TRUE(db_async_start(server_db));
    ASSERT_TRUE(db_sync_barrier_begin(server_db, "home chunk claim"));
    const HomeClaimAllocation claim = allocate_home_chunk_claim(player_id{102});
    ASSERT_TRUE(db_sync_barrier_end(server_db, "home chunk claim"));
    ASSERT_TRUE(claim.ok);
    ASSERT_TRUE(db_sync_barrier_begin(server_db, "check"));
    const std::vector<ChunkClaim> rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    expect_claim(rows[0], {20, 0}, 102, 0);
}

// The stored indexes are 5 and 1, so loading sets next_claim_spiral_index to 6. Only chunk 30,-19
// is loaded and gets owner 102, while player 101's claim is still recorded by key.
TEST_F(ChunkClaimRecordsTest, LoadRemembersStoredClaimsInSpiralOrder) {
    exec("INSERT INTO chunk_claims(x, y, owner_id, spiral_index) VALUES (30, -19, 102, 5), (-20, 18, 101, 1)");
    Chunk* loaded = init_chunk({30, -19});
    ASSERT_NE(loaded, nullptr);
    ASSERT_TRUE(load_chunk_claims(server_db));
    EXPECT_EQ(home_claims().next_claim_spiral_index, 6);
    EXPECT_EQ(home_claims().chunk_claims_by_player.at(player_id{101}).key, (chunk_key{-20, 18}));
    EXPECT_EQ(loaded->owner_id, player_id{102});

    // The next claim starts one above the largest stored index.
    const HomeClaimAllocation next = allocate_home_chunk_claim(player_id{103});
    ASSERT_TRUE(next.ok);
    EXPECT_GE(next.claim.spiral_index, 6);

    // Once the connection is closed, both the reader and the loader report failure rather than an
    // empty result.
    db_disconnect(server_db);
    EXPECT_FALSE(db_read_chunk_claims(server_db).ok());
    EXPECT_FALSE(load_chunk_claims(server_db));
}

}  // namespace
}  // namespace tamrik
