// Adapters beyond the three FTDI products: CDC-ACM adapters, FTDI chips with
// their own product id, ids named by UsbIds, and the channels of a
// dual-channel chip. Each is listed with its port and location, and opened
// by the serial number the list shows, with the simulated adapter serving
// its tty.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/memory.h"
#include "config/varlist.h"
#include "core/objlist.h"
#include "discovery/devlist.h"
#include "discovery/pnp.h"
#include "discovery/usb_adapters.h"
#include "discovery/usb_lookup.h"
#include "platform/usb.h"
#include "sim/sim.h"
#include "slcan/device.h"
#include "slcan/engine.h"
#include "unit/temp_log.h"
#include "usb/pnp_settle.h"
#include "usb/usb_testbed.h"

namespace {

constexpr uint32_t M = VAR_MASK_DRIVER;

// What the list shows for one entry.
struct Listed {
    // Tty takes the entry's AdapterName and LocationId its AdapterId, as List() copies them below.
    std::string Serial, Description, Tty;
    uint32_t LocationId;
};

class AdapterKinds : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(UsbTestbed::InMockEnvironment()) << "run under umockdev-wrapper";
        ASSERT_TRUE(log_.Open());
        ASSERT_EQ(ObjRootCreate(), 0);
    }

    // Devices are destroyed before their simulated adapters stop and before the plug-and-play
    // stop, and the options are reset with a null table so the next test starts without the ids
    // this one set.
    void TearDown() override
    {
        for (SlcanDevice *&d : devices_)
            SlcanDestroy(&d);
        for (auto &s : sims_)
            s->Stop();
        DevListSetOptions(nullptr, false);
        PnpStop();
        ObjRootDestroy();
    }

    // Adds the device and serves each of its channels' ttys with a simulated adapter.
    std::string AddServed(const FakeUsbDevice &d)
    {
        std::string path = bed_.Add(d);
        // One simulated adapter per channel, pushed in channel order, so sims_[first + ch] serves
        // channel ch; a device without a tty adds none, which shifts the indexes of later
        // adapters.
        for (uint32_t ch = 0; ch < d.Channels && d.WithTty; ++ch) {
            int fd = bed_.DevFd(bed_.Tty(path, ch));
            EXPECT_GE(fd, 0);
            // The simulator gets its own duplicate of the descriptor.
            auto sim = std::make_unique<SimAdapter>(dup(fd));
            EXPECT_TRUE(sim->Start()) << sim->Error();
            sims_.push_back(std::move(sim));
        }
        return path;
    }

    // The default empty text parses to an empty id table; the options are set only after the
    // start, so the list the start built is then redone with them.
    void StartList(const char *ids = "")
    {
        ASSERT_EQ(PnpStart(), 0);
        UsbIdTable table{};
        ASSERT_TRUE(UsbIdsParse(ids, &table));
        DevListSetOptions(&table, true);
    }

    // Each entry is copied into strings before the array is freed, so the result outlives it; a
    // count of 0 gives an empty vector.
    static std::vector<Listed> List()
    {
        CanDevListEntry *array = nullptr;
        int32_t n = DevListGet(&array, 0);
        std::vector<Listed> out;
        for (int32_t i = 0; i < n; ++i)
            out.push_back({array[i].SerialNumber, array[i].Description, array[i].AdapterName, array[i].AdapterId});
        MemFree(array);
        return out;
    }

    // Opens a new device by serial number and starts the bus; the result of the open.
    int32_t OpenBySerial(const std::string &serial)
    {
        SlcanDevice *dev = SlcanCreate();
        EXPECT_NE(dev, nullptr);
        devices_.push_back(dev);
        VarSetAsLong("ComDrvType", 1, M, dev->Vars);
        VarSetAsString("Snr", serial.c_str(), M, dev->Vars);
        int32_t r = SlcanOpen(dev);
        if (r == 0) {
            SlcanCmdRec rec{dev->Index, 0};
            EXPECT_EQ(SlcanExecuteCommand(dev, SlcanModeToCommand(1), &rec, sizeof rec), 0);
        }
        return r;
    }

    UsbTestbed bed_;
    std::vector<std::unique_ptr<SimAdapter>> sims_;
    std::vector<SlcanDevice *> devices_;
    TempLogFile log_;
};

