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
void process_pending_starter_states();
void flush_pending_starting_bundle_markers();

// Resets, registered under the world's lifetime: the starting-bundle markers.
void clear_pending_starting_bundle_markers();

}  // namespace tamrik::pending_step
