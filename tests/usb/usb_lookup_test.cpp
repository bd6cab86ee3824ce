// The lookup by which the USB transport chooses its adapter.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "discovery/usb_lookup.h"
#include "platform/usb.h"
#include "usb/usb_testbed.h"

namespace {

// One lookup to try: `what` labels the case in failure messages, and `loc`, `serial`, `desc` and
// `type` go into the `UsbAdapterKey` that `Find` builds after the fixed vendor and product ids.
struct KeyCase {
    const char *what;
    uint32_t loc;
    const char *serial;
    const char *desc;
    uint32_t type;
};

// The fixture fills bus 1 with three adapters. Each test reads the syspaths kept in `single1`,
// `dual2` and `behind31` to learn which tty node a lookup should return.
class UsbLookupTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // A fatal failure here ends `SetUp`, and gtest then skips the test body.
        ASSERT_TRUE(UsbTestbed::InMockEnvironment()) << "run under umockdev-wrapper";
        // Bus 1: a single-channel adapter at port 1, a dual-channel chip at
        // port 2, another single-channel adapter behind a hub at port 3.1.
        FakeUsbDevice single;
        // All other fields keep the `FakeUsbDevice` defaults: vendor 0x0403, product 0x6001 and
        // one channel, so this device matches the key ids exactly.
        single.Ports = "1";
        single.Serial = "SER1";
        single.ProductText = "USB-CAN";
        single1 = bed.Add(single);

        FakeUsbDevice dual;
        // With `Channels` set to 2 the testbed gives this device two interfaces, each with its own
        // ttyUSB node. The tests expect the lookup to report per-channel names such as "DUALA" and
        // "Dual RS232 B".
        dual.Product = 0x6010;
        dual.Bcd = 0x0700;
        dual.Ports = "2";
        dual.Serial = "DUAL";
        dual.ProductText = "Dual RS232";
        dual.Channels = 2;
        dual2 = bed.Add(dual);

        // The device at ports "3.1" gets the sysfs path 1-3/1-3.1, below the hub node, so the hub
        // is added first.
        bed.AddHub("3");
        FakeUsbDevice behind;
        behind.Product = 0x6015;
        behind.Ports = "3.1";
        behind.Serial = "SER2";
        behind.ProductText = "USB-CAN";
        behind31 = bed.Add(behind);
    }

    // Every lookup in the fixture uses vendor 0x0403 and product 0x6001. Only the case fields
    // vary.
    int32_t Find(const KeyCase &k)
    {
        UsbAdapterKey key{0x0403, 0x6001, k.loc, k.serial, k.desc, k.type};
        // Filling `found` with 0x55 bytes means a field the lookup did not write shows up as
        // garbage, not as a value left over from the previous case.
        std::memset(&found, 0x55, sizeof found);
        return UsbAdapterFind(&key, &found);
    }

    UsbTestbed bed;
    std::string single1, dual2, behind31;
    UsbAdapter found{};
};

