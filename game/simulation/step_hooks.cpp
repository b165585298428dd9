// The step entries whose subsystems are not built yet: empty until those
// subsystems define them (and delete them here).
#include "game/world/step_hooks.h"

namespace tamrik {

void pre_update_chunk(Chunk&) {}

}  // namespace tamrik
