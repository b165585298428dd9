#include "engine/assert.h"

#include "engine/logging.h"

#include <cstdio>
#include <cstdlib>

namespace tamrik {

void default_assertion_handler(std::string_view message, const Source_Code_Location&) {
    // A critical line is written and flushed synchronously, into the session
    // log too when one is open, so the reason survives the abort below.
    log_critical(0, "%", message);
    std::fflush(stdout);
    std::fflush(stderr);
    std::abort();
}

void assert_fail_message(std::string_view message, const Source_Code_Location& location) {
    Assertion_Handler handler = context().assertion_handler;
    if (handler == nullptr) handler = default_assertion_handler;
    handler(message, location);
    std::abort();
}

}  // namespace tamrik
