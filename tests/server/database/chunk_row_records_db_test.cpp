#include "server/database/chunk_row_records.h"

#include "tests/server/database/flush_test_support.h"
#include "tests/support/log_capture.h"

#include <atomic>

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

}  // namespace
}  // namespace tamrik::test
