// USB enumeration, the adapter lookup on it, and hot-plug on Windows. Wine shows no USB
// devices and sends no arrivals, so the snapshot comes from an injected
// source and the hot-plug messages are handed to the monitor's window, as
// the system would send them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/usb_lookup.h"
#include "platform/usb.h"
#include "platform/wake.h"
#include "platform/windows/usb_monitor.h"
#include "platform/windows/usb_snapshot.h"
#include "platform/windows/win.h"

#include <dbt.h>

namespace {

// InstanceId uses std::to_string, which is decimal, so pid 0x6010 yields
// "USB\VID_0403&PID_24592\DUAL1". A null serial leaves HasSerial false and falls back to the fixed
// suffix "5&1&0".
WinUsbDevice Device(uint16_t pid, uint32_t bus, const char *ports, const char *serial, const char *product,
                    std::vector<std::string> com)
{
    WinUsbDevice d;
    d.VendorId = 0x0403;
    d.ProductId = pid;
    d.BcdDevice = 0x0600;
    d.BusNumber = bus;
    d.PortPath = ports;
    d.InstanceId = std::string("USB\\VID_0403&PID_") + std::to_string(pid) + "\\" + (serial ? serial : "5&1&0");
    d.HasManufacturer = true;
    d.Manufacturer = "FTDI";
    d.HasSerial = serial != nullptr;
    d.Serial = serial ? serial : "";
    d.HasProduct = product != nullptr;
    d.Product = product ? product : "";
    d.ComPorts = std::move(com);
    return d;
}

// Given out of order: the snapshot sorts by bus, then port path.
int32_t FakeSystem(std::vector<WinUsbDevice> *devices)
{
    devices->push_back(Device(0x6010, 2, "1", "DUAL1", "Dual RS232", {"\\\\.\\COM5", "\\\\.\\COM6"}));
    // On bus 1, "2.10" comes before "2.3" in this list. The expected order puts 2.3 first, so path
    // parts are compared as numbers and not as text.
    devices->push_back(Device(0x6001, 1, "2.10", "FT000002", "USB <-> Serial", {"\\\\.\\COM4"}));
    devices->push_back(Device(0x6001, 1, "2.3", "FT000001", "USB <-> Serial", {"\\\\.\\COM3"}));
    // A device with no COM ports, which is the "no port driver" case below.
    devices->push_back(Device(0x6015, 1, "4", "NODRIVER", "FT230X", {}));
    // The mouse gets a different vendor id, so it counts as an adapter only when a key names its
    // ids.
    WinUsbDevice mouse = Device(0xC077, 1, "1", nullptr, "Mouse", {});
    mouse.VendorId = 0x046D;
    devices->push_back(mouse);
    return PLAT_USB_OK;
}

class WinUsbTest : public ::testing::Test {
protected:
    // Every test in this fixture sees only FakeSystem's devices, and TearDown clears the injected
    // source by passing nullptr.
    void SetUp() override { WinUsbSetSnapshotSource(FakeSystem); }
    void TearDown() override { WinUsbSetSnapshotSource(nullptr); }
};

TEST_F(WinUsbTest, EnumerationIsOrderedByBusAndPortPath)
{
    std::vector<std::string> seen;
    // The callback returns 0 for every device. The count is all five devices, the mouse included,
    // in bus-then-path order.
    int32_t n = PlatUsbEnumerate(
        [](const PlatUsbDeviceInfo *d, void *user) {
            static_cast<std::vector<std::string> *>(user)->push_back(std::to_string(d->BusNumber) + ":" +
                                                                     d->PortPath);
            return int32_t(0);
        },
        &seen);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(seen, (std::vector<std::string>{"1:1", "1:2.3", "1:2.10", "1:4", "2:1"}));
}

// The lookup every platform shares, on the snapshot's devices: each serial
// channel is one interface with a COM port, served by FTDI's port driver.
TEST_F(WinUsbTest, AdaptersAreFoundByEachKey)
{
    struct Case {
        const char *What;
        UsbAdapterKey Key;
        int32_t Result;
        const char *Port;
        const char *Serial;
    } cases[] = {
        {"first found", {0, 0, 0, "", "", 0}, PLAT_USB_OK, "\\\\.\\COM3", "FT000001"},
        {"serial", {0, 0, 0, "FT000002", "", 0}, PLAT_USB_OK, "\\\\.\\COM4", "FT000002"},
        {"location", {0, 0, 0x123, "", "", 0}, PLAT_USB_OK, "\\\\.\\COM3", "FT000001"},
        {"second channel by serial", {0, 0, 0, "DUAL1B", "", 0}, PLAT_USB_OK, "\\\\.\\COM6", "DUAL1B"},
        {"description", {0, 0, 0, "", "Dual RS232 A", 0}, PLAT_USB_OK, "\\\\.\\COM5", "DUAL1A"},
        {"type 6 adds the channel letter", {0, 0, 0, "DUAL1", "", 6}, PLAT_USB_OK, "\\\\.\\COM5", "DUAL1A"},
        {"no port driver", {0, 0, 0, "NODRIVER", "", 0}, PLAT_USB_NO_PORT, nullptr, nullptr},
        {"unknown serial", {0, 0, 0, "NOPE", "", 0}, PLAT_USB_NOT_FOUND, nullptr, nullptr},
        {"not an adapter", {0, 0, 0, "", "Mouse", 0}, PLAT_USB_NOT_FOUND, nullptr, nullptr},
        {"its ids widen the lookup", {0x046D, 0xC077, 0, "", "Mouse", 0}, PLAT_USB_NO_PORT, nullptr, nullptr},
    };
    // The dual device's serial is DUAL1, but its channels are reported as DUAL1A on COM5 and
    // DUAL1B on COM6. The lookup therefore gives each channel the serial with a letter appended.
    // Port and Serial are checked only when the expected result is PLAT_USB_OK.
    for (const Case &c : cases) {
        // Zeroed, so any fields the lookup leaves unset read as empty.
        UsbAdapter a{};
        EXPECT_EQ(UsbAdapterFind(&c.Key, &a), c.Result) << c.What;
        if (c.Result != PLAT_USB_OK)
            continue;
        EXPECT_STREQ(a.TtyPath, c.Port) << c.What;
        EXPECT_STREQ(a.SerialNr, c.Serial) << c.What;
    }
}

TEST_F(WinUsbTest, TheComPortOfAChannelIsFoundByInstanceId)
{
    char path[64];
    // The second argument selects the channel: 1 gives the device's second COM path, 2 is past its
    // two ports and gives NO_PORT, and an unknown instance gives NOT_FOUND.
    EXPECT_EQ(PlatUsbFindTty("USB\\VID_0403&PID_24592\\DUAL1", 1, path, sizeof path), PLAT_USB_OK);
    EXPECT_STREQ(path, "\\\\.\\COM6");
    EXPECT_EQ(PlatUsbFindTty("USB\\VID_0403&PID_24592\\DUAL1", 2, path, sizeof path), PLAT_USB_NO_PORT);
    EXPECT_EQ(PlatUsbFindTty("USB\\NOTHING", 0, path, sizeof path), PLAT_USB_NOT_FOUND);
}

TEST(WinUsbSystem, TheSystemQueryAnswers)
{
    // Wine lists no USB devices; a Windows machine lists what is attached.
    EXPECT_GE(PlatUsbEnumerate(nullptr, nullptr), 0);
}

// Delivers a device-interface change to the monitor's window and waits up to 5 s for it to be
// handled. SendMessageTimeoutW returns 0 on failure or timeout, which makes this return false.
bool Send(HWND window, WPARAM what)
{
    // The header is zeroed apart from its size and type, which are the fields a receiver checks.
    DEV_BROADCAST_DEVICEINTERFACE_W change{};
    change.dbcc_size = sizeof change;
    change.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(window, WM_DEVICECHANGE, what, reinterpret_cast<LPARAM>(&change),
                               SMTO_NORMAL, 5000, &result) != 0;
}

TEST(WinUsbMonitor, ArrivalAndRemovalWakeAndQueueInOrder)
{
    PlatUsbMonitor *m = PlatUsbMonitorOpen();
    ASSERT_NE(m, nullptr);
    PlatWakeSource *wake = PlatUsbMonitorWakeSource(m);
    ASSERT_NE(wake, nullptr);
    HWND window = WinUsbMonitorWindow(m);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(PlatUsbMonitorRead(m), PLAT_USB_EVENT_NONE);

    ASSERT_TRUE(Send(window, DBT_DEVICEARRIVAL)) << "the monitor's thread does not take messages";
    ASSERT_TRUE(Send(window, DBT_DEVNODES_CHANGED));  // not of a device interface: ignored
    ASSERT_TRUE(Send(window, DBT_DEVICEREMOVECOMPLETE));
    // Each Send returned only after its message was handled, so a single wait sees the source
    // already signalled.
    EXPECT_EQ(PlatWaitTwo(nullptr, wake, 5000), PLAT_WAIT_SECOND);
    // Events come out in the order they arrived, and the DBT_DEVNODES_CHANGED message adds none.
    EXPECT_EQ(PlatUsbMonitorRead(m), PLAT_USB_EVENT_ADD);
    EXPECT_EQ(PlatUsbMonitorRead(m), PLAT_USB_EVENT_REMOVE);
    EXPECT_EQ(PlatUsbMonitorRead(m), PLAT_USB_EVENT_NONE);
    EXPECT_EQ(PlatWaitTwo(nullptr, wake, 10), PLAT_WAIT_TIMEOUT) << "the empty read resets the source";
    // Close also clears the caller's pointer.
    PlatUsbMonitorClose(&m);
    EXPECT_EQ(m, nullptr);
}

}  // namespace
