// The device object: slots, variables and their mapping onto the transport,
// device information, the open and close sequence with its states and log
// lines.
#include <cstring>

#include "api/records.h"
#include "config/vardefs.h"
#include "core/thread.h"
#include "log/log.h"
#include "slcan/comdrv.h"
#include "unit/slcan_rig.h"
#include "unit/temp_log.h"

namespace {

TEST(SlcanDeviceSlots, DestroyedSlotsAreReusedAndASeventeenthDeviceFails) {
    SlcanDevice *devs[16] = {};
    for (int i = 0; i < 3; ++i) {
        devs[i] = SlcanCreate();
        ASSERT_NE(devs[i], nullptr);
        EXPECT_EQ(devs[i]->Index, static_cast<uint32_t>(i) << 20);
        EXPECT_EQ(DeviceSlotGet(devs[i]->Index), devs[i]);
    }
    SlcanDestroy(&devs[1]);
    EXPECT_EQ(devs[1], nullptr);
    EXPECT_EQ(DeviceSlotGet(0x00100000), nullptr);
    devs[1] = SlcanCreate();
    ASSERT_NE(devs[1], nullptr);
    EXPECT_EQ(devs[1]->Index, 0x00100000u);
    for (int i = 3; i < 16; ++i) {
        devs[i] = SlcanCreate();
        ASSERT_NE(devs[i], nullptr);
    }
    SlcanDevice *extra = SlcanCreate();
    EXPECT_EQ(extra, nullptr);
    for (SlcanDevice *&d : devs)
        SlcanDestroy(&d);
    SlcanDestroy(&extra);  // a null reference does nothing
    SlcanDevice *again = SlcanCreate();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Index, 0u);
    SlcanDestroy(&again);
}

TEST(SlcanDeviceVars, DefaultsHooksAndInfo) {
    SlcanDevice *dev = SlcanCreate();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->Status.DrvStatus, CAN_DRV_INIT);
    EXPECT_EQ(VarGetAsUWord("CanSpeed1", VAR_MASK_DRIVER, dev->Vars), 125);
    EXPECT_EQ(VarGetAsULong("ExecuteCommandTimeout", VAR_MASK_DRIVER, dev->Vars), 6000u);
    EXPECT_EQ(VarGetAsLong("ComDrvType", VAR_MASK_DRIVER, dev->Vars), 1);
    // The time-stamp mode reaches the decoder at once, before any open.
    EXPECT_EQ(dev->Rx.TsMode.load(), 0);
    ASSERT_EQ(VarSetAsULong("TimeStampMode", 2, VAR_MASK_APP, dev->Vars), 0);
    EXPECT_EQ(dev->Rx.TsMode.load(), 2);
    ASSERT_EQ(VarSetAsULong("TimeStampMode", 0x1FF, VAR_MASK_APP, dev->Vars), 0);
    EXPECT_EQ(dev->Rx.TsMode.load(), 0xFF);

    CanDevInfo info;
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(SlcanGetDeviceInfo(dev, &info), 0);
    EXPECT_EQ(info.Info0, 0u);
    EXPECT_EQ(info.Info1, 0u);
    EXPECT_EQ(info.Info2, 0xEEEEEEEEu);
    EXPECT_STREQ(info.IdText, "1");
    EXPECT_STREQ(info.Description, "SL CAN Device");
    EXPECT_EQ(std::memcmp(reinterpret_cast<char *>(&info) + 28, "SL CAN Device", 14), 0);
    const uint32_t features[5] = {16, 0, 1, 0, 0};
    EXPECT_EQ(std::memcmp(info.Features, features, sizeof features), 0);
    EXPECT_EQ(SlcanGetDeviceInfo(dev, nullptr), ERR_PARAM);

    EXPECT_EQ(SlcanTransmitSet(dev, dev->Index, 1, 100), 0);

    EXPECT_EQ(SlcanSetRxDBuffer(dev, 50), 0);
    ASSERT_NE(dev->RxDBuffer, nullptr);
    EXPECT_EQ(dev->RxDBufferSize, 50u);
    SlcanDestroy(&dev);  // frees the buffer too
}

// ---- parameter mapping ----

