// The transmit counts of a device: each frame written whole is counted once,
// as taken, refused or unanswered, whatever the adapter answers after it.
#include <gtest/gtest.h>

#include "api/records.h"
#include "config/varlist.h"
#include "core/fifo.h"
#include "core/objlist.h"
#include "slcan/device.h"
#include "slcan/framepath.h"
#include "slcan/txpath.h"
#include "slcan/txwindow.h"
#include "unit/can_frame.h"

namespace {

class TxCountTest : public ::testing::Test {
protected:
    void SetUp() override {
        DeviceSlotsReset();
        ASSERT_EQ(ObjRootCreate(), 0);
        dev_ = SlcanCreate();
        ASSERT_NE(dev_, nullptr);
    }
    void TearDown() override {
        SlcanDestroy(&dev_);
        ObjRootDestroy();
        DeviceSlotsReset();
    }
    // A started channel whose adapter does not answer frame lines: every
    // frame written whole counts as sent at once.
    void StartSilent() {
        SlcanTxConfig c;
        c.Acks = SlcanAckMode::Never;
        c.BitRate = 125000;
        TxWindowReset(&dev_->Tx.Window, c);
        dev_->Tx.Configured = true;
    }
    uint64_t Sent() const { return dev_->Tx.Sent.load(); }
    uint64_t Refused() const { return dev_->Tx.Refused.load(); }

    SlcanDevice *dev_ = nullptr;
};

// Such an adapter may still refuse a frame (a full queue, bus off). That
// frame was counted as sent; counted as refused as well, it would be counted
// twice, and the counts would add up to more frames than were written.
TEST_F(TxCountTest, SilentAdaptersRefusalCountsTheFrameOnceAsRefused) {
    StartSilent();
    const CanMsg msgs[3] = {Frame(1, 0), Frame(2, 1), Frame(3, 2)};
    const int64_t since[3] = {};
    SlcanTxWritten(dev_, msgs, since, 3);
    ASSERT_EQ(Sent(), 3u);
    EXPECT_TRUE(SlcanTxAnswer(dev_, true));
    EXPECT_EQ(Sent(), 2u);
    EXPECT_EQ(Refused(), 1u);
    EXPECT_TRUE(dev_->Tx.RefusedNow);
}

// A BEL when no frame was written refuses nothing.
TEST_F(TxCountTest, SilentAdaptersBelBeforeAnyFrameRefusesNothing) {
    StartSilent();
    EXPECT_FALSE(SlcanTxAnswer(dev_, true));
    const CanMsg msg = Frame(7, 0);
    const int64_t since = 0;
    SlcanTxWritten(dev_, &msg, &since, 1);
    EXPECT_TRUE(SlcanTxAnswer(dev_, true));
    EXPECT_FALSE(SlcanTxAnswer(dev_, true));
    EXPECT_EQ(Sent() + Refused(), 1u);
    EXPECT_EQ(Refused(), 1u);
}

// An adapter that answers frames: a BEL while the queue is full sends the
// frame again, in order, and counts it once; only the time-out, a listen-only
// channel or a bus-off controller make it refused. A BEL while a command line
// waits and no frame is in flight is the command's.
TEST_F(TxCountTest, QueueFullRetriesUntilTheAnswerTimeout) {
    SlcanTxConfig c;
    c.Acks = SlcanAckMode::Always;
    c.BitRate = 125000;
    c.AnswerTimeoutUs = 3600ull * 1000 * 1000;
    TxWindowReset(&dev_->Tx.Window, c);
    dev_->Tx.Configured = true;
    const CanMsg msgs[2] = {Frame(1, 0), Frame(2, 1)};
    const int64_t since[2] = {};
    SlcanTxWritten(dev_, msgs, since, 2);
    EXPECT_TRUE(SlcanTxAnswer(dev_, true));   // frame 1: queue full
    EXPECT_TRUE(SlcanTxAnswer(dev_, false));  // frame 2 was taken
    EXPECT_EQ(Refused(), 0u);
    ASSERT_EQ(dev_->Tx.Window.RetryCount, 1u);
    CanMsg again;
    int64_t first = 0;
    ASSERT_EQ(TxWindowTakeRetries(&dev_->Tx.Window, &again, &first, 4), 1u);
    EXPECT_EQ(again.Id, 1u);
    EXPECT_GT(first, 0);

    dev_->Tx.CommandOutstanding = true;
    EXPECT_FALSE(SlcanTxAnswer(dev_, true));  // no frame in flight: the command's BEL
    dev_->Tx.CommandOutstanding = false;

    dev_->Traits.ListenOnly = true;
    SlcanTxWritten(dev_, &again, &first, 1);
    EXPECT_TRUE(SlcanTxAnswer(dev_, true));
    EXPECT_EQ(Refused(), 1u);
    EXPECT_EQ(dev_->Tx.Window.RetryCount, 0u);
}

// Frames taken from the FIFO whose write fails (here: no link at all) never
// reach the adapter whole. Each one is counted once, as unanswered, with
// the frames in flight when the link went - in the count and in the
// variable the application reads.
TEST_F(TxCountTest, FramesOfAFailedWriteCountAsUnanswered) {
    CanFifo *tx = FifoCreate(dev_->Index | INDEX_TX, 16);
    ASSERT_NE(tx, nullptr);
    StartSilent();
    dev_->Tx.Window.Config.Acks = SlcanAckMode::Always;
    dev_->Tx.Window.Acks = true;
    const CanMsg inFlight = Frame(1, 0);
    const int64_t since = 0;
    SlcanTxWritten(dev_, &inFlight, &since, 1);  // written, not yet answered
    for (uint32_t id = 2; id <= 6; ++id) {
        const CanMsg m = Frame(id, 0);
        ASSERT_EQ(FifoPut(tx, &m, 1), 1);
    }
    EXPECT_EQ(SlcanWriteFrames(dev_, 4), -1);
    EXPECT_EQ(dev_->Tx.Unanswered.load(), 5u);
    EXPECT_EQ(dev_->FramesWriteFailed.load(), 4u);
    EXPECT_EQ(VarGetAsULong("TxUnanswered", VAR_MASK_APP, dev_->Vars), 5u);
    EXPECT_EQ(FifoCount(tx), 1);
    EXPECT_EQ(Sent() + Refused() + dev_->Tx.Unanswered.load(),
              dev_->FramesWritten.load() + 1 + dev_->FramesWriteFailed.load());
}

}  // namespace
