// Enumeration of attached USB devices and the device list built from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/devlist.h"
#include "discovery/usb_enum.h"
#include "platform/usb.h"
#include "usb/usb_testbed.h"

namespace {

// A missing manufacturer shows as "(null)" and a missing product or serial as "", so HasProduct
// and HasSerial tell absent from empty.
struct Seen {
    uint16_t Vendor, Product, Bcd;
    std::string Manufacturer, Product_, Serial;
    bool HasProduct, HasSerial;
};

// Walks the linked records, copies them and frees the list; the free must also null the pointer.
std::vector<Seen> Enumerate()
{
    std::vector<Seen> out;
    UsbDevRec *list = UsbEnumerate();
    for (const UsbDevRec *r = list; r; r = r->Next)
        out.push_back({r->idVendor, r->idProduct, r->bcdDevice, r->Manufacturer ? r->Manufacturer : "(null)",
                       r->Product ? r->Product : "", r->SerialNumber ? r->SerialNumber : "",
                       r->Product != nullptr, r->SerialNumber != nullptr});
    UsbDevListFree(&list);
    EXPECT_EQ(list, nullptr);
    return out;
}

std::vector<std::string> ListSerials(DevEntry *list)
{
    std::vector<std::string> out;
    for (const DevEntry *e = list; e; e = e->Next)
        out.push_back(e->Serial ? e->Serial : "(null)");
    return out;
}

class UsbEnumTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(UsbTestbed::InMockEnvironment()) << "run under umockdev-wrapper"; }
    UsbTestbed bed;
};

TEST_F(UsbEnumTest, EmptyBusGivesEmptyList)
{
    EXPECT_TRUE(Enumerate().empty());
    // An empty bus builds no list: the head is null.
    DevEntry *list = DevListBuild();
    EXPECT_EQ(list, nullptr);
}

TEST_F(UsbEnumTest, RootHubsAndHubsAreNotListed)
{
    bed.AddHub("2");
    // A hub alone enumerates nothing.
    EXPECT_TRUE(Enumerate().empty());
}

TEST_F(UsbEnumTest, DevicesWithoutManufacturerAreNotListed)
{
    FakeUsbDevice d;
    d.Manufacturer = nullptr;
    d.Serial = "NOMANU";
    bed.Add(d);
    FakeUsbDevice e;
    e.Ports = "3";
    e.Manufacturer = "";  // present but empty still counts
    e.Serial = "EMPTYMANU";
    bed.Add(e);
    auto seen = Enumerate();
    // Only the device without any manufacturer string is dropped; the empty one stays.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Serial, "EMPTYMANU");
    EXPECT_EQ(seen[0].Manufacturer, "");
}

TEST_F(UsbEnumTest, AbsentProductAndSerialAreNull)
{
    FakeUsbDevice d;
    d.ProductText = nullptr;
    d.Serial = nullptr;
    bed.Add(d);
    auto seen = Enumerate();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].HasProduct);
    EXPECT_FALSE(seen[0].HasSerial);
    EXPECT_EQ(seen[0].Manufacturer, "FTDI");

    DevEntry *list = DevListBuild();
    ASSERT_NE(list, nullptr);
    // Absent strings stay null in the list entry, not empty.
    EXPECT_EQ(list->Serial, nullptr);
    EXPECT_EQ(list->Description, nullptr);
    DevListFree(&list);
}