class MapParams : public ::testing::Test {
protected:
    void SetUp() override {
        dev_ = SlcanCreate();
        ASSERT_NE(dev_, nullptr);
    }
    void TearDown() override { SlcanDestroy(&dev_); }

    // Maps onto a fresh transport variable list of the given type.
    int32_t Map(int32_t type) {
        VarSetAsLong("ComDrvType", type, VAR_MASK_DRIVER, dev_->Vars);
        ComDrv *link = ComDrvCreate(type, dev_->LinkVars);
        EXPECT_NE(link, nullptr);
        int32_t found = SlcanMapParams(dev_);
        ComDrvDestroy(&link);
        return found;
    }
    uint32_t LinkULong(const char *n) { return VarGetAsULong(n, VAR_MASK_DRIVER, dev_->LinkVars); }
    int32_t LinkLong(const char *n) { return VarGetAsLong(n, VAR_MASK_DRIVER, dev_->LinkVars); }
    std::string LinkText(const char *n) {
        const char *s = VarGetAsString(n, VAR_MASK_DRIVER, dev_->LinkVars);
        return s != nullptr ? s : "";
    }

    SlcanDevice *dev_ = nullptr;
};

TEST_F(MapParams, SerialPortNumberNameAndBaudRate) {
    VarSetAsLong("Port", 3, VAR_MASK_DRIVER, dev_->Vars);
    EXPECT_EQ(Map(0), 0);
    EXPECT_EQ(LinkLong("PortNr"), 3);
    EXPECT_EQ(LinkULong("BaudRate"), 57600u);
    EXPECT_EQ(LinkText("DeviceName"), "");
    VarSetAsString("DeviceName", "/dev/ttyACM7", VAR_MASK_DRIVER, dev_->Vars);
    VarSetAsULong("BaudRate", 115200, VAR_MASK_DRIVER, dev_->Vars);
    EXPECT_EQ(Map(0), 0);
    EXPECT_EQ(LinkText("DeviceName"), "/dev/ttyACM7");
    EXPECT_EQ(LinkULong("BaudRate"), 115200u);
}

TEST_F(MapParams, UsbIdsAreCopiedWithoutADeviceListLookup) {
    VarSetAsLong("VendorId", 0x0403, VAR_MASK_DRIVER, dev_->Vars);
    VarSetAsLong("ProductId", 0x6015, VAR_MASK_DRIVER, dev_->Vars);
    VarSetAsString("Snr", "ABC", VAR_MASK_DRIVER, dev_->Vars);
    VarSetAsULong("BaudRate", 115200, VAR_MASK_DRIVER, dev_->Vars);
    EXPECT_EQ(Map(1), 0);
    EXPECT_EQ(LinkLong("VendorId"), 0x0403);
    EXPECT_EQ(LinkLong("ProductId"), 0x6015);
    EXPECT_EQ(LinkULong("UsbLocId"), 0u);
    EXPECT_EQ(LinkText("SerialNr"), "ABC");
    EXPECT_EQ(LinkULong("UsbDeviceType"), 5u);
    EXPECT_EQ(LinkULong("BaudRate"), 115200u);
}

TEST_F(MapParams, UsbWithoutListedAdapterKeepsTheGivenSerial) {
    VarSetAsULong("UsbLocId", 0, VAR_MASK_DRIVER, dev_->Vars);
    EXPECT_EQ(Map(1), 0);  // no device list running: nothing found
    EXPECT_EQ(LinkText("SerialNr"), "");
    EXPECT_EQ(LinkLong("VendorId"), 0x0403);  // the transport's default stays
    EXPECT_EQ(LinkULong("BaudRate"), 57600u);
}

// ---- open, close and their log lines ----

class OpenClose : public SlcanRig {
protected:
    void SetUp() override {
        SlcanRig::SetUp();
        ASSERT_TRUE(log_.Open());
    }
    std::string Log() { return log_.Read(); }

    TempLogFile log_;
};

