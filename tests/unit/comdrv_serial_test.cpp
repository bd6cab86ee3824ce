// The serial transport through the dispatch the device uses, on a
// pseudo-terminal named by DeviceName; the test holds the master side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "config/varlist.h"
#include "core/event.h"
#include "core/objlist.h"
#include "platform/linux/serial_tty.h"
#include "platform/serial.h"
#include "slcan/comdrv.h"
#include "unit/pty_pair.h"

namespace {

// The variable mask passed to every variable call in this file.
constexpr uint32_t M = VAR_MASK_DRIVER;

// Fixture: an empty variable list, a type-0 transport that registers its variables in that list,
// and a pseudo-terminal pair.
class SerialLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        vars_ = ObjListCreate("", nullptr);
        ASSERT_NE(vars_, nullptr);
        drv_ = ComDrvCreate(0, vars_);
        ASSERT_NE(drv_, nullptr);
        ASSERT_FALSE(pty_.Path().empty());
    }
    void TearDown() override
    {
        // The transport is destroyed before the list, because destroying it removes its change
        // hooks from variables in vars_, as HooksGoWithTheTransport checks.
        ComDrvDestroy(&drv_);
        EventDestroy(&ev_);
        ObjListDestroy(&vars_);
    }

    // Opens the pty by name.
    int32_t OpenPty(EventObj *wake = nullptr, uint32_t mask = 0)
    {
        VarSetAsString("DeviceName", pty_.Path().c_str(), M, vars_);
        // ComDrvOpen opens the port named by DeviceName; wake and mask are handed on for arrival
        // notification.
        int32_t r = ComDrvOpen(drv_, wake, mask);
        pty_.CloseSlave();
        return r;
    }
    std::string MasterRead(size_t want) { return pty_.Read(want); }
    void MasterWrite(const std::string &s) { pty_.Write(s); }
    // Bytes written on the master side arrive asynchronously, so this polls the count until it
    // reaches n or WaitUntil gives up.
    void AwaitRx(int32_t n)
    {
        ASSERT_TRUE(WaitUntil([&] { return ComDrvRxCount(drv_) >= n; }));
    }
    uint32_t PortBaud()
    {
        uint32_t baud = 0;
        // PlatSerialGetBaud returns 0 on success; the baud rate stays 0 if the call fails.
        EXPECT_EQ(PlatSerialGetBaud(drv_->PortHandle, &baud), 0);
        return baud;
    }
    void HangUp() { pty_.HangUp(); }

    PtyPair pty_;
    ObjList *vars_ = nullptr;
    ComDrv *drv_ = nullptr;
    EventObj *ev_ = nullptr;
};