// The three FTDI products are listed whatever serves them; another product
// of the vendor only when the FTDI serial driver serves it.
TEST_F(UsbEnumTest, SupportedPairsListedWithTheirDevType)
{
    struct Case {
        uint16_t vendor, product, bcd;
        const char *serial;
        int32_t devType;  // -1: not listed
        // Also decides WithTty below: a device gets a tty only when a driver is bound.
        const char *driver = nullptr;  // bound to the interface; null: none
    };
    const Case cases[] = {
        {0x0403, 0x6001, 0x0600, "R1", 5}, {0x0403, 0x6010, 0x0500, "R2A", 4},
        {0x0403, 0x6015, 0x1000, "R3", 0}, {0x0403, 0x6001, 0x0200, "R4", 9},
        {0x0403, 0x6001, 0x0700, "R5", 6}, {0x0403, 0x6001, 0x0800, "R6", 7},
        {0x0403, 0x6001, 0x0900, "R7", 8}, {0x0403, 0x6014, 0x0900, "X1", -1},
        {0x0403, 0x6011, 0x0500, "X2", -1}, {0x0404, 0x6001, 0x0600, "X3", -1},
        {0x1a86, 0x7523, 0x0254, "X4", -1, "ftdi_sio"},
        {0x0403, 0x6011, 0x0500, "X5", -1, "usbserial_generic"},
        {0x0403, 0xffa8, 0x0600, "F1", 5, "ftdi_sio"},
    };
    int port = 1;
    for (const Case &c : cases) {
        FakeUsbDevice d;
        d.Vendor = c.vendor;
        d.Product = c.product;
        d.Bcd = c.bcd;
        // A dual-channel chip is listed as its first channel here: one
        // interface only, named with its letter as the chip has two.
        d.Serial = c.serial[0] == 'R' && c.serial[2] == 'A' ? "R2" : c.serial;
        // Product 0x6010 is the only case given two channels; it yields the entries R2A and R2B
        // from the serial R2.
        d.Channels = c.product == 0x6010 ? 2 : 1;
        d.Ports = std::to_string(port++);
        d.WithTty = c.driver != nullptr;
        d.UsbSerialDriver = c.driver;
        bed.Add(d);
    }
    // Enumeration returns every case; only the list build filters them.
    EXPECT_EQ(Enumerate().size(), std::size(cases));

    DevEntry *list = DevListBuild();
    const DevEntry *e = list;
    // Ports 1 to 13 were assigned in case order, and the list sorts by port, so the listed entries
    // come in this order with the unlisted ones skipped.
    for (const Case &c : cases) {
        if (c.devType < 0)
            continue;
        ASSERT_NE(e, nullptr) << c.serial;
        EXPECT_STREQ(e->Serial, c.serial);
        EXPECT_EQ(e->DevType, c.devType) << c.serial;
        EXPECT_STREQ(e->Description, c.product == 0x6010 ? "USB-CAN A" : "USB-CAN");
        EXPECT_EQ(e->OpenIndex, DEV_NOT_OPEN);
        e = e->Next;
        // The second channel follows directly and carries the same DevType as the first.
        if (c.product == 0x6010) {
            ASSERT_NE(e, nullptr);
            EXPECT_STREQ(e->Serial, "R2B");
            EXPECT_EQ(e->DevType, c.devType);
            e = e->Next;
        }
    }
    EXPECT_EQ(e, nullptr);
    DevListFree(&list);
}

TEST_F(UsbEnumTest, StableOrderByBusThenPortPath)
{
    bed.AddHub("2");
    bed.AddHub("9", 2);
    // Added out of order on purpose; sysfs order is no order at all.
    const char *order[][2] = {{"2", "10"}, {"1", "2.10"}, {"1", "2.9"}, {"2", "3"}, {"1", "1"}, {"1", "3"}};
    for (auto &o : order) {
        FakeUsbDevice d;
        d.Bus = static_cast<uint32_t>(std::stoul(o[0]));
        d.Ports = o[1];
        std::string serial = std::string("B") + o[0] + "P" + o[1];
        d.Serial = serial.c_str();
        bed.Add(d);
    }
    DevEntry *list = DevListBuild();
    EXPECT_EQ(ListSerials(list), (std::vector<std::string>{"B1P1", "B1P2.9", "B1P2.10", "B1P3", "B2P3",
                                                          "B2P10"}));
    DevListFree(&list);
    // The same again: nothing depends on the moment of the walk.
    list = DevListBuild();
    EXPECT_EQ(ListSerials(list).front(), "B1P1");
    DevListFree(&list);
}

TEST_F(UsbEnumTest, DeviceBehindHubHasItsLocationId)
{
    bed.AddHub("2");
    FakeUsbDevice d;
    d.Ports = "2.3";
    d.Serial = "BEHIND";
    bed.Add(d);

    struct Got {
        std::vector<std::string> names;
        std::vector<uint32_t> locs;
    } got;
    // The visitor is called once per device and the count of visited devices is returned.
    int32_t n = PlatUsbEnumerate(
        [](const PlatUsbDeviceInfo *dev, void *user) -> int32_t {
            auto *g = static_cast<Got *>(user);
            g->names.push_back(dev->Name);
            g->locs.push_back(dev->LocationId);
            EXPECT_STREQ(dev->PortPath, "2.3");
            EXPECT_EQ(dev->BusNumber, 1u);
            return 0;
        },
        &got);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(got.names, std::vector<std::string>{"1-2.3"});
    // Bus 1, ports 2 then 3, give the digits 1, 2, 3: 0x123.
    EXPECT_EQ(got.locs, std::vector<uint32_t>{0x123});
}

TEST_F(UsbEnumTest, TextsBecomeLatin1)
{
    FakeUsbDevice d;
    d.ProductText = "Ger\xc3\xa4t \xe2\x82\xac";  // UTF-8 in sysfs: a-umlaut, euro sign
    bed.Add(d);
    auto seen = Enumerate();
    ASSERT_EQ(seen.size(), 1u);
    // A-umlaut becomes the single Latin-1 byte 0xE4; the euro sign, which Latin-1 lacks, becomes
    // '?'.
    EXPECT_EQ(seen[0].Product_, "Ger\xe4t ?");
}

TEST_F(UsbEnumTest, VisitorCanEndTheWalk)
{
    for (int port = 1; port <= 3; ++port) {
        FakeUsbDevice d;
        d.Ports = std::to_string(port);
        bed.Add(d);
    }
    int calls = 0;
    int32_t n = PlatUsbEnumerate(
        [](const PlatUsbDeviceInfo *, void *user) -> int32_t { return ++*static_cast<int *>(user) == 2; },
        &calls);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(calls, 2);
}

}  // namespace