// Defaults to a vendor and product that no FTDI rule covers, so only the CDC-ACM path can list it.
FakeUsbDevice Acm(const char *serial, const char *ports, uint16_t vendor = 0x16d0, uint16_t product = 0x117e)
{
    FakeUsbDevice d;
    d.Vendor = vendor;
    d.Product = product;
    d.Bcd = 0x0200;  // an FTDI chip type's number, which must not make it one
    d.Manufacturer = "Maker";
    d.ProductText = "CAN adapter";
    d.Serial = serial;
    d.Ports = ports;
    d.Acm = true;
    return d;
}

TEST_F(AdapterKinds, CdcAcmAdapterIsListedWithPortAndLocationAndOpensBySerial)
{
    std::string path = AddServed(Acm("ACM1", "2"));
    StartList();
    std::vector<Listed> list = List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Serial, "ACM1");
    EXPECT_EQ(list[0].Description, "CAN adapter");
    EXPECT_EQ(list[0].Tty, bed_.Tty(path));
    EXPECT_EQ(list[0].Tty.find("/dev/ttyACM"), 0u) << list[0].Tty;
    // The location puts the bus number before the port path digits: bus 1, port "2" gives 0x12.
    EXPECT_EQ(list[0].LocationId, 0x12u);

    ASSERT_EQ(OpenBySerial("ACM1"), 0) << log_.Read();
    EXPECT_TRUE(sims_[0]->WaitForLine("O", 10000));
    EXPECT_TRUE(WaitUntil([&] { return ListedOpenIndex("ACM1") == devices_[0]->Index; }));
}

TEST_F(AdapterKinds, FtdiChipWithItsOwnProductIdCountsWhenTheFtdiDriverServesIt)
{
    struct Case {
        const char *serial;
        uint16_t product;
        const char *driver;
        bool withTty;
        bool listed;
    };
    // NODRIVER has no tty and GENERIC is served by another serial driver, so only CUSTOM is
    // listed; having no tty adds no simulated adapter, so sims_[0] serves CUSTOM.
    const Case cases[] = {
        {"CUSTOM", 0xffa8, "ftdi_sio", true, true},
        {"NODRIVER", 0xffa9, "ftdi_sio", false, false},
        {"GENERIC", 0xffaa, "usbserial_generic", true, false},
    };
    int port = 1;
    for (const Case &c : cases) {
        FakeUsbDevice d;
        d.Product = c.product;
        d.Serial = c.serial;
        d.Ports = std::to_string(port++);
        d.UsbSerialDriver = c.driver;
        d.WithTty = c.withTty;
        AddServed(d);
    }
    StartList();
    std::vector<Listed> list = List();
    for (const Case &c : cases) {
        bool found = false;
        for (const Listed &l : list)
            found = found || l.Serial == c.serial;
        EXPECT_EQ(found, c.listed) << c.serial;
    }
    ASSERT_EQ(OpenBySerial("CUSTOM"), 0) << log_.Read();
    EXPECT_TRUE(sims_[0]->WaitForLine("O", 10000));
    // GENERIC's tty exists but it is not listed, so the open finds no adapter.
    EXPECT_EQ(OpenBySerial("GENERIC"), ERR_NO_HARDWARE);
}

