// The device's open over the USB transport on fake FTDI adapters: the
// adapter chosen through the device list, the bus started over it with the
// simulated adapter serving its tty, the open state in the list, the log
// lines, and the retries for an adapter that is listed but cannot be opened.
#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <unistd.h>

#include "config/varlist.h"
#include "core/objlist.h"
#include "discovery/devlist.h"
#include "discovery/pnp.h"
#include "sim/sim.h"
#include "slcan/device.h"
#include "slcan/engine.h"
#include "unit/temp_log.h"
#include "usb/pnp_settle.h"
#include "usb/usb_testbed.h"

namespace {

constexpr uint32_t M = VAR_MASK_DRIVER;

class UsbOpen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UsbTestbed::InMockEnvironment()) << "run under umockdev-wrapper";
        ASSERT_TRUE(log_.Open());
        ASSERT_EQ(ObjRootCreate(), 0);
    }

    void TearDown() override {
        SlcanDestroy(&dev_);
        for (auto &s : sims_)
            s->Stop();
        PnpStop();
        ObjRootDestroy();
    }

    // A listed adapter whose tty the simulated adapter serves.
    std::string AddServed(const char *serial, const char *ports) {
        FakeUsbDevice d;
        d.Serial = serial;
        d.Ports = ports;
        std::string path = bed_.Add(d);
        int fd = bed_.DevFd(bed_.Tty(path));
        EXPECT_GE(fd, 0);
        auto sim = std::make_unique<SimAdapter>(dup(fd));
        EXPECT_TRUE(sim->Start()) << sim->Error();
        sims_.push_back(std::move(sim));
        return path;
    }

    void CreateDevice(const char *snr) {
        dev_ = SlcanCreate();
        ASSERT_NE(dev_, nullptr);
        ASSERT_EQ(VarSetAsLong("ComDrvType", 1, M, dev_->Vars), 0);
        ASSERT_EQ(VarSetAsString("Snr", snr, M, dev_->Vars), 0);
    }

    int32_t Mode(uint32_t mode) {
        SlcanCmdRec rec{dev_->Index, 0};
        return SlcanExecuteCommand(dev_, SlcanModeToCommand(mode), &rec, sizeof rec);
    }

    std::string Log() { return log_.Read(); }

    UsbTestbed bed_;
    std::vector<std::unique_ptr<SimAdapter>> sims_;
    SlcanDevice *dev_ = nullptr;
    TempLogFile log_;
};

TEST_F(UsbOpen, TheSerialNumberNamesTheAdapterAndTheBusStartsOverIt) {
    AddServed("ZEP1", "1");
    AddServed("ZEP2", "2");
    ASSERT_EQ(PnpStart(), 0);
    CreateDevice("ZEP2");
    ASSERT_EQ(SlcanOpen(dev_), 0) << Log();
    EXPECT_NE(Log().find("MESSAGE: CAN-Device erfolgreich ge\xF6" "ffnet ( Snr.:ZEP2)\n"),
              std::string::npos)
        << Log();
    EXPECT_EQ(Mode(1), 0);
    // The open's questions, then the start (with the "M0" that leaves any
    // listen-only mode); the other adapter heard nothing.
    std::vector<std::string> lines = sims_[1]->Lines();
    lines.resize(std::min<size_t>(lines.size(), 8));
    EXPECT_EQ(lines, (std::vector<std::string>{"C", "V", "N", "C", "S4", "Z0", "M0", "O"}));
    EXPECT_EQ(sims_[0]->LineCount(), 0u);
    // The list shows which device has the adapter open.
    EXPECT_TRUE(WaitUntil([&] { return ListedOpenIndex("ZEP2") == dev_->Index; }));
    EXPECT_EQ(ListedOpenIndex("ZEP1"), DEV_NOT_OPEN);
    SlcanClose(dev_);
    EXPECT_TRUE(WaitUntil([&] { return ListedOpenIndex("ZEP2") == DEV_NOT_OPEN; }));
}

TEST_F(UsbOpen, WithoutSerialNumberTheFirstAdapterNotYetOpenIsTaken) {
    AddServed("ZEP1", "1");
    AddServed("ZEP2", "2");
    ASSERT_EQ(PnpStart(), 0);
    SlcanDevice *first = SlcanCreate();
    ASSERT_NE(first, nullptr);
    VarSetAsLong("ComDrvType", 1, M, first->Vars);
    ASSERT_EQ(SlcanOpen(first), 0);
    ASSERT_TRUE(WaitUntil([&] { return ListedOpenIndex("ZEP1") == first->Index; }));
    CreateDevice("");
    ASSERT_EQ(SlcanOpen(dev_), 0) << Log();
    EXPECT_EQ(Mode(1), 0);
    EXPECT_TRUE(sims_[1]->WaitForLine("O", 10000));
    EXPECT_TRUE(WaitUntil([&] { return ListedOpenIndex("ZEP2") == dev_->Index; }));
    SlcanDestroy(&first);
}

TEST_F(UsbOpen, ASerialNumberNotListedFailsAfterOneTry) {
    AddServed("ZEP1", "1");
    ASSERT_EQ(PnpStart(), 0);
    CreateDevice("NOPE");
    EXPECT_EQ(SlcanOpen(dev_), ERR_NO_HARDWARE);
    CanDeviceStatus s;
    SlcanGetStatus(dev_, &s);
    EXPECT_EQ(s.DrvStatus, CAN_DRV_PORT_NOT_OPEN);
    EXPECT_NE(Log().find("FEHLER: Open CAN-Device ( Snr.:NOPE): [2] Device not found\n"),
              std::string::npos)
        << Log();
}

TEST_F(UsbOpen, AListedAdapterIsTriedSevenTimesOneSecondApart) {
    FakeUsbDevice d;
    d.Serial = "ZEPX";
    d.WithTty = false;  // listed, but there is no port to open
    bed_.Add(d);
    ASSERT_EQ(PnpStart(), 0);
    CreateDevice("ZEPX");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SlcanOpen(dev_), ERR_NO_HARDWARE);
    // Six waits of a second lie between the seven tries.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(6000));
    EXPECT_NE(Log().find("FEHLER: Open CAN-Device ( Snr.:ZEPX): ["), std::string::npos) << Log();
}

}  // namespace