// Type 0 selects the serial table, and 1, -1 and 2 all select the D2xx table. Each transport is
// identified by a variable only it adds to the list.
TEST(ComDrvDispatch, TypeZeroIsSerialAnyOtherUsb)
{
    struct Case {
        int32_t type;
        const ComDrvOps *ops;
        const char *var;  // a variable only that transport has
    } cases[] = {{0, &ComDrvSerial, "PortNr"},
                 {1, &ComDrvD2xx, "UsbDeviceType"},
                 {-1, &ComDrvD2xx, "UsbDeviceType"},
                 {2, &ComDrvD2xx, "UsbDeviceType"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        ObjList *vars = ObjListCreate("", nullptr);
        ComDrv *drv = ComDrvCreate(c.type, vars);
        ASSERT_NE(drv, nullptr);
        EXPECT_EQ(drv->Ops, c.ops);
        EXPECT_NE(ObjFindByName(vars, c.var), nullptr);
        EXPECT_EQ(ComDrvIsOpen(drv), 0);
        ComDrvDestroy(&drv);
        EXPECT_EQ(drv, nullptr);
        ObjListDestroy(&vars);
    }
}

TEST(ComDrvDispatch, MissingTransportOrTable)
{
    ComDrv bare {};  // no table
    // The same checks run for a null transport and for one with no operations table.
    for (ComDrv *drv : {static_cast<ComDrv *>(nullptr), &bare}) {
        char b[4] = {};
        EXPECT_EQ(ComDrvOpen(drv, nullptr, 0), -1);
        EXPECT_EQ(ComDrvIsOpen(drv), -1);
        EXPECT_EQ(ComDrvRxCount(drv), -1);
        EXPECT_EQ(ComDrvRead(drv, b, 4), -1);
        EXPECT_EQ(ComDrvWrite(drv, b, 4), -1);
        // Modem status reports 0 where the other calls report -1.
        EXPECT_EQ(ComDrvModemStatus(drv), 0);
        EXPECT_EQ(ComDrvSetDtr(drv, 1), -1);
        EXPECT_EQ(ComDrvSetRts(drv, 1), -1);
        ComDrvClose(drv);
        ComDrvPurge(drv);
    }
    ComDrv *ref = &bare;
    // With no table there is nothing to destroy with, so the caller's pointer is left as it was.
    ComDrvDestroy(&ref);  // nothing to destroy it with: does nothing
    EXPECT_EQ(ref, &bare);
    ComDrvDestroy(nullptr);
    ComDrv *none = nullptr;
    ComDrvDestroy(&none);
}

TEST(ComDrvDispatch, SerialCreateNeedsAList)
{
    // The serial transport needs a variable list to register its variables in, so it refuses a
    // null one.
    EXPECT_EQ(ComDrvCreate(0, nullptr), nullptr);
}

TEST(ComDrvModem, PlatformBitsMapToModemBits)
{
    EXPECT_EQ(ComDrvModemBits(0), 0);
    EXPECT_EQ(ComDrvModemBits(PLAT_MODEM_CTS), MODEM_CTS);
    EXPECT_EQ(ComDrvModemBits(PLAT_MODEM_DSR), MODEM_DSR);
    EXPECT_EQ(ComDrvModemBits(PLAT_MODEM_RI), MODEM_RI);
    EXPECT_EQ(ComDrvModemBits(PLAT_MODEM_DCD), MODEM_DCD);
    // Each platform bit maps to one modem bit; an input with all of the low eight bits set gives
    // 0xF.
    EXPECT_EQ(ComDrvModemBits(0xF0 | 0x0F), 0xF);
}

TEST_F(SerialLink, ClosedTransportRefusesWithDeviceNotOpen)
{
    char b[4] = {};
    using Op = int32_t (*)(ComDrv *, char *);
    const Op ops[] = {
        [](ComDrv *d, char *) { return ComDrvRxCount(d); },
        [](ComDrv *d, char *buf) { return ComDrvRead(d, buf, 4); },
        [](ComDrv *d, char *buf) { return ComDrvWrite(d, buf, 4); },
        [](ComDrv *d, char *) { return ComDrvSetDtr(d, 1); },
        [](ComDrv *d, char *) { return ComDrvSetRts(d, 0); },
        [](ComDrv *d, char *) { return SerialTxFree(d); },
    };
    for (Op op : ops) {
        // Preset to 99, so each operation must overwrite the code with -1 itself.
        drv_->ErrorCode = 99;
        EXPECT_EQ(op(drv_, b), -1);
        EXPECT_EQ(drv_->ErrorCode, -1);
        EXPECT_STREQ(drv_->ErrorText, "device not open");
    }
    EXPECT_EQ(ComDrvModemStatus(drv_), 0);
    // Closed, IsOpen reports 0, whereas a null or table-less transport reports -1.
    EXPECT_EQ(ComDrvIsOpen(drv_), 0);
    ComDrvClose(drv_);
    ComDrvPurge(drv_);
}

TEST_F(SerialLink, VariablesHaveTheirDefaults)
{
    EXPECT_EQ(VarGetAsLong("PortNr", M, vars_), 1);
    EXPECT_STREQ(VarGetAsString("DeviceName", M, vars_), "");
    EXPECT_EQ(VarGetAsULong("BaudRate", M, vars_), 57600u);
    EXPECT_EQ(VarGetAsULong("RxDTimeout", M, vars_), 500u);
}

TEST_F(SerialLink, OpensByDeviceNameAndCarriesBytesBothWays)
{
    // PortNr 7 would name /dev/ttyS6, but a non-empty DeviceName takes precedence.
    VarSetAsLong("PortNr", 7, M, vars_);  // the name wins
    ASSERT_EQ(OpenPty(), 1);
    EXPECT_EQ(ComDrvIsOpen(drv_), 1);
    EXPECT_EQ(drv_->ErrorCode, 0);
    // Opening applies BaudRate and RxDTimeout, so the handle carries the defaults 57600 and 500.
    EXPECT_EQ(PortBaud(), 57600u);
    EXPECT_EQ(drv_->PortHandle->ReadTimeout, 500u);

    EXPECT_EQ(ComDrvWrite(drv_, "t1238\r", 6), 6);
    EXPECT_EQ(MasterRead(6), "t1238\r");

    MasterWrite("\r\a\r");
    AwaitRx(3);
    char buf[16];
    // Asking for what is waiting, as the device does, returns at once.
    EXPECT_EQ(ComDrvRead(drv_, buf, uint32_t(ComDrvRxCount(drv_))), 3);
    EXPECT_EQ(std::string(buf, 3), "\r\a\r");
    EXPECT_EQ(ComDrvSetDtr(drv_, 0), 0);
    EXPECT_EQ(ComDrvSetRts(drv_, 1), 0);
}

TEST_F(SerialLink, LargeWriteGoesOutWhole)
{
    ASSERT_EQ(OpenPty(), 1);
    std::string big(5000, 'x');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char('a' + i % 26);
    std::string got;
    // The master is read on a second thread while the write runs, so 5000 bytes can pass through
    // the pty buffer without stalling.
    std::thread reader([&] { got = MasterRead(big.size()); });
    EXPECT_EQ(ComDrvWrite(drv_, big.data(), uint32_t(big.size())), 5000);
    reader.join();
    EXPECT_EQ(got, big);
}

TEST_F(SerialLink, WriteToAnAdapterThatReadsNothingGivesUp)
{
    // Once the line's buffers are full the write must fail, not hang.
    ASSERT_EQ(OpenPty(), 1);
    std::string flood(1 << 20, 'f');
    // Nothing reads the 1 MiB, so the write fails with the generic code -1 rather than an errno
    // value.
    EXPECT_EQ(ComDrvWrite(drv_, flood.data(), uint32_t(flood.size())), -1);
    EXPECT_EQ(drv_->ErrorCode, -1);
    EXPECT_STREQ(drv_->ErrorText, "error sending data");
    // Room again: the link is usable.
    char buf[4096];
    size_t drained = 0;
    // Drains the master until 100 ms pass with nothing to read, freeing the line's buffers for the
    // next write.
    for (pollfd p {pty_.Master(), POLLIN, 0}; poll(&p, 1, 100) > 0;)
        drained += size_t(std::max<ssize_t>(0, read(pty_.Master(), buf, sizeof buf)));
    EXPECT_GT(drained, 0u);
    EXPECT_EQ(ComDrvWrite(drv_, "C\r", 2), 2);
}

TEST_F(SerialLink, NoPortNamedOpensNothing)
{
    VarSetAsLong("PortNr", 0, M, vars_);
    // PortNr 0 with an empty DeviceName gives 0, not -1, and sets no error code.
    EXPECT_EQ(ComDrvOpen(drv_, nullptr, 0), 0);
    EXPECT_EQ(ComDrvIsOpen(drv_), 0);
    EXPECT_EQ(drv_->ErrorCode, 0);
    char b[2];
    EXPECT_EQ(ComDrvRead(drv_, b, 2), -1);
    EXPECT_STREQ(drv_->ErrorText, "device not open");
}

TEST_F(SerialLink, MissingPortFailsWithErrnoAndItsName)
{
    VarSetAsString("DeviceName", "/dev/zep-no-such-port", M, vars_);
    EXPECT_EQ(ComDrvOpen(drv_, nullptr, 0), -1);
    EXPECT_EQ(ComDrvIsOpen(drv_), 0);
    // A failed open stores errno as the error code, and the text quotes the path, adds strerror
    // and ends with a newline.
    EXPECT_EQ(drv_->ErrorCode, ENOENT);
    std::string want = std::string("can't open device \"/dev/zep-no-such-port\": ") +
                       strerror(ENOENT) + "\n";
    EXPECT_EQ(std::string(drv_->ErrorText), want);
}

TEST_F(SerialLink, PortNumberNamesTheTtySOneBelow)
{
    VarSetAsLong("PortNr", 7, M, vars_);
    // Port number 7 names /dev/ttyS6, that is the number minus one; on a machine where that device
    // opens, the check cannot run.
    if (ComDrvOpen(drv_, nullptr, 0) == 1)
        GTEST_SKIP() << "/dev/ttyS6 exists and opened on this machine";
    EXPECT_NE(strstr(drv_->ErrorText, "can't open device \"/dev/ttyS6\": "), nullptr)
        << drv_->ErrorText;
}

TEST_F(SerialLink, VeryLongDeviceNameIsReportedCut)
{
    std::string name = "/dev/" + std::string(2000, 'n');
    VarSetAsString("DeviceName", name.c_str(), M, vars_);
    EXPECT_EQ(ComDrvOpen(drv_, nullptr, 0), -1);
    // The 2005-character name makes the message longer than the buffer, so it is cut to
    // COMDRV_ERROR_TEXT_SIZE - 1 characters.
    EXPECT_EQ(strlen(drv_->ErrorText), COMDRV_ERROR_TEXT_SIZE - 1);
    // The 27 characters compared are the fixed prefix of 19, "/dev/" and the first three n's.
    EXPECT_EQ(strncmp(drv_->ErrorText, "can't open device \"/dev/nnn", 27), 0);
}

TEST_F(SerialLink, RateOutsideTheTableLeavesThePortAsItWas)
{
    ASSERT_EQ(OpenPty(), 1);
    uint32_t before = PortBaud();
    ComDrvClose(drv_);
    // 250000 is outside the rate table: the open still succeeds and leaves the earlier rate on the
    // port.
    VarSetAsULong("BaudRate", 250000, M, vars_);
    ASSERT_EQ(ComDrvOpen(drv_, nullptr, 0), 1);
    EXPECT_EQ(PortBaud(), before);
}

TEST_F(SerialLink, RateWithoutATermiosConstantIsApplied)
{
    // 10400 has no termios constant of its own but is still set on the port.
    VarSetAsULong("BaudRate", 10400, M, vars_);
    ASSERT_EQ(OpenPty(), 1);
    EXPECT_EQ(PortBaud(), 10400u);
}

TEST_F(SerialLink, ChangeHooksActOnAnOpenPortOnly)
{
    // Closed: nothing to act on, and nothing breaks.
    VarSetAsULong("BaudRate", 19200, M, vars_);
    VarSetAsULong("RxDTimeout", 50, M, vars_);
    ASSERT_EQ(OpenPty(), 1);
    EXPECT_EQ(PortBaud(), 19200u);
    EXPECT_EQ(drv_->PortHandle->ReadTimeout, 50u);

    VarSetAsULong("BaudRate", 115200, M, vars_);
    EXPECT_EQ(PortBaud(), 115200u);
    VarSetAsULong("RxDTimeout", 20, M, vars_);
    EXPECT_EQ(drv_->PortHandle->ReadTimeout, 20u);
}

TEST_F(SerialLink, HooksGoWithTheTransport)
{
    // Destroying the transport must remove its hooks, so the sets below reach no freed transport.
    ComDrvDestroy(&drv_);
    // A destroyed transport must not be reached through its old hooks.
    VarSetAsULong("BaudRate", 115200, M, vars_);
    VarSetAsULong("RxDTimeout", 20, M, vars_);
    EXPECT_EQ(ObjFindByName(vars_, "BaudRate")->ChangeHooks, nullptr);
    EXPECT_EQ(ObjFindByName(vars_, "RxDTimeout")->ChangeHooks, nullptr);
}

TEST_F(SerialLink, OpenOnAnOpenPortReopens)
{
    ASSERT_EQ(OpenPty(), 1);
    // A second open on an open port closes it first; the exclusive open succeeds only because of
    // that.
    ASSERT_EQ(ComDrvOpen(drv_, nullptr, 0), 1);  // exclusive: works only if closed first
    EXPECT_EQ(ComDrvIsOpen(drv_), 1);
}

TEST_F(SerialLink, LostLineFailsCountReadAndWrite)
{
    ASSERT_EQ(OpenPty(), 1);
    HangUp();
    // After a hang-up the count fails with errno EIO and the text "error receive data: " plus
    // strerror and a newline.
    EXPECT_EQ(ComDrvRxCount(drv_), -1);
    EXPECT_EQ(drv_->ErrorCode, EIO);
    EXPECT_EQ(std::string(drv_->ErrorText),
              std::string("error receive data: ") + strerror(EIO) + "\n");

    char buf[8];
    EXPECT_EQ(ComDrvRead(drv_, buf, sizeof buf), -1);
    EXPECT_EQ(drv_->ErrorCode, EIO);

    // Write failures use the generic code -1 and a fixed text, unlike count and read, which report
    // errno.
    EXPECT_EQ(ComDrvWrite(drv_, "O\r", 2), -1);
    EXPECT_EQ(drv_->ErrorCode, -1);
    EXPECT_STREQ(drv_->ErrorText, "error sending data");
    // The transport stays open until its user closes it.
    EXPECT_EQ(ComDrvIsOpen(drv_), 1);
}

// ---- Wake on arrival ------------------------------------------------------------

class SerialWake : public SerialLink {
protected:
    void SetUp() override
    {
        SerialLink::SetUp();
        ev_ = EventCreate();
        ASSERT_NE(ev_, nullptr);
        // All bits are enabled, so a signal on any handle ends the wait.
        EventSetMask(ev_, 0xFFFFFFFF);
    }
};

TEST_F(SerialWake, ArrivalWakesTheWait)
{
    ASSERT_EQ(OpenPty(ev_, COMDRV_NOTIFY_RX), 1);
    // With COMDRV_NOTIFY_RX and a target, the open records ev_ as NotifyTarget, and arrival shows
    // as EV_HANDLE1.
    EXPECT_EQ(drv_->NotifyTarget, ev_);
    std::thread adapter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        MasterWrite("\r");
    });
    // Far below the limit the device loop would otherwise wait for.
    uint32_t w = EventWait(ev_, 10000);
    adapter.join();
    EXPECT_TRUE(w & EV_HANDLE1) << std::hex << w;
}