TEST_F(AdapterKinds, UsbIdsAddAdaptersToTheListAndTheLookup)
{
    AddServed(Acm("OWN1", "3", 0x1234, 0x5678));
    StartList();
    // With the empty id table this vendor and product are neither listed nor found by the lookup.
    EXPECT_TRUE(List().empty());
    UsbAdapterKey key{0x0403, 0x6001, 0, "OWN1", nullptr, 5};
    UsbAdapter found{};
    EXPECT_EQ(UsbAdapterFind(&key, &found), PLAT_USB_NOT_FOUND);

    UsbIdTable ids{};
    // Only the second id matches the adapter; the first names a product nothing here has.
    ASSERT_TRUE(UsbIdsParse("16d0:117f, 1234:5678", &ids));
    DevListSetOptions(&ids, true);
    std::vector<Listed> list = List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Serial, "OWN1");
    // Bus 1, port "3" gives 0x13.
    EXPECT_EQ(list[0].LocationId, 0x13u);
    ASSERT_EQ(UsbAdapterFind(&key, &found), PLAT_USB_OK);
    EXPECT_EQ(found.VendorId, 0x1234);
    ASSERT_EQ(OpenBySerial("OWN1"), 0) << log_.Read();
    EXPECT_TRUE(sims_[0]->WaitForLine("O", 10000));
}

TEST_F(AdapterKinds, EveryChannelOfADualChipOpensByTheSerialTheListShows)
{
    // The FTDI chip runs first, so StartList starts plug-and-play once; the CDC-ACM pass only
    // changes the options on the running list.
    for (bool acm : {false, true}) {
        SCOPED_TRACE(acm ? "two CDC-ACM functions" : "FTDI dual-channel chip");
        FakeUsbDevice d = acm ? Acm("TWIN", "4") : FakeUsbDevice{};
        if (!acm) {
            d.Product = 0x6010;
            d.Bcd = 0x0700;
            d.Serial = "DUAL";
            d.ProductText = "Dual RS232";
            d.Ports = "5";
        }
        d.Channels = 2;
        std::string path = AddServed(d);
        // AddServed has just pushed two simulated adapters, one per channel, and these are the
        // last two.
        size_t firstSim = sims_.size() - 2;
        if (acm)
            DevListSetOptions(nullptr, true);
        else
            StartList();
        // The refresh makes the device just added appear without waiting for the hot-plug
        // schedule.
        DevListRefresh();

        std::vector<Listed> list = List();
        std::vector<Listed> mine;
        for (const Listed &l : list)
            if (l.Serial.rfind(d.Serial, 0) == 0)
                mine.push_back(l);
        ASSERT_EQ(mine.size(), 2u);
        const std::string base = d.Serial;
        // Each channel's serial gets its letter, A then B, and the second channel's description
        // ends in " B".
        EXPECT_EQ(mine[0].Serial, base + "A");
        EXPECT_EQ(mine[1].Serial, base + "B");
        EXPECT_EQ(mine[1].Description, std::string(d.ProductText) + " B");
        for (size_t ch = 0; ch < mine.size(); ++ch) {
            SCOPED_TRACE(mine[ch].Serial);
            EXPECT_EQ(mine[ch].Tty, bed_.Tty(path, static_cast<uint32_t>(ch)));
            auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(OpenBySerial(mine[ch].Serial), 0) << log_.Read();
            // The listed serial is found at once, not after retries.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            EXPECT_TRUE(sims_[firstSim + ch]->WaitForLine("O", 10000));
            EXPECT_TRUE(WaitUntil([&] { return ListedOpenIndex(mine[ch].Serial) == devices_.back()->Index; }));
        }
        // Clearing the devices after each pass keeps devices_.back() equal to the device opened
        // last.
        for (SlcanDevice *&dev : devices_)
            SlcanDestroy(&dev);
        devices_.clear();
    }
}

TEST_F(AdapterKinds, AnAdapterInUseFailsAtOnceWithoutRetries)
{
    FakeUsbDevice d;
    d.Serial = "BUSY";
    AddServed(d);
    StartList();
    ASSERT_EQ(OpenBySerial("BUSY"), 0) << log_.Read();
    auto start = std::chrono::steady_clock::now();
    // The same serial is already held by the first device, so this second open fails.
    EXPECT_EQ(OpenBySerial("BUSY"), ERR_NO_HARDWARE);
    // Seven tries would take six seconds; a port in use is not going to
    // appear, so the first answer is the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(log_.Read().find("FEHLER: Open CAN-Device ( Snr.:BUSY): [3] Device not opend\n"), std::string::npos)
        << log_.Read();
}

}  // namespace
