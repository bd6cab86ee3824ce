// Which USB devices are adapters, their channels and channel names, and the
// UsbIds syntax: the rules the device list and the USB lookup share.
#include <gtest/gtest.h>

#include <string>

#include "config/memory.h"
#include "discovery/usb_adapters.h"
#include "unit/usb_ids_cases.h"

namespace {

// The grammar these cases pin down: comma-separated vendor:product pairs of one to four hex digits
// without a 0x prefix, blanks allowed only around whole items, no empty items, and vendor 0000
// refused while product 0 is accepted. Null or blank text succeeds with no entries.
TEST(UsbIdsParse, AcceptsTheSyntaxAndRefusesAnythingElse)
{
    struct Case {
        const char *text;
        bool ok;
        uint32_t count;
        uint16_t vendor0, product0;
    };
    const Case cases[] = {
        {"", true, 0, 0, 0},
        {"   ", true, 0, 0, 0},
        {nullptr, true, 0, 0, 0},
        {"16d0:117e", true, 1, 0x16d0, 0x117e},
        {"16D0:117E", true, 1, 0x16d0, 0x117e},
        {" 16d0:117e , 0403:ffa8 ", true, 2, 0x16d0, 0x117e},
        {"403:1", true, 1, 0x0403, 0x0001},
        {"1234:0", true, 1, 0x1234, 0},
        {"16d0", false, 0, 0, 0},
        {"16d0:", false, 0, 0, 0},
        {":117e", false, 0, 0, 0},
        {"0x16d0:0x117e", false, 0, 0, 0},
        {"16d00:117e", false, 0, 0, 0},
        {"16d0:117e0", false, 0, 0, 0},
        {"16d0;117e", false, 0, 0, 0},
        {"16d0:117e,", false, 0, 0, 0},
        {",16d0:117e", false, 0, 0, 0},
        {"16d0:117e,,0403:ffa8", false, 0, 0, 0},
        {"16d0:117e 0403:ffa8", false, 0, 0, 0},
        {"16 d0:117e", false, 0, 0, 0},
        {"0000:117e", false, 0, 0, 0},
        {"g6d0:117e", false, 0, 0, 0},
        {"16d0:117e:1", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        UsbIdTable table{};
        // A failing parse must leave Count at 99, so a list rejected late, such as "16d0:117e,",
        // cannot leave its good leading items counted.
        table.Count = 99;  // untouched on failure
        EXPECT_EQ(UsbIdsParse(c.text, &table), c.ok) << (c.text ? c.text : "null");
        if (!c.ok) {
            EXPECT_EQ(table.Count, 99u) << c.text;
            continue;
        }
        EXPECT_EQ(table.Count, c.count) << (c.text ? c.text : "null");
        // Only the first entry is checked; the two-item case shows that leading blanks are skipped
        // before it.
        if (c.count > 0) {
            EXPECT_EQ(table.Vendor[0], c.vendor0) << c.text;
            EXPECT_EQ(table.Product[0], c.product0) << c.text;
        }
    }
}

// Ids 1001 onwards, each read as hexadecimal, fill the table exactly.
TEST(UsbIdsParse, AtMostTheTableSize)
{
    std::string text;
    for (size_t i = 1; i <= USB_IDS_MAX; ++i)
        text += (i > 1 ? "," : "") + std::to_string(1000 + i) + ":1";
    UsbIdTable table{};
    ASSERT_TRUE(UsbIdsParse(text.c_str(), &table));
    EXPECT_EQ(table.Count, USB_IDS_MAX);
    EXPECT_EQ(table.Vendor[USB_IDS_MAX - 1], 0x1032);  // "1032", read as hexadecimal
    // One id past the table size fails the whole parse rather than keeping the first USB_IDS_MAX
    // entries.
    text += ",2000:1";
    EXPECT_FALSE(UsbIdsParse(text.c_str(), &table));
}

// The cases zepcan's --usb-ids check runs too.
TEST(UsbIdsParse, SameVerdictsAsTheTool)
{
    for (const UsbIdsCase &c : UsbIdsCases()) {
        UsbIdTable table{};
        EXPECT_EQ(UsbIdsParse(c.text.c_str(), &table), c.ok) << '"' << c.text << '"';
    }
}

// Only the ids are set and every other field is zero, so each case adds just the fields it tests.
UsbDevRec Device(uint16_t vendor, uint16_t product)
{
    UsbDevRec d{};
    d.idVendor = vendor;
    d.idProduct = product;
    return d;
}

// Per the table: FTDI vendor 0403 with products 6001 or 6015 is Ftdi even with no FTDI driver
// bound, while 0403:ffa8 is Ftdi only once FtdiInterfaces is nonzero. FtdiInterfaces on another
// vendor counts for nothing, 16d0:117e comes from the CDC-ACM table, and a UsbIds entry makes a
// device Listed only on an exact vendor and product match.
TEST(UsbAdapterKind, FtdiChipsCdcAcmTableAndExtraIds)
{
    UsbIdTable extra{};
    ASSERT_TRUE(UsbIdsParse("1234:5678", &extra));
    struct Case {
        const char *what;
        uint16_t vendor, product;
        uint32_t ftdiBound;
        const UsbIdTable *extra;
        UsbAdapterKind kind;
    };
    const Case cases[] = {
        {"FTDI 6001 without driver", 0x0403, 0x6001, 0, nullptr, UsbAdapterKind::Ftdi},
        {"FTDI 6010", 0x0403, 0x6010, 1, nullptr, UsbAdapterKind::Ftdi},
        {"FTDI 6015", 0x0403, 0x6015, 0, nullptr, UsbAdapterKind::Ftdi},
        {"FTDI custom PID, FTDI driver", 0x0403, 0xffa8, 1, nullptr, UsbAdapterKind::Ftdi},
        {"FTDI custom PID, no FTDI driver", 0x0403, 0xffa8, 0, nullptr, UsbAdapterKind::None},
        {"FTDI driver on another vendor", 0x1111, 0x2222, 1, nullptr, UsbAdapterKind::None},
        {"CDC-ACM table", 0x16d0, 0x117e, 0, nullptr, UsbAdapterKind::CdcAcm},
        {"unknown", 0x1234, 0x5678, 0, nullptr, UsbAdapterKind::None},
        {"named by UsbIds", 0x1234, 0x5678, 0, &extra, UsbAdapterKind::Listed},
        {"other product of the named vendor", 0x1234, 0x5679, 0, &extra, UsbAdapterKind::None},
    };
    for (const Case &c : cases) {
        UsbDevRec d = Device(c.vendor, c.product);
        d.FtdiInterfaces = c.ftdiBound;
        EXPECT_EQ(UsbAdapterKindOf(&d, c.extra), c.kind) << c.what;
    }
    EXPECT_EQ(UsbAdapterKindOf(nullptr, nullptr), UsbAdapterKind::None);
}

// An FTDI device has one channel per interface whatever PortInterfaces holds, and one channel when
// the count is unknown. A CDC-ACM device has one channel per set bit of PortInterfaces, so 0x5
// gives two channels on interfaces 0 and 2, and no bits gives one channel on interface 0.
TEST(UsbAdapterChannels, CountInterfaceAndName)
{
    struct Case {
        const char *what;
        uint16_t vendor;
        uint32_t interfaces, ports;
        uint32_t count;
        uint32_t lastInterface;
    };
    const Case cases[] = {
        {"FTDI single", 0x0403, 1, 0x1, 1, 0},
        {"FTDI dual, one interface unbound", 0x0403, 2, 0x2, 2, 1},
        {"FTDI quad", 0x0403, 4, 0xF, 4, 3},
        {"FTDI, interfaces unknown", 0x0403, 0, 0, 1, 0},
        {"CDC-ACM: port on the first of two", 0x16d0, 2, 0x1, 1, 0},
        {"two CDC-ACM functions", 0x16d0, 4, 0x5, 2, 2},
        {"CDC-ACM without driver", 0x16d0, 2, 0, 1, 0},
    };
    for (const Case &c : cases) {
        UsbDevRec d = Device(c.vendor, 1);
        d.InterfaceCount = c.interfaces;
        d.PortInterfaces = c.ports;
        EXPECT_EQ(UsbChannelCount(&d), c.count) << c.what;
        // Asking for the last channel, count - 1, checks the interface index of the highest
        // channel.
        EXPECT_EQ(UsbChannelInterface(&d, c.count - 1), c.lastInterface) << c.what;
    }

    struct NameCase {
        const char *text;
        uint32_t channel, count;
        const char *sep;
        const char *expected;
    };
    // One channel keeps the text as it is; with more, the separator and a letter from A by channel
    // index are appended. The expected "SERA" shows the serial separator adds nothing, while the
    // description one adds a space, giving " D" for channel 3 of an empty text.
    const NameCase names[] = {
        {"SER", 0, 1, USB_SERIAL_SEP, "SER"},
        {"SER", 0, 2, USB_SERIAL_SEP, "SERA"},
        {"SER", 1, 2, USB_SERIAL_SEP, "SERB"},
        {"Dual RS232", 1, 2, USB_DESCRIPTION_SEP, "Dual RS232 B"},
        {"", 3, 4, USB_DESCRIPTION_SEP, " D"},
    };
    for (const NameCase &n : names) {
        char *name = UsbChannelName(n.text, n.channel, n.count, n.sep);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, n.expected);
        MemFree(name);
    }
    EXPECT_EQ(UsbChannelName(nullptr, 0, 2, USB_SERIAL_SEP), nullptr);
}

}  // namespace
