#include "engine/definitions.h"
#include "engine/threading.h"

#include <gtest/gtest.h>

#include <string>

namespace tamrik {
namespace {

// A barrier that nobody can complete must stop the process through the
// assertion helper in every build type, not only where <cassert> is active.
TEST(BarrierDeathTest, CountBelowOneStopsTheProcess) {
    install_project_logger();
    for (s32 count : {0, -3}) {
        Barrier barrier;
        EXPECT_DEATH(init_barrier(barrier, count),
                     "\\[Error\\] Assertion failed: count >= 1 at .*: barrier count " + std::to_string(count))
            << count;
    }
}

}  // namespace
}  // namespace tamrik
