// Steps that belong to subsystems not built yet, in one place. Each keeps the
// name of the step it stands for and succeeds doing nothing. The frame, the
// start-up and the shutdown call them where the real step will stand; the
// resets among them are registered under their lifetime
// (engine/lifetime.h) in pending_steps.cpp. A subsystem that brings the real
// procedure replaces its call site (or registers its own reset) and deletes
// the stand-in here.
//
// Threads: main thread, like the procedures they stand for.
#pragma once

#include "engine/types.h"
#include "server/database/postgres_backend.h"

namespace tamrik::pending_step {

// Frame phases.
void retry_pending_server_destroys();
void send_replication_update();

// Resets, registered under the world's lifetime: the world-change
// consumers.
void reset_server_world_change_consumers();

}  // namespace tamrik::pending_step
