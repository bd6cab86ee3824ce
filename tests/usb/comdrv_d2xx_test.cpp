// The USB transport on fake FTDI adapters: the adapter its variables name,
// the configuration of its tty, the wake source, and the library status
// codes of its failures.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "config/varlist.h"
#include "core/event.h"
#include "core/objlist.h"
#include "platform/linux/serial_tty.h"
#include "platform/serial.h"
#include "slcan/comdrv.h"
#include "usb/usb_testbed.h"

namespace {

// The mask passed to every variable get and set below; with it the tests reach the transport's
// variables in vars_.
constexpr uint32_t M = VAR_MASK_DRIVER;

class UsbLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(UsbTestbed::InMockEnvironment()) << "run under umockdev-wrapper";
        // The variable list comes first because the transport is created against it, so the
        // variables read and set below live in vars_.
        vars_ = ObjListCreate("", nullptr);
        drv_ = ComDrvCreate(1, vars_);
        ASSERT_NE(drv_, nullptr);
    }
    void TearDown() override
    {
        // The transport goes first, since it was built on vars_ and may still hold ev_ as its
        // notify target (see ArrivalWakesTheAttachedEvent).
        ComDrvDestroy(&drv_);
        EventDestroy(&ev_);
        ObjListDestroy(&vars_);
    }

    // Bus 1: "S1" at port 1, "S2" (description "Link Two") at port 3, a
    // dual-channel chip "D" ("Dual RS232") at port 4.
    void AddAdapters()
    {
        FakeUsbDevice one;
        one.Ports = "1";
        one.Serial = "S1";
        s1_ = bed_.Add(one);
        FakeUsbDevice two;
        two.Ports = "3";
        two.Serial = "S2";
        two.ProductText = "Link Two";
        // S2 and D carry product ids other than the default ProductId 0x6001, yet the cases in
        // TheVariablesChooseTheAdapter still reach them.
        two.Product = 0x6015;
        s2_ = bed_.Add(two);
        FakeUsbDevice dual;
        dual.Ports = "4";
        dual.Serial = "D";
        dual.ProductText = "Dual RS232";
        dual.Product = 0x6010;
        // Two channels give two ttys, bed_.Tty(dual_, 0) and bed_.Tty(dual_, 1); device type 6 is
        // expected to reach channel 0.
        dual.Channels = 2;
        dual_ = bed_.Add(dual);
    }

    // Sends a line through the transport and tells which fake tty got it.
    std::string WhoHears()
    {
        // Only an exact two-byte echo of this line counts as hearing it, so stray bytes on a tty
        // never pick the wrong node.
        const char line[] = "V\r";
        EXPECT_EQ(ComDrvWrite(drv_, line, 2), 2);
        // Each silent tty costs up to 200 ms of polling, so an answer of "(none)" takes about 800
        // ms.
        for (const std::string &node : {bed_.Tty(s1_), bed_.Tty(s2_), bed_.Tty(dual_, 0),
                                        bed_.Tty(dual_, 1)}) {
            int fd = bed_.DevFd(node);
            pollfd p {fd, POLLIN, 0};
            if (fd >= 0 && poll(&p, 1, 200) > 0) {
                char buf[16];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n == 2 && memcmp(buf, line, 2) == 0)
                    return node;
            }
        }
        return "(none)";
    }

    std::string ReadAttr(const std::string &path)
    {
        char buf[32] = {};
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return "(absent)";
        // One byte is kept back so the buffer stays terminated; a failed or empty read gives an
        // empty string, not "(absent)".
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        return std::string(buf, n > 0 ? size_t(n) : 0);
    }

    UsbTestbed bed_;
    ObjList *vars_ = nullptr;
    ComDrv *drv_ = nullptr;
    EventObj *ev_ = nullptr;
    std::string s1_, s2_, dual_;
};

TEST_F(UsbLink, VariablesHaveTheirDefaults)
{
    EXPECT_EQ(VarGetAsLong("VendorId", M, vars_), 0x0403);
    EXPECT_EQ(VarGetAsLong("ProductId", M, vars_), 0x6001);
    EXPECT_STREQ(VarGetAsString("SerialNr", M, vars_), "");
    EXPECT_EQ(VarGetAsULong("BaudRate", M, vars_), 57600u);
    EXPECT_EQ(VarGetAsULong("RxDTimeout", M, vars_), 100u);
    EXPECT_EQ(VarGetAsULong("UsbLocId", M, vars_), 0u);
    EXPECT_STREQ(VarGetAsString("UsbDescription", M, vars_), "");
    EXPECT_EQ(VarGetAsULong("UsbDeviceType", M, vars_), 5u);
    EXPECT_EQ(drv_->CurVendorId, 0x0403);
    EXPECT_EQ(drv_->CurProductId, 0x6001);
    EXPECT_EQ(ComDrvIsOpen(drv_), 0);
}

