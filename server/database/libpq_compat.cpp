/*
 * Wraps poll(2) and the steady clock for the pipeline's waits, plus a direct call to
 * PQpipelineSync. db_socket_poll turns an absolute deadline on db_current_time_usec's clock into a
 * fresh millisecond timeout on each pass, so a retry after EINTR waits only for the time that is
 * left.
 */
#include "server/database/libpq_compat.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <climits>

namespace tamrik {

s64 db_current_time_usec() {
    // steady_clock is monotonic, so deadlines formed from it are unaffected by wall-clock changes.
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

DbSocketPollResult db_socket_poll(int socket, bool for_read, bool for_write, s64 end_time_usec) {
    DbSocketPollResult out;
    if (socket < 0) {
        errno = EBADF;
        out.status = -1;
        out.hung_up = true;
        return out;
    }
    pollfd fd{};
    fd.fd = socket;
    if (for_read) fd.events |= POLLIN;
    if (for_write) fd.events |= POLLOUT;

    for (;;) {
        // -1 makes poll wait without limit; it is kept whenever end_time_usec is negative.
        int timeout_ms = -1;
        if (end_time_usec >= 0) {
            s64 left = end_time_usec - db_current_time_usec();
            if (left <= 0) {
                timeout_ms = 0;
            } else {
                // Round up so a short remaining slice does not become a busy loop.
                s64 ms = (left + 999) / 1000;
                // Clamped because poll takes an int. Example: 1500 µs left gives (1500 + 999) /
                // 1000 = 2 ms, and 1 µs left gives 1 ms instead of 0.
                timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
            }
        }
        fd.revents = 0;
        int rc = ::poll(&fd, 1, timeout_ms);
        if (rc < 0 && errno == EINTR) continue;
        out.status = rc;
        // hung_up is set only when poll reports readiness; a timeout (0) or a failed wait (< 0)
        // leaves it false.
        if (rc > 0 && (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) out.hung_up = true;
        return out;
    }
}

int db_send_pipeline_sync(PGconn* conn) { return PQpipelineSync(conn); }

}  // namespace tamrik