TEST_F(UsbLookupTest, KeysInTheirOrder)
{
    struct Case {
        KeyCase key;
        std::string UsbLookupTest::*device;
        uint32_t channel;
        const char *serialOut;
        const char *descOut;
    };
    // The cases show the order keys are tried in: location, then serial, then description, then
    // the first adapter. Empty strings count as absent. 0x131 selects the device at ports 3.1 of
    // bus 1 and 0x12 the one at port 2. Type 6 lets the plain serial or description of a dual chip
    // select channel A.
    const Case cases[] = {
        {{"first adapter", 0, nullptr, nullptr, 5}, &UsbLookupTest::single1, 0, "SER1", "USB-CAN"},
        {{"first, empty keys", 0, "", "", 5}, &UsbLookupTest::single1, 0, "SER1", "USB-CAN"},
        {{"serial", 0, "SER2", nullptr, 5}, &UsbLookupTest::behind31, 0, "SER2", "USB-CAN"},
        {{"location wins over serial", 0x131, "SER1", nullptr, 5}, &UsbLookupTest::behind31, 0, "SER2",
         "USB-CAN"},
        {{"location of the dual chip", 0x12, nullptr, nullptr, 5}, &UsbLookupTest::dual2, 0, "DUALA",
         "Dual RS232 A"},
        {{"serial wins over description", 0, "SER2", "Dual RS232 A", 5}, &UsbLookupTest::behind31, 0, "SER2",
         "USB-CAN"},
        {{"description, first match", 0, nullptr, "USB-CAN", 5}, &UsbLookupTest::single1, 0, "SER1",
         "USB-CAN"},
        {{"type 6 serial gets A", 0, "DUAL", nullptr, 6}, &UsbLookupTest::dual2, 0, "DUALA", "Dual RS232 A"},
        {{"type 6 description gets ' A'", 0, nullptr, "Dual RS232", 6}, &UsbLookupTest::dual2, 0, "DUALA",
         "Dual RS232 A"},
        {{"channel B by its own name", 0, "DUALB", nullptr, 5}, &UsbLookupTest::dual2, 1, "DUALB",
         "Dual RS232 B"},
        {{"description of channel B", 0, nullptr, "Dual RS232 B", 5}, &UsbLookupTest::dual2, 1, "DUALB",
         "Dual RS232 B"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key.what);
        ASSERT_EQ(Find(c.key), PLAT_USB_OK);
        // The expected node is the one the testbed recorded for that device and channel.
        EXPECT_EQ(found.TtyPath, bed.Tty(this->*c.device, c.channel));
        EXPECT_STREQ(found.SerialNr, c.serialOut);
        EXPECT_STREQ(found.Description, c.descOut);
        EXPECT_EQ(found.Channel, c.channel);
        // This only checks that the path contains "/latency_timer", not where it points.
        EXPECT_NE(std::strstr(found.LatencyTimerPath, "/latency_timer"), nullptr) << found.LatencyTimerPath;
    }
    // The reported product id is the device's own 0x6015, not the 0x6001 in the key.
    ASSERT_EQ(Find({"location", 0x131, nullptr, nullptr, 5}), PLAT_USB_OK);
    EXPECT_EQ(found.LocationId, 0x131u);
    EXPECT_EQ(found.ProductId, 0x6015);
}

TEST_F(UsbLookupTest, NoMatch)
{
    // Serials compare case-sensitively. A dual chip answers only to names with a channel letter
    // unless the type is 6. Type 6 finds nothing on a single-channel chip.
    const KeyCase cases[] = {
        {"unknown serial", 0, "NOPE", nullptr, 5},
        {"serial is exact", 0, "ser1", nullptr, 5},
        {"dual chip has no plain serial", 0, "DUAL", nullptr, 5},
        {"type 6 on a single-channel chip", 0, "SER1", nullptr, 6},
        {"type 6 description on a single-channel chip", 0, nullptr, "USB-CAN", 6},
        {"unknown location", 0x19, nullptr, nullptr, 5},
        {"description without suffix on a dual chip", 0, nullptr, "Dual RS232", 5},
    };
    for (const KeyCase &c : cases)
        EXPECT_EQ(Find(c), PLAT_USB_NOT_FOUND) << c.what;
}

// The key's vendor and product ids limit which devices are searched. A device with foreign ids is
// found only when the key names those ids.
TEST_F(UsbLookupTest, OtherVendorsOnlyWhenTheKeyNamesThem)
{
    FakeUsbDevice other;
    other.Vendor = 0x1234;
    other.Product = 0x5678;
    other.Ports = "4";
    other.Serial = "OTHER";
    bed.Add(other);
    EXPECT_EQ(Find({"other vendor", 0, "OTHER", nullptr, 5}), PLAT_USB_NOT_FOUND);
    UsbAdapterKey key{0x1234, 0x5678, 0, "OTHER", nullptr, 5};
    ASSERT_EQ(UsbAdapterFind(&key, &found), PLAT_USB_OK);
    EXPECT_STREQ(found.SerialNr, "OTHER");
}