TEST_F(UsbLink, TheVariablesChooseTheAdapter)
{
    AddAdapters();
    struct Case {
        const char *what;
        uint32_t loc;
        const char *serial;
        const char *desc;
        uint32_t type;
        // Index into want[] below; location id 0x13 picks S2, the adapter on bus 1 at port 3,
        // although SerialNr names S1.
        int which;  // 0 S1, 1 S2, 2 dual channel A
    } cases[] = {
        {"first found", 0, "", "", 5, 0},
        {"serial number", 0, "S2", "", 5, 1},
        {"location id wins over serial", 0x13, "S1", "", 5, 1},
        {"description", 0, "", "Link Two", 5, 1},
        {"type 6 serial gets A", 0, "D", "", 6, 2},
        {"type 6 description gets \" A\"", 0, "", "Dual RS232", 6, 2},
        {"serial wins over description", 0, "S1", "Link Two", 5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // All four variables are set in every round, so no case inherits a value from the one
        // before.
        VarSetAsULong("UsbLocId", c.loc, M, vars_);
        VarSetAsString("SerialNr", c.serial, M, vars_);
        VarSetAsString("UsbDescription", c.desc, M, vars_);
        VarSetAsULong("UsbDeviceType", c.type, M, vars_);
        ASSERT_EQ(ComDrvOpen(drv_, nullptr, 0), 1) << drv_->ErrorText;
        std::string want[] = {bed_.Tty(s1_), bed_.Tty(s2_), bed_.Tty(dual_, 0)};
        EXPECT_EQ(WhoHears(), want[c.which]);
        // The link is closed before the next case opens the transport again.
        ComDrvClose(drv_);
    }
}

TEST_F(UsbLink, FailuresCarryTheLibraryStatus)
{
    // Without a tty the adapter is still found by its serial, so the open fails later, with code 3
    // instead of 2.
    FakeUsbDevice bare;  // there, but no serial driver bound
    bare.Serial = "NODRV";
    bare.WithTty = false;
    bed_.Add(bare);
    struct Case {
        const char *serial;
        uint32_t type;
        int32_t code;
        const char *text;
    } cases[] = {
        {"NOPE", 5, 2, "Device not found"},
        {"NODRV", 5, 3, "Device not opend"},
        {"NODRV", 6, 2, "Device not found"},  // looks for "NODRVA"
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serial);
        VarSetAsString("SerialNr", c.serial, M, vars_);
        VarSetAsULong("UsbDeviceType", c.type, M, vars_);
        // Open answers -1 on failure and 1 on success, and a failed open leaves the transport
        // closed.
        EXPECT_EQ(ComDrvOpen(drv_, nullptr, 0), -1);
        EXPECT_EQ(ComDrvIsOpen(drv_), 0);
        EXPECT_EQ(drv_->ErrorCode, c.code);
        EXPECT_STREQ(drv_->ErrorText, c.text);
    }
}

TEST_F(UsbLink, NoAdapterAtAllIsDeviceNotFound)
{
    // With no adapter on the bus at all, the lookup itself fails, with code 2.
    EXPECT_EQ(ComDrvOpen(drv_, nullptr, 0), -1);
    EXPECT_EQ(drv_->ErrorCode, 2);
    EXPECT_STREQ(drv_->ErrorText, "Device not found");
}

TEST_F(UsbLink, OwnVendorAndProductIdsWidenTheLookup)
{
    FakeUsbDevice other;
    other.Vendor = 0x0404;
    other.Product = 0x6001;
    other.Serial = "OWN";
    s1_ = bed_.Add(other);
    VarSetAsString("SerialNr", "OWN", M, vars_);
    // Under the default VendorId 0x0403 the 0x0404 adapter stays invisible even though its serial
    // matches.
    EXPECT_EQ(ComDrvOpen(drv_, nullptr, 0), -1);
    EXPECT_EQ(drv_->ErrorCode, 2);

    VarSetAsLong("VendorId", 0x0404, M, vars_);
    ASSERT_EQ(ComDrvOpen(drv_, nullptr, 0), 1) << drv_->ErrorText;
    // CurVendorId and CurProductId report the pair the open used, here the VendorId just set.
    EXPECT_EQ(drv_->CurVendorId, 0x0404);
    EXPECT_EQ(drv_->CurProductId, 0x6001);
    EXPECT_EQ(WhoHears(), bed_.Tty(s1_));
}