TEST_F(OpenClose, SerialOpenLogsItsPortAndBaudRate) {
    SetLong("Port", 3);
    ASSERT_EQ(SlcanOpen(dev_), 0);
    ASSERT_TRUE(WaitUntil([&] { return Status().DrvStatus == CAN_DRV_CAN_OPEN; }));
    SlcanClose(dev_);
    EXPECT_EQ(Status().DrvStatus, CAN_DRV_INIT);
    std::string log = Log();
    EXPECT_NE(log.find("MESSAGE: CAN-Device erfolgreich geoeffnet (Port:3 Baudrate:57600)\n"),
              std::string::npos)
        << log;
    // The first close (the open's own) publishes INIT; then the loop's
    // start and end.
    size_t a = log.find("STATUS: Ch 0: Drv=INIT, Can=UNBEKANNT, Fifo=UNBEKANNT\n");
    size_t b = log.find("STATUS: Ch 0: Drv=CAN_OPEN, Can=UNBEKANNT, Fifo=UNBEKANNT\n");
    size_t c = log.find("STATUS: Ch 0: Drv=INIT, Can=UNBEKANNT, Fifo=UNBEKANNT\n", b);
    EXPECT_NE(a, std::string::npos) << log;
    EXPECT_LT(a, b) << log;
    EXPECT_NE(c, std::string::npos) << log;
    // Closing a closed device publishes nothing new.
    SlcanClose(dev_);
    EXPECT_EQ(Log(), log);
}

TEST_F(OpenClose, SerialOpenFailureLogsTheTransportsError) {
    SetText("DeviceName", "/nonexistent/zep-tty");
    EXPECT_EQ(SlcanOpen(dev_), ERR_NO_HARDWARE);
    EXPECT_EQ(Status().DrvStatus, CAN_DRV_PORT_NOT_OPEN);
    EXPECT_EQ(ComDrvIsOpen(dev_->Link), 0);
    std::string log = Log();
    EXPECT_NE(log.find("FEHLER: Open CAN-Device (Port:1 Baudrate:57600): [2] can't open device "
                       "\"/nonexistent/zep-tty\""),
              std::string::npos)
        << log;
    EXPECT_EQ(Mode(1), 0);  // no main thread: nothing to do
    SlcanClose(dev_);
    EXPECT_EQ(Status().DrvStatus, CAN_DRV_INIT);
}

TEST_F(OpenClose, UsbOpenFailureNamesDescriptionAndSerial) {
    SetLong("ComDrvType", 1);
    SetLong("VendorId", 0x0403);
    SetLong("ProductId", 0x6015);
    SetText("Snr", "ZEPNONE1");
    EXPECT_EQ(SlcanOpen(dev_), ERR_NO_HARDWARE);
    EXPECT_EQ(Status().DrvStatus, CAN_DRV_PORT_NOT_OPEN);
    std::string log = Log();
    EXPECT_NE(log.find("FEHLER: Open CAN-Device ( Snr.:ZEPNONE1): ["), std::string::npos) << log;
}

TEST_F(OpenClose, OpeningAnOpenDeviceClosesItFirst) {
    OpenAndStart();
    sim_.ClearLines();
    ASSERT_EQ(SlcanOpen(dev_), 0);
    // The new main thread starts with the channel closed.
    ASSERT_TRUE(WaitUntil([&] { return Status().DrvStatus == CAN_DRV_CAN_OPEN; }));
    EXPECT_TRUE(ModeLines().empty());  // an open only asks "V" and "N"
    std::string log = Log();
    size_t run = log.find("Drv=CAN_RUN");
    ASSERT_NE(run, std::string::npos) << log;
    size_t init = log.find("STATUS: Ch 0: Drv=INIT", run);
    EXPECT_NE(init, std::string::npos) << log;
    EXPECT_NE(log.find("STATUS: Ch 0: Drv=CAN_OPEN", init), std::string::npos) << log;
    EXPECT_EQ(Mode(1), 0);
}

TEST_F(OpenClose, DestroyWhileRunningStopsEverything) {
    OpenAndStart();
    sim_.StartTraffic(0);
    ASSERT_GE(Receive(5).size(), 5u);
    SlcanDestroy(&dev_);
    EXPECT_EQ(dev_, nullptr);
    EXPECT_EQ(DeviceSlotGet(0), nullptr);
}

TEST_F(OpenClose, ASerialTransportWithoutPortNameOpensButCommandsFail) {
    SetText("DeviceName", "");
    SetLong("Port", 0);
    EXPECT_EQ(SlcanOpen(dev_), 0);
    EXPECT_EQ(Mode(1), -1);  // "device not open" at the first read
    SlcanClose(dev_);
    EXPECT_EQ(Status().DrvStatus, CAN_DRV_INIT);
}

