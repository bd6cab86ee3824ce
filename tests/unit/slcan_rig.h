// A device on the serial transport talking to the simulated adapter on a
// pty, with its own receive and transmit FIFOs, for the device and engine
// tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/varlist.h"
#include "core/fifo.h"
#include "core/objlist.h"
#include "core/route.h"
#include "sim/sim.h"
#include "slcan/device.h"
#include "slcan/engine.h"
#include "unit/can_frame.h"
#include "unit/mode_lines.h"
#include "unit/wait_until.h"

constexpr uint32_t kRigFifoSize = 16;
// A reply wait that the simulated adapter (a thread of this process) meets
// also on a loaded machine, for tests whose outcome needs each answer to be
// taken for the line it answers; a line left unanswered then costs as long.
constexpr uint32_t kPatientReplyMs = 1000;

class SlcanRig : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ObjRootCreate(), 0);
        ASSERT_TRUE(sim_.Start()) << sim_.Error();
        dev_ = SlcanCreate();
        ASSERT_NE(dev_, nullptr);
        rx_ = FifoCreate(dev_->Index, kRigFifoSize);
        ASSERT_NE(rx_, nullptr);
        FifoSetChannelMask(rx_, ChannelMaskOf(dev_->Index));
        tx_ = FifoCreate(dev_->Index | INDEX_TX, kRigFifoSize);
        ASSERT_NE(tx_, nullptr);
        SetLong("ComDrvType", 0);
        SetText("DeviceName", sim_.TtyPath().c_str());
    }

    void TearDown() override {
        SlcanDestroy(&dev_);
        ObjRootDestroy();
        sim_.Stop();
    }

    void SetLong(const char *name, int32_t v) {
        ASSERT_EQ(VarSetAsLong(name, v, VAR_MASK_DRIVER, dev_->Vars), 0) << name;
    }
    void SetULong(const char *name, uint32_t v) {
        ASSERT_EQ(VarSetAsULong(name, v, VAR_MASK_DRIVER, dev_->Vars), 0) << name;
    }
    void SetUWord(const char *name, uint16_t v) {
        ASSERT_EQ(VarSetAsUWord(name, v, VAR_MASK_DRIVER, dev_->Vars), 0) << name;
    }
    void SetText(const char *name, const char *v) {
        ASSERT_EQ(VarSetAsString(name, v, VAR_MASK_DRIVER, dev_->Vars), 0) << name;
    }

    // A mode command as CanSetMode hands it over.
    int32_t Mode(uint32_t mode, uint16_t fifoCmd = 0) {
        SlcanCmdRec rec{dev_->Index, fifoCmd};
        return SlcanExecuteCommand(dev_, SlcanModeToCommand(mode), &rec, sizeof rec);
    }

    CanDeviceStatus Status() {
        CanDeviceStatus s;
        SlcanGetStatus(dev_, &s);
        return s;
    }

    // Opens the device and starts the channel at 125 kbit/s.
    void OpenAndStart() {
        ASSERT_EQ(SlcanOpen(dev_), 0);
        ASSERT_EQ(Mode(1), 0);
        ASSERT_EQ(Status().DrvStatus, CAN_DRV_CAN_RUN);
    }

    // Waits for n frames in the receive FIFO and takes them.
    std::vector<CanMsg> Receive(size_t n) {
        std::vector<CanMsg> out;
        WaitUntil([&] {
            CanMsg m;
            while (out.size() < n && FifoGet(rx_, &m, 1) == 1)
                out.push_back(m);
            return out.size() >= n;
        });
        return out;
    }

    void Queue(const CanMsg &msg) { ASSERT_EQ(FifoPut(tx_, &msg, 1), 1); }

    // The lines the adapter received, without the driver's own ones.
    std::vector<std::string> ModeLines() const { return WithoutDriverLines(sim_.Lines()); }

    // Waits until the adapter received count such lines and returns them.
    std::vector<std::string> SentLines(size_t count) {
        WaitUntil([&] { return ModeLines().size() >= count; }, std::chrono::seconds(10));
        return ModeLines();
    }

    SimAdapter sim_;
    SlcanDevice *dev_ = nullptr;
    CanFifo *rx_ = nullptr;
    CanFifo *tx_ = nullptr;
};
