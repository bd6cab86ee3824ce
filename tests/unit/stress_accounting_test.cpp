// The stress run of the API tests, built on the library's archive so that
// the device's and FIFOs' running counts can be read: every frame is then
// accounted for exactly. The run itself uses only the exports.
#include "api/stress_rig.h"
#include "api/records.h"
#include "core/fifo.h"
#include "slcan/device.h"

namespace {

bool ReadTally(uint32_t index, StressTally *tally)
{
    SlcanDevice *dev = DeviceSlotGet(index);
    uint32_t rxDropped = 0, rxCleared = 0, txDropped = 0, txCleared = 0;
    if (dev == nullptr || FifoLossCounts(index, &rxDropped, &rxCleared) != 0 ||
        FifoLossCounts(index | INDEX_TX, &txDropped, &txCleared) != 0)
        return false;
    tally->Decoded = dev->FramesDecoded.load();
    tally->Written = dev->FramesWritten.load();
    tally->RxDropped = rxDropped;
    tally->RxCleared = rxCleared;
    tally->TxDropped = txDropped;
    tally->TxCleared = txCleared;
    return true;
}

class StressAccountingTest : public ApiTest {};

TEST_F(StressAccountingTest, EveryFrameIsReadWrittenOrCounted)
{
    RunStress(sims_, dir_, ReadTally);
}

}  // namespace