TEST_F(OpenClose, FramesBothWaysAreLogged) {
    sim_.SetAck(true);
    OpenAndStart();
    Queue(Frame(0x123, 2, {0x11, 0xAB}));
    SlcanNotifyTransmit(dev_);
    ASSERT_TRUE(sim_.WaitForLine("t123211AB", 10000));
    sim_.Inject("T18FF00018AABBCCDD00112233");
    ASSERT_EQ(Receive(1).size(), 1u);
    char tx[128];
    CanMsg out = Frame(0x123, 2, {0x11, 0xAB});
    LogFormatFrame(tx, sizeof tx, &out);
    char rx[128];
    CanMsg in = Frame(0x18FF0001, 8 | CAN_FLAG_EFF, {0xAA, 0xBB, 0xCC, 0xDD, 0, 0x11, 0x22, 0x33});
    LogFormatFrame(rx, sizeof rx, &in);
    std::string log = Log();
    EXPECT_NE(log.find(std::string("TXD Messages\n\n") + tx), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("CAN RxD: ") + rx), std::string::npos) << log;
}

// Frames that leave in one write are each traced under a header of their
// own, as a single frame is.
TEST_F(OpenClose, EachFrameOfOneWriteHasItsOwnHeader) {
    SetULong("TxAckMode", 1);  // several lines in flight from the first frame on
    sim_.SetAck(true);
    OpenAndStart();
    std::string expected;
    CanMsg msgs[3];
    for (uint8_t i = 0; i < 3; ++i) {
        msgs[i] = Frame(0x300 + i, 1, {i});
        char line[128];
        LogFormatFrame(line, sizeof line, &msgs[i]);
        expected += std::string("TXD Messages\n\n") + line;
    }
    ASSERT_EQ(FifoPut(tx_, msgs, 3), 3);  // at once, so that one write takes them all
    SlcanNotifyTransmit(dev_);
    ASSERT_TRUE(sim_.WaitForLine("t302102", 10000));
    ASSERT_EQ(dev_->FramesWritten.load(), 3u);
    const std::string log = Log();
    EXPECT_NE(log.find(expected), std::string::npos) << log;
}

// A main thread that does not end within its stop time-out keeps the record
// and the transport it uses until it ends by itself; meanwhile the device
// does not open again, and destroying it frees nothing that thread uses.
TEST_F(OpenClose, AMainThreadThatOutlivesItsStopKeepsWhatItUses) {
    ASSERT_EQ(SlcanOpen(dev_), 0);
    // The status is set before its line is written: the line must be out,
    // or the hold below would stop the thread before it takes the command.
    ASSERT_TRUE(WaitUntil([&] { return Log().find("STATUS: Ch 0: Drv=CAN_OPEN") != std::string::npos; }));
    DrvThread *thread = dev_->MainThread;
    EventRetain(thread);
    // Holding the log lock blocks the main thread at its next status line.
    LogWrite(LOG_MESSAGE, LOG_BEGIN, "hold");
    ASSERT_EQ(Mode(1), 0);
    SlcanClose(dev_);  // gives up after its 5 s
    EXPECT_EQ(EventStatus(thread) & EVSTAT_THREAD_ENDED, 0u);
    EXPECT_EQ(SlcanOpen(dev_), ERR_DRV_NOT_INIT);
    SlcanDestroy(&dev_);
    LogWrite(LOG_MESSAGE, LOG_END, "released");
    EXPECT_TRUE(WaitUntil([&] { return (EventStatus(thread) & EVSTAT_THREAD_ENDED) != 0; }));
    EventRelease(thread);
    std::string log = Log();
    EXPECT_NE(log.find("FEHLER: Open CAN-Device (Port:1 Baudrate:57600): Treiber nicht Initialisiert\n"),
              std::string::npos)
        << log;
    size_t released = log.find("released\n");
    ASSERT_NE(released, std::string::npos);
    EXPECT_NE(log.find("STATUS: Ch 0: Drv=INIT", released), std::string::npos) << log;
}

}  // namespace
