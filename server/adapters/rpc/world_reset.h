// The debug world reset's reach into the runtime: the runtime owns the
// clearing of the live world and the reload of the persistent state, and
// installs them here at start-up with the database URL the reset's new
// generation workers connect with (a secret: kept, never logged).
//
// A reset that fails after the world was cleared loads the world again from
// what the database holds and starts the generation workers again, so the
// server goes on (the requester's session ended with the clearing; the
// failure is answered in the log).
//
// Threads: main thread only; installed once by `init` before the first
// frame. A reset requested before the installation does nothing but log.
#pragma once

#include <string>

namespace tamrik {

struct RpcWorldResetServices {
    void (*reset_world_state)() = nullptr;
    bool (*load_persistent_server_state)(bool reset) = nullptr;
    std::string database_url;
};

RpcWorldResetServices& rpc_world_reset_services();

// The barrier reason of every step of the reset.
inline constexpr const char* DEBUG_WORLD_RESET_BARRIER_REASON = "debug world reset";

}  // namespace tamrik
