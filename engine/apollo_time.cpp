#include "engine/apollo_time.h"

#include <time.h>

namespace tamrik {

Apollo_Time current_apollo_time() {
    timespec now{};
    // CLOCK_REALTIME cannot fail with a valid clock id and pointer.
    clock_gettime(CLOCK_REALTIME, &now);
    return apollo_time_from_unix(static_cast<s64>(now.tv_sec), static_cast<s64>(now.tv_nsec));
}

}  // namespace tamrik
