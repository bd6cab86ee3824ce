// The stress run through the shared library, as an application sees it. The
// driver's own counts are not exported, so the accounting here is bounds;
// the white-box build of the same run makes it exact.
#include "api/stress_rig.h"

namespace {

class StressTest : public ApiTest {};

TEST_F(StressTest, FramesSurviveConcurrentUseLifecycleAndHangUps)
{
    RunStress(sims_, dir_, nullptr);
}

}  // namespace