TEST_F(UsbLink, OpenConfiguresRateTimeOutAndLatency)
{
    AddAdapters();
    VarSetAsULong("BaudRate", 3000000, M, vars_);
    VarSetAsULong("RxDTimeout", 40, M, vars_);
    ASSERT_EQ(ComDrvOpen(drv_, nullptr, 0), 1) << drv_->ErrorText;
    uint32_t baud = 0;
    ASSERT_EQ(PlatSerialGetBaud(drv_->UsbHandle, &baud), 0);
    EXPECT_EQ(baud, 3000000u);
    EXPECT_EQ(drv_->UsbHandle->ReadTimeout, 40u);
    // Removing "/dev/" keeps only the tty name, for example ttyUSB0, which names its sysfs
    // directory.
    std::string tty = bed_.Tty(s1_).substr(5);  // after "/dev/"
    // The attribute lies under the interface directory "<device name>:1.0"; open leaves the
    // latency timer at 1.
    std::string attr = s1_ + "/" + s1_.substr(s1_.rfind('/') + 1) + ":1.0/" + tty + "/latency_timer";
    EXPECT_EQ(ReadAttr(attr), "1\n");

    // The hooks act on the open link.
    VarSetAsULong("BaudRate", 115200, M, vars_);
    ASSERT_EQ(PlatSerialGetBaud(drv_->UsbHandle, &baud), 0);
    EXPECT_EQ(baud, 115200u);
    VarSetAsULong("RxDTimeout", 25, M, vars_);
    EXPECT_EQ(drv_->UsbHandle->ReadTimeout, 25u);
}

TEST_F(UsbLink, ReadGathersWhatIsThereAndWriteSendsAll)
{
    AddAdapters();
    VarSetAsULong("RxDTimeout", 20, M, vars_);
    ASSERT_EQ(ComDrvOpen(drv_, nullptr, 0), 1) << drv_->ErrorText;
    int fd = bed_.DevFd(bed_.Tty(s1_));
    ASSERT_GE(fd, 0);
    // All 12 bytes are in the receive count before the read, so one read of a 20-byte buffer
    // returns them at once.
    ASSERT_EQ(write(fd, "t12380102\r\r\r", 12), 12);
    ASSERT_TRUE(WaitUntil([&] { return ComDrvRxCount(drv_) >= 12; }));
    char buf[20];
    EXPECT_EQ(ComDrvRead(drv_, buf, sizeof buf), 12);
    EXPECT_EQ(std::string(buf, 12), "t12380102\r\r\r");
    // An empty read gives 0 and leaves ErrorCode at 0, so having nothing to read is not a failure.
    EXPECT_EQ(ComDrvRead(drv_, buf, sizeof buf), 0);
    EXPECT_EQ(drv_->ErrorCode, 0);
}

TEST_F(UsbLink, ArrivalWakesTheAttachedEvent)
{
    AddAdapters();
    ev_ = EventCreate();
    ASSERT_NE(ev_, nullptr);
    // With every mask bit set, any bit the transport raises wakes the wait; the test expects
    // EV_HANDLE1.
    EventSetMask(ev_, 0xFFFFFFFF);
    ASSERT_EQ(ComDrvOpen(drv_, ev_, COMDRV_NOTIFY_RX), 1) << drv_->ErrorText;
    EXPECT_EQ(drv_->NotifyTarget, ev_);
    int fd = bed_.DevFd(bed_.Tty(s1_));
    ASSERT_EQ(write(fd, "\r", 1), 1);
    EXPECT_TRUE(EventWait(ev_, 10000) & EV_HANDLE1);
    EXPECT_EQ(EventWait(ev_, 20), 0u);  // the byte left unread wakes no more
    ComDrvClose(drv_);
    // Close detaches the transport from the event: slot 1 of the event and the transport's own
    // NotifyEvent are both cleared.
    EXPECT_EQ(ev_->Handles[1], nullptr);
    EXPECT_EQ(drv_->NotifyEvent, nullptr);
}

TEST_F(UsbLink, SecondTransportOnTheSameAdapterIsRefused)
{
    AddAdapters();
    // With default variables the first transport takes the first adapter found, S1.
    ASSERT_EQ(ComDrvOpen(drv_, nullptr, 0), 1);
    ObjList *vars2 = ObjListCreate("", nullptr);
    ComDrv *second = ComDrvCreate(1, vars2);
    // The second transport, also on defaults, looks for the same adapter and is refused with code
    // 3, not 2.
    EXPECT_EQ(ComDrvOpen(second, nullptr, 0), -1);
    EXPECT_EQ(second->ErrorCode, 3);
    EXPECT_STREQ(second->ErrorText, "Device not opend");
    ComDrvDestroy(&second);
    ObjListDestroy(&vars2);
}

}  // namespace