TEST_F(SerialWake, UnreadBytesDoNotWakeAgainButNewOnesDo)
{
    ASSERT_EQ(OpenPty(ev_, COMDRV_NOTIFY_RX), 1);
    MasterWrite("t1230\r");
    EXPECT_TRUE(EventWait(ev_, 10000) & EV_HANDLE1);
    // The device thread leaves these bytes unread while the channel is
    // closed; its waits must run into their time-out, not return at once.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(EventWait(ev_, 30), 0u);
    EXPECT_EQ(ComDrvRxCount(drv_), 6);
    MasterWrite("t1230\r");
    EXPECT_TRUE(EventWait(ev_, 10000) & EV_HANDLE1);
}

TEST_F(SerialWake, HangUpWakesTheWaitAndShowsInTheCount)
{
    ASSERT_EQ(OpenPty(ev_, COMDRV_NOTIFY_RX), 1);
    // A hang-up also wakes the wait, and the count then reports the lost line as -1.
    HangUp();
    EXPECT_TRUE(EventWait(ev_, 10000) & EV_HANDLE1);
    EXPECT_EQ(ComDrvRxCount(drv_), -1);
}

TEST_F(SerialWake, WithoutMaskOrTargetNothingIsAttached)
{
    // A mask of 0 attaches nothing, even with a target given, so a written byte wakes nothing.
    ASSERT_EQ(OpenPty(ev_, 0), 1);
    EXPECT_EQ(drv_->NotifyTarget, nullptr);
    EXPECT_EQ(drv_->NotifyEvent, nullptr);
    MasterWrite("x");
    EXPECT_EQ(EventWait(ev_, 30), 0u);
}

TEST_F(SerialWake, CloseDetachesTheSource)
{
    ASSERT_EQ(OpenPty(ev_, COMDRV_NOTIFY_RX), 1);
    // The transport's source sits in slot 1 of the event, matching the EV_HANDLE1 bit the waits
    // test.
    EXPECT_EQ(ev_->Handles[1], drv_->NotifyEvent);
    // Closing empties that slot and clears both notify pointers, so a later wait times out.
    ComDrvClose(drv_);
    EXPECT_EQ(ev_->Handles[1], nullptr);
    EXPECT_EQ(drv_->NotifyTarget, nullptr);
    EXPECT_EQ(drv_->NotifyEvent, nullptr);
    EXPECT_EQ(EventWait(ev_, 10), 0u);
    // Reopening attaches a fresh source.
    ASSERT_EQ(ComDrvOpen(drv_, ev_, COMDRV_NOTIFY_RX), 1);
    EXPECT_NE(ev_->Handles[1], nullptr);
    MasterWrite("y");
    EXPECT_TRUE(EventWait(ev_, 10000) & EV_HANDLE1);
}

}  // namespace
