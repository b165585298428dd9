// Contract rows against the real PostgreSQL: a contract and its terms come
// back byte for byte, term rows are replaced on every write, the reader's
// slot rules, the write's lines, and a write that fails half-way with the
// pipeline off.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "game/economy/player_contracts.h"
#include "server/database/migrations.h"
#include "server/database/pipeline.h"
#include "server/database/player_contract_records.h"
#include "tests/server/database/db_test_support.h"
#include "tests/support/test_database.h"

namespace tamrik {
namespace {

// Runs the contract store against a live PostgreSQL. The fixture migrates a connection, empties
// player_contracts and registers users 11 to 13, so the liege, vassal and proposer references
// hold. Each test builds contracts with make_term and make_contract, writes them with
// db_upsert_player_contract, and reads every row back through stored(). It compares whole structs
// with memcmp, so even unused term slots must match. A second RawConnection injects rows and
// constraints that the upsert path never writes, and reads single values back with plain SQL.
PlayerContractTerm make_term(CONTRACT_TERM_KIND kind, s64 a, s64 b, std::string_view text) {
    PlayerContractTerm term;
    term.kind = kind;
    term.value_a = a;
    term.value_b = b;
    player_contract_set_term_text(&term, text);
    return term;
}

// proposed_by defaults to the vassal; a test that needs the liege as proposer overwrites it after
// the call, as the full contract below does.
PlayerContract make_contract(u64 id, u64 liege, u64 vassal, CONTRACT_STATUS status,
                             const std::vector<PlayerContractTerm>& terms = {}) {
    PlayerContract contract;
    contract.id = player_contract_id{id};
    contract.liege_id = player_id{liege};
    contract.vassal_id = player_id{vassal};
    contract.proposed_by = player_id{vassal};
    contract.status = status;
    player_contract_copy_terms(&contract, terms);
    return contract;
}

// Compares every byte of the object, so the round trip passes only when term slots past term_count
// match as well as the fields in use.
bool same_bytes(const PlayerContract& a, const PlayerContract& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

class PlayerContractRecords : public test::DatabaseTest {
protected:
    // Migrations must run before the raw statements, which name tables the migrations create.
    // Dropping no_devil clears the check that the pipeline-off test adds, in case that test
    // stopped before its own DROP.
    void SetUp() override {
        test::DatabaseTest::SetUp();
        raw = std::make_unique<test::RawConnection>(url());
        ASSERT_TRUE(db_connect(db, url().c_str()).ok);
        ASSERT_TRUE(run_migrations(db).ok);
        raw->exec("DELETE FROM player_contracts");
        raw->exec("ALTER TABLE player_contract_terms DROP CONSTRAINT IF EXISTS no_devil");
        // Each user needs its subscription row first, because users.subscription_id references
        // subscriptions. ON CONFLICT DO NOTHING lets the setup run against a database that already
        // holds them.
        for (u64 id : {11, 12, 13}) {
            const std::string n = std::to_string(id);
            raw->exec("INSERT INTO subscriptions(id, stripe_subscription_id, stripe_checkout_id, status) VALUES (" +
                      n + ", '', '', 'active') ON CONFLICT DO NOTHING");
            raw->exec("INSERT INTO users(id, username, password, firstname, lastname, email, subscription_id) VALUES (" +
                      n + ", 'user" + n + "', '', '', '', '', " + n + ") ON CONFLICT DO NOTHING");
        }
    }
    void TearDown() override { db_disconnect(db); }

    // A failed read records a non-fatal failure and returns an empty vector, so the caller's size
    // assertion fails instead of reading a missing value.
    std::vector<PlayerContract> stored() {
        const DbRead<std::vector<PlayerContract>> read = db_read_player_contracts(db);
        EXPECT_TRUE(read.ok()) << read.error();
        return read.ok() ? read.value() : std::vector<PlayerContract>{};
    }
    // Returns the result as text, so counts compare as strings such as "0".
    std::string value(const std::string& sql) { return raw->scalar(sql); }

    std::unique_ptr<test::RawConnection> raw;
    DbState db;
};

TEST_F(PlayerContractRecords, ContractsComeBackByteForByteAndTermsAreReplaced) {
    EXPECT_TRUE(stored().empty());

    std::vector<PlayerContractTerm> terms;
    // Fills every slot; kinds cycle through i % 8. For example, slot 5 gets kind 5, value_a 5000,
    // value_b -5 and the text "term 5".
    for (s64 i = 0; i < PLAYER_CONTRACT_MAX_TERMS; ++i) {
        terms.push_back(make_term(static_cast<CONTRACT_TERM_KIND>(i % 8), i * 1000, -i, "term " + std::to_string(i)));
    }
    // The s64 extremes check that both bigint limits round-trip unchanged.
    terms[3] = make_term(CONTRACT_TERM_KIND::BREAK_PENALTY, std::numeric_limits<s64>::min(),
                         std::numeric_limits<s64>::max(), "");
    // Each pass appends one two-byte character while another still fits, so no character is ever
    // split at the limit.
    std::string long_text;
    while (long_text.size() + 2 <= PLAYER_CONTRACT_TERM_TEXT_BYTES) long_text += "\xC3\xA9";  // 128 × é
    terms[7] = make_term(CONTRACT_TERM_KIND::NOTE, 1, 2, long_text);
    // Tab, quotes, backslash and newline must all come back unchanged.
    terms[9] = make_term(CONTRACT_TERM_KIND::RIGHT, 3, 4, "tab\tquote' \"back\\slash\n");
    // Kinds are stored as they came, whatever their value.
    terms[10].kind = static_cast<CONTRACT_TERM_KIND>(~u64{0});
    terms[11].kind = static_cast<CONTRACT_TERM_KIND>(u64{1} << 63);
    PlayerContract full = make_contract(9, 11, 12, CONTRACT_STATUS::ACTIVE, terms);
    full.supersedes_contract_id = player_contract_id{4};
    full.proposed_by = player_id{11};
    // bare has no terms. Writing it must leave no term rows for id 4.
    const PlayerContract bare = make_contract(4, 11, 12, CONTRACT_STATUS::SUPERSEDED);

    // The log must show exactly one line with the SQL and parameters and one success line with the
    // term count. Per-term inserts must log nothing of their own.
    test::LogCapture log;
    ASSERT_TRUE(db_upsert_player_contract(db, &full).ok);
    EXPECT_EQ(log.count_starting_with("upsert.player_contracts sql="), 1);
    EXPECT_EQ(log.count(" params=id=9 liege=11 vassal=12 status=ACTIVE"), 1);
    EXPECT_EQ(log.count_starting_with("upsert.player_contracts ok "), 1);
    EXPECT_EQ(log.count(" id=9 terms=16"), 1);
    EXPECT_EQ(log.count_starting_with("insert.player_contract_terms"), 0) << "one start and one finish line";
    ASSERT_TRUE(db_upsert_player_contract(db, &bare).ok);
    EXPECT_EQ(value("SELECT count(*) FROM player_contract_terms WHERE contract_id = 4"), "0");

    // Rows come back in ascending id order, so id 4 comes before id 9.
    std::vector<PlayerContract> rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(same_bytes(rows[0], bare)) << "ascending ids";
    EXPECT_TRUE(same_bytes(rows[1], full));
    EXPECT_EQ(player_contract_term_text(rows[1].terms[7]).size(), 256u);

    // Three terms, then one: the stored terms follow the latest write.
    PlayerContract shrinking = make_contract(20, 12, 13, CONTRACT_STATUS::PENDING,
                                             {make_term(CONTRACT_TERM_KIND::TRIBUTE, 1, 0, "a"),
                                              make_term(CONTRACT_TERM_KIND::TRIBUTE, 2, 0, "b"),
                                              make_term(CONTRACT_TERM_KIND::TRIBUTE, 3, 0, "c")});
    ASSERT_TRUE(db_upsert_player_contract(db, &shrinking).ok);
    const std::vector<PlayerContractTerm> one = {make_term(CONTRACT_TERM_KIND::DURATION, 7, 8, "only")};
    // The second write holds one term. Unless the upsert deletes the old term rows first, "b" and
    // "c" would stay in slots 1 and 2, and the reader would count 3 terms.
    player_contract_copy_terms(&shrinking, one);
    shrinking.status = CONTRACT_STATUS::REJECTED;
    ASSERT_TRUE(db_upsert_player_contract(db, &shrinking).ok);
    rows = stored();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(same_bytes(rows[2], shrinking));
    EXPECT_EQ(rows[2].term_count, 1);

    // A null contract is refused with this message.
    EXPECT_EQ(db_upsert_player_contract(db, nullptr).error, "upsert.player_contracts null contract");
}

TEST_F(PlayerContractRecords, TheReaderTakesTermCountFromTheHighestSlotAndDropsWhatDoesNotFit) {
    // Status 1 is read as PENDING. The term rows leave slot 1 empty, put a 300-character text in
    // slot 2, and add slots 16 and -1, which lie outside the array.
    raw->exec("INSERT INTO player_contracts(id, liege_id, vassal_id, proposed_by, status) VALUES (5, 11, 12, 12, 1)");
    raw->exec("INSERT INTO player_contract_terms(contract_id, term_index, kind, value_a, value_b, text) VALUES "
              "(5, 0, 1, 10, 11, 'zero'), (5, 2, 6, 20, 21, repeat('x', 300)), (5, 16, 1, 0, 0, 'slot 16'), "
              "(5, -1, 1, 0, 0, 'slot -1')");
    const std::vector<PlayerContract> rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    const PlayerContract& contract = rows[0];
    EXPECT_EQ(contract.status, CONTRACT_STATUS::PENDING);
    EXPECT_EQ(contract.supersedes_contract_id, player_contract_id{}) << "the column's default";
    // term_count is one more than the highest slot kept: slot 2 gives 3. Slots 16 and -1 are
    // dropped.
    EXPECT_EQ(contract.term_count, 3);
    EXPECT_EQ(player_contract_term_text(contract.terms[0]), "zero");
    EXPECT_EQ(contract.terms[0].value_b, 11);
    const PlayerContractTerm empty{};
    // Slot 1 has no row in the table, so it stays all zero bytes.
    EXPECT_EQ(std::memcmp(&contract.terms[1], &empty, sizeof(empty)), 0);
    EXPECT_EQ(contract.terms[2].kind, CONTRACT_TERM_KIND::NOTE);
    EXPECT_EQ(player_contract_term_text(contract.terms[2]), std::string(256, 'x'));
    for (s64 slot = 3; slot < PLAYER_CONTRACT_MAX_TERMS; ++slot) {
        EXPECT_EQ(std::memcmp(&contract.terms[slot], &empty, sizeof(empty)), 0) << slot;
    }
}

// Without the pipeline the write runs as one transaction: a term the
// database refuses leaves the row and every term as they were, and the
// connection is ready for the next write.
TEST_F(PlayerContractRecords, WithThePipelineOffAFailingTermInsertLeavesTheStoredContractUnchanged) {
    const PlayerContract before = make_contract(30, 11, 13, CONTRACT_STATUS::ACTIVE,
                                                {make_term(CONTRACT_TERM_KIND::TRIBUTE, 5, 0, "gold"),
                                                 make_term(CONTRACT_TERM_KIND::DURATION, 30, 0, "days")});
    ASSERT_TRUE(db_upsert_player_contract(db, &before).ok);
    // With NOT VALID, rows already stored are not checked, but every new insert is. The second
    // term of the next write has value_a 666 and is refused.
    raw->exec("ALTER TABLE player_contract_terms ADD CONSTRAINT no_devil CHECK (value_a <> 666) NOT VALID");

    const PlayerContract after = make_contract(30, 11, 13, CONTRACT_STATUS::BROKEN,
                                               {make_term(CONTRACT_TERM_KIND::NOTE, 1, 0, "new"),
                                                make_term(CONTRACT_TERM_KIND::NOTE, 666, 0, "refused")});
    // The contract row and the delete run before the failing insert. The error starts with the
    // name of the statement that failed.
    const DbOutcome refused = db_upsert_player_contract(db, &after);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.rfind("insert.player_contract_terms failed: ", 0), 0u) << refused.error;
    // An idle status means the failed transaction was rolled back. An aborted transaction left
    // open would refuse the next write.
    EXPECT_EQ(PQtransactionStatus(db.conn), PQTRANS_IDLE);
    std::vector<PlayerContract> rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(same_bytes(rows[0], before));

    raw->exec("ALTER TABLE player_contract_terms DROP CONSTRAINT no_devil");
    // After the check is dropped, the same write succeeds on the same connection.
    ASSERT_TRUE(db_upsert_player_contract(db, &after).ok);
    rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(same_bytes(rows[0], after));
}

// In the pipeline the statements join the open batch, each with the
// contract's id, and commit with it.
TEST_F(PlayerContractRecords, InThePipelineTheWriteJoinsTheBatch) {
    ASSERT_TRUE(db_async_start(db));
    const PlayerContract contract =
        make_contract(40, 12, 11, CONTRACT_STATUS::PENDING, {make_term(CONTRACT_TERM_KIND::RENEWAL, 1, 1, "again")});
    // Inside the pipeline the write reports success with queued set; nothing is committed yet.
    const DbOutcome queued = db_upsert_player_contract(db, &contract);
    ASSERT_TRUE(queued.ok);
    EXPECT_TRUE(queued.queued);
    std::vector<std::pair<std::string, std::string>> labels;
    // Walks the entries not yet read, from pending_head onward, and skips entries of other kinds.
    // Each statement entry must carry contract id 40.
    for (s64 i = db.pending_head; i < static_cast<s64>(db.pending_results.size()); ++i) {
        const PendingResult& entry = db.pending_results[static_cast<std::size_t>(i)];
        if (entry.kind != PENDING_RESULT_STATEMENT) continue;
        EXPECT_EQ(entry.object_id, 40u);
        labels.emplace_back(entry.op, entry.table);
    }
    EXPECT_EQ(labels, (std::vector<std::pair<std::string, std::string>>{{"upsert", "player_contracts"},
                                                                        {"delete", "player_contract_terms"},
                                                                        {"insert", "player_contract_terms"}}));
    // Only after the drain is the term visible to the other connection.
    ASSERT_TRUE(db_async_drain(db));
    EXPECT_EQ(value("SELECT text FROM player_contract_terms WHERE contract_id = 40"), "again");
}

}  // namespace
}  // namespace tamrik
