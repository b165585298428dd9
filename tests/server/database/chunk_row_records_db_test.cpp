#include "server/database/chunk_row_records.h"
#include "server/database/pipeline.h"

#include "tests/server/database/flush_test_support.h"
#include "tests/support/log_capture.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace tamrik::test {
namespace {

class ChunkRowReadsTest : public PersistenceDbTest {};

// The server's waits refuse between a stop request and the moment shutdown
// sets its deadline, then agree again: the first ask refuses, every later
// one agrees.
std::atomic<s64> keep_waiting_asks{0};
bool refuse_only_the_first_ask(const DbState&) { return keep_waiting_asks.fetch_add(1) > 0; }

// A worker's read given up while the server stops is no database error, nor
// are the reads after it on the connection it gave up, even once the owner
// agrees to wait again; a new connection reads normally.
TEST_F(ChunkRowReadsTest, ReadsGivenUpByAStoppingOwnerLogNoError) {
    RawConnection locker(database.url());
    locker.exec("BEGIN");
    locker.exec("LOCK TABLE blocks IN ACCESS EXCLUSIVE MODE");
    keep_waiting_asks = 0;
    db.keep_waiting = refuse_only_the_first_ask;
    const chunk_key key{1, -2};

    LogCapture capture;
    EXPECT_FALSE(db_prefetch_generated_block_overrides_for_chunk(db, key));
    EXPECT_EQ(db.conn, nullptr);
    EXPECT_FALSE(db_prefetch_blocks_for_chunk(db, key));
    EXPECT_FALSE(db_prefetch_entities_for_chunk(db, key));
    EXPECT_FALSE(db_prefetch_items_for_chunk(db, key));
    for (const CapturedLine& line : capture.lines()) EXPECT_FALSE(line.is_error()) << line.text;
    EXPECT_EQ(capture.count("given up: its owner stopped waiting"), 4);

    locker.exec("ROLLBACK");
    ASSERT_TRUE(db_connect(db, database.url().c_str()).ok);
    EXPECT_FALSE(db.wait_given_up);
    EXPECT_TRUE(db_prefetch_blocks_for_chunk(db, key));
    db.keep_waiting = nullptr;
}

bool refuse_every_ask(const DbState&) { return false; }

// The server's own connection, given up under a read when a stop is
// requested, says so in a warning: the database did nothing wrong.
TEST_F(ChunkRowReadsTest, TheServersConnectionGivenUpUnderAReadIsAWarning) {
    db_reconnect_enable(db, database.url().c_str());
    RawConnection locker(database.url());
    locker.exec("BEGIN");
    locker.exec("LOCK TABLE blocks IN ACCESS EXCLUSIVE MODE");
    db.keep_waiting = refuse_every_ask;
    const chunk_key key{0, 0};

    LogCapture capture;
    EXPECT_FALSE(db_query_chunk_rows(db, ChunkRowQuery::BLOCKS, "hydrate", key));
    EXPECT_TRUE(db_connection_down(db));
    const std::vector<CapturedLine> lines = capture.lines();
    for (const CapturedLine& line : lines) EXPECT_FALSE(line.is_error()) << line.text;
    const auto lost = std::find_if(lines.begin(), lines.end(), [](const CapturedLine& line) {
        return line.text.starts_with("Database connection lost: a statement was given up: its owner stopped waiting.");
    });
    ASSERT_NE(lost, lines.end());
    EXPECT_TRUE(log_flags_has(lost->flags, Log_Flags::WARNING));

    locker.exec("ROLLBACK");
    db.keep_waiting = nullptr;
}

}  // namespace
}  // namespace tamrik::test