// A device that matches but has no bound driver yields `PLAT_USB_NO_PORT`, not
// `PLAT_USB_NOT_FOUND`. This holds whether it is matched by serial or by location 0x15, which is
// port 5 of bus 1.
TEST_F(UsbLookupTest, AdapterWithoutPortNode)
{
    FakeUsbDevice unbound;
    unbound.Ports = "5";
    unbound.Serial = "UNBOUND";
    unbound.WithTty = false;
    bed.Add(unbound);
    EXPECT_EQ(Find({"by serial", 0, "UNBOUND", nullptr, 5}), PLAT_USB_NO_PORT);
    EXPECT_EQ(Find({"by location", 0x15, nullptr, nullptr, 5}), PLAT_USB_NO_PORT);
}

// This test does without the fixture, so the bus holds nothing but the devices it adds.
TEST(UsbLookup, FirstSkipsAdaptersWithoutPortNode)
{
    ASSERT_TRUE(UsbTestbed::InMockEnvironment());
    UsbTestbed bed;  // a bus on which the first adapter has no driver
    FakeUsbDevice unbound;
    unbound.Ports = "1";
    unbound.Serial = "UNBOUND";
    unbound.WithTty = false;
    bed.Add(unbound);
    UsbAdapterKey first{0x0403, 0x6001, 0, nullptr, nullptr, 5};
    UsbAdapter found{};
    EXPECT_EQ(UsbAdapterFind(&first, &found), PLAT_USB_NO_PORT);
    FakeUsbDevice bound;
    bound.Ports = "2";
    bound.Serial = "BOUND";
    std::string path = bed.Add(bound);
    // Once a bound adapter exists, the first-adapter key passes over the unbound one at port 1.
    ASSERT_EQ(UsbAdapterFind(&first, &found), PLAT_USB_OK);
    EXPECT_EQ(found.TtyPath, bed.Tty(path));
}

// A null key or a null output pointer is reported as not found.
TEST_F(UsbLookupTest, NullArguments)
{
    UsbAdapterKey key{0x0403, 0x6001, 0, nullptr, nullptr, 5};
    EXPECT_EQ(UsbAdapterFind(nullptr, &found), PLAT_USB_NOT_FOUND);
    EXPECT_EQ(UsbAdapterFind(&key, nullptr), PLAT_USB_NOT_FOUND);
}

// `PlatUsbFindTty` takes the kernel device name (bus-ports) and a zero-based channel.
TEST_F(UsbLookupTest, FindTtyByChannel)
{
    char path[64];
    ASSERT_EQ(PlatUsbFindTty("1-2", 1, path, sizeof path), PLAT_USB_OK);
    EXPECT_EQ(path, bed.Tty(dual2, 1));
    // Channel 2 of the two-channel chip does not exist, giving `PLAT_USB_NO_PORT`. An unknown
    // device name gives `PLAT_USB_NOT_FOUND`.
    EXPECT_EQ(PlatUsbFindTty("1-2", 2, path, sizeof path), PLAT_USB_NO_PORT);
    EXPECT_EQ(PlatUsbFindTty("9-9", 0, path, sizeof path), PLAT_USB_NOT_FOUND);
    char tiny[6];
    // A 6-byte buffer holds "/dev/" and the terminator. The cut path is still reported as
    // `PLAT_USB_OK`.
    ASSERT_EQ(PlatUsbFindTty("1-3.1", 0, tiny, sizeof tiny), PLAT_USB_OK);
    EXPECT_STREQ(tiny, "/dev/");  // cut, but terminated
}

TEST_F(UsbLookupTest, FoundNodeIsTheFakePort)
{
    ASSERT_EQ(Find({"serial", 0, "SER1", nullptr, 5}), PLAT_USB_OK);
    // This is the test's end of the pseudo-terminal. umockdev owns it, so it is not closed here.
    int master = bed.DevFd(found.TtyPath);
    ASSERT_GE(master, 0);
    int fd = open(found.TtyPath, O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << found.TtyPath;
    // A byte written at the test's end and read back through the returned path proves the node is
    // the testbed's fake port.
    ASSERT_EQ(write(master, "t", 1), 1);
    char c = 0;
    EXPECT_EQ(read(fd, &c, 1), 1);
    EXPECT_EQ(c, 't');
    close(fd);
}

}  // namespace
