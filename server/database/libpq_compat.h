// The libpq services the pipeline needs that libpq 15 does not ship.
//
// Newer libpq releases offer a socket wait, a microsecond clock and a sync
// that only queues; the Debian 12 libpq (15) has none of them. These three
// small functions stand in for them with the same meaning, so the pipeline
// code reads as if the newer library were there.
//
// Contract: no state; safe on any thread. The socket wait blocks the calling
// thread for at most the time left until its deadline.
#pragma once

#include "engine/types.h"

#include <libpq-fe.h>

namespace tamrik {

// Current time on a monotonic clock, in microseconds. Deadlines for
// db_socket_poll are formed from it (now + slice).
s64 db_current_time_usec();

// Result of one socket wait.
struct DbSocketPollResult {
    // > 0 ready (readable, writable or hung up), 0 deadline reached,
    // < 0 the wait failed (errno describes it) or the socket is invalid.
    int status = 0;
    // The connection's socket reported POLLHUP, POLLERR or POLLNVAL: the
    // peer is gone and no result will ever arrive on it.
    bool hung_up = false;
};

// Waits until the socket is readable (when for_read), writable (when
// for_write) or the deadline end_time_usec (db_current_time_usec clock)
// passes. A deadline of -1 waits without limit. Interrupted waits are retried
// with the time that is left. A negative socket is refused at once (poll(2)
// would silently ignore it and wait for the whole slice).
DbSocketPollResult db_socket_poll(int socket, bool for_read, bool for_write, s64 end_time_usec);

// Queues a pipeline sync point. libpq 15's PQpipelineSync also tries to flush,
// which is harmless in nonblocking mode: output it cannot write stays buffered
// for the next PQflush. Returns 1 on success, 0 on failure (as libpq does).
int db_send_pipeline_sync(PGconn* conn);

}  // namespace tamrik
