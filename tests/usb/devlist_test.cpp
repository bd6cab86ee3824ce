// The device list as the application and the device open see it: records,
// adapter choice, open state per slot, legacy connection state.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/event.h"
#include "discovery/devlist.h"
#include "discovery/pnp.h"
#include "usb/pnp_settle.h"
#include "usb/usb_testbed.h"

namespace {

constexpr uint32_t kPnpBit = 0x8;

uint32_t OpenIndexOf(const std::string &serial) { return ListedOpenIndex(serial); }

class DevListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(UsbTestbed::InMockEnvironment()) << "run under umockdev-wrapper";
        const char *serials[] = {"S1", "S2", "0123456789ABCDEF" /* 16 characters */};
        int port = 1;
        for (const char *s : serials) {
            FakeUsbDevice d;
            d.Ports = std::to_string(port++);
            d.Serial = s;
            paths.push_back(bed.Add(d));
        }
        ev = EventCreate();
        ASSERT_NE(ev, nullptr);
        EventSetMask(ev, 0xFFFFFFFFu);
        ASSERT_EQ(PnpStart(), 0);
        PnpBindEvent(ev, kPnpBit);
    }

    void TearDown() override
    {
        PnpStop();
        EventDestroy(&ev);
    }

    void Settle() { SettlePnp("S2"); }

    UsbTestbed bed;
    std::vector<std::string> paths;
    EventObj *ev = nullptr;
};

TEST_F(DevListTest, CountAndRecords)
{
    EXPECT_EQ(DevListCount(0), 3);
    EXPECT_EQ(DevListCount(1), 0);

    CanDevListEntry *array = reinterpret_cast<CanDevListEntry *>(1);
    EXPECT_EQ(DevListGet(&array, 1), 0);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(DevListGet(nullptr, 0), ERR_PARAM);

    ASSERT_EQ(DevListGet(&array, 0), 3);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&array[0]);
    EXPECT_EQ(array[0].OpenIndex, 0xFFFFFFFFu);
    EXPECT_EQ(array[0].AdapterId, 0u);
    for (size_t i = 8; i < 263; ++i)
        ASSERT_EQ(bytes[i], 0) << "AdapterName byte " << i;
    EXPECT_STREQ(array[0].SerialNumber, "S1");
    EXPECT_STREQ(array[0].Description, "USB-CAN");
    const uint32_t features[5] = {16, 0, 1, 0, 0};
    EXPECT_EQ(std::memcmp(array[0].Features, features, sizeof features), 0);
    // A serial number too long for the field is cut to 15 characters.
    EXPECT_STREQ(array[2].SerialNumber, "0123456789ABCDE");
    MemFree(array);
}

TEST_F(DevListTest, LongDescriptionIsCut)
{
    std::string longText(80, 'd');
    FakeUsbDevice d;
    d.Ports = "9";
    d.Serial = "LONG";
    d.ProductText = longText.c_str();
    bed.Add(d);
    DevEntry *copy = DevListFindForOpen("LONG");  // rebuilds the list
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->Description, longText);
    DevEntryFree(&copy);
    EXPECT_EQ(copy, nullptr);
    CanDevListEntry *array = nullptr;
    ASSERT_EQ(DevListGet(&array, 0), 4);
    EXPECT_EQ(std::string(array[3].Description), longText.substr(0, 64));
    MemFree(array);
}

TEST_F(DevListTest, FindForOpen)
{
    DevEntry *e = DevListFindForOpen("NOPE");
    EXPECT_EQ(e, nullptr);
    e = DevListFindForOpen("s1");  // exact, case counts
    EXPECT_EQ(e, nullptr);

    e = DevListFindForOpen("S2");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->Serial, "S2");
    EXPECT_EQ(e->Next, nullptr);
    DevEntryFree(&e);

    e = DevListFindForOpen(nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->Serial, "S1");
    DevEntryFree(&e);

    // With the first adapter open, no serial number picks the next one.
    DevSlotUpdate(CAN_INDEX_OF_SLOT(1), "S1", DEV_OPEN_USB, 1);
    e = DevListFindForOpen("");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->Serial, "S2");
    DevEntryFree(&e);

    // An adapter plugged in since is found: the lookup reads the bus anew.
    FakeUsbDevice d;
    d.Ports = "7";
    d.Serial = "NEW";
    bed.Add(d);
    e = DevListFindForOpen("NEW");
    ASSERT_NE(e, nullptr);
    DevEntryFree(&e);
}

TEST_F(DevListTest, FindForOpenFallsBackToFirstWhenAllAreOpen)
{
    DevSlotUpdate(CAN_INDEX_OF_SLOT(1), "S1", DEV_OPEN_USB, 1);
    DevSlotUpdate(CAN_INDEX_OF_SLOT(2), "S2", DEV_OPEN_USB, 1);
    // The 16-character serial never counts as open, so open it differently:
    // take it off the bus.
    bed.Remove(paths[2]);
    DevEntry *e = DevListFindForOpen(nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->Serial, "S1");
    EXPECT_EQ(e->OpenIndex, CAN_INDEX_OF_SLOT(1));
    DevEntryFree(&e);
}

TEST_F(DevListTest, OpenShownWithoutEventCloseWithEvent)
{
    const uint32_t signals = PnpGetStats().Signals;
    // The device open: silent.
    DevSlotUpdate(CAN_INDEX_OF_SLOT(1), "S1", DEV_OPEN_USB, 1);
    ASSERT_TRUE(WaitUntil([] { return OpenIndexOf("S1") == 0x00100000u; }));
    Settle();
    EXPECT_EQ(PnpGetStats().Signals, signals);
    EXPECT_EQ(EventWait(ev, 1), 0u);

    // The main thread ends (adapter lost or closed while running): not silent.
    DevSlotUpdate(CAN_INDEX_OF_SLOT(1), nullptr, 0, 0);
    ASSERT_TRUE(WaitUntil([&] { return PnpGetStats().Signals == signals + 1; }));
    EXPECT_EQ(OpenIndexOf("S1"), DEV_NOT_OPEN);
    EXPECT_EQ(EventWait(ev, 1000), kPnpBit);
}

TEST_F(DevListTest, LongSerialNeverShownOpen)
{
    const char *longSerial = "0123456789ABCDEF";
    DevSlotUpdate(CAN_INDEX_OF_SLOT(3), longSerial, DEV_OPEN_USB, 1);
    Settle();
    EXPECT_EQ(OpenIndexOf("0123456789ABCDE"), DEV_NOT_OPEN);
    DevEntry *e = DevListFindForOpen(longSerial);  // and after a rebuild
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->OpenIndex, DEV_NOT_OPEN);
    DevEntryFree(&e);
    EXPECT_EQ(OpenIndexOf("0123456789ABCDE"), DEV_NOT_OPEN);
}

TEST_F(DevListTest, ClosedSlotDoesNotHideAnotherSlotsOpen)
{
    // Slot 5 opened S1 and closed again (its serial stays); slot 1 has S1 open.
    DevSlotUpdate(CAN_INDEX_OF_SLOT(5), "S1", DEV_OPEN_USB, 1);
    DevSlotUpdate(CAN_INDEX_OF_SLOT(5), nullptr, 0, 1);
    DevSlotUpdate(CAN_INDEX_OF_SLOT(1), "S1", DEV_OPEN_USB, 1);
    Settle();
    EXPECT_EQ(OpenIndexOf("S1"), CAN_INDEX_OF_SLOT(1));
}

TEST_F(DevListTest, ReopenWithAnotherSerialClearsTheOld)
{
    DevSlotUpdate(CAN_INDEX_OF_SLOT(1), "S1", DEV_OPEN_USB, 1);
    ASSERT_TRUE(WaitUntil([] { return OpenIndexOf("S1") == CAN_INDEX_OF_SLOT(1); }));
    DevSlotUpdate(CAN_INDEX_OF_SLOT(1), nullptr, 0, 1);
    DevSlotUpdate(CAN_INDEX_OF_SLOT(1), "S2", DEV_OPEN_USB, 1);
    ASSERT_TRUE(WaitUntil([] { return OpenIndexOf("S2") == CAN_INDEX_OF_SLOT(1); }));
    EXPECT_EQ(OpenIndexOf("S1"), DEV_NOT_OPEN);
}

TEST_F(DevListTest, RestartForgetsWhatWasOpenBeforeTheStop)
{
    // A device still open at shutdown is destroyed after the plug-and-play
    // stop, so its slot keeps the open state; the next start must not list
    // its adapter as open by a device that no longer exists.
    DevSlotUpdate(CAN_INDEX_OF_SLOT(1), "S1", DEV_OPEN_USB, 1);
    ASSERT_TRUE(WaitUntil([] { return OpenIndexOf("S1") == CAN_INDEX_OF_SLOT(1); }));
    PnpStop();
    ASSERT_EQ(PnpStart(), 0);
    EXPECT_EQ(OpenIndexOf("S1"), DEV_NOT_OPEN);
}

TEST_F(DevListTest, LegacyStateTransitions)
{
    // The only test that asks: the first answer after loading is 0 or 1.
    EXPECT_EQ(DevLegacyState(), 0);
    EXPECT_EQ(DevLegacyState(), -1);
    DevSlotUpdate(CAN_INDEX_OF_SLOT(0), "S1", DEV_OPEN_USB, 1);
    EXPECT_EQ(DevLegacyState(), 1);
    EXPECT_EQ(DevLegacyState(), -1);
    // Closed, but its adapter is still plugged in: still connected.
    DevSlotUpdate(CAN_INDEX_OF_SLOT(0), nullptr, 0, 1);
    EXPECT_EQ(DevLegacyState(), -1);
    // Pulled out: the next rebuild shows it gone.
    bed.Remove(paths[0]);
    DevEntry *e = DevListFindForOpen("S1");
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(DevLegacyState(), 0);
    EXPECT_EQ(DevLegacyState(), -1);
    // Plugged in again (elsewhere: the fake bus cannot reuse a removed port).
    FakeUsbDevice d;
    d.Ports = "4";
    d.Serial = "S1";
    bed.Add(d);
    e = DevListFindForOpen("S1");
    DevEntryFree(&e);
    EXPECT_EQ(DevLegacyState(), 1);
}

TEST(DevListStopped, NothingWithoutPlugAndPlay)
{
    ASSERT_TRUE(UsbTestbed::InMockEnvironment());
    UsbTestbed bed;
    FakeUsbDevice d;
    bed.Add(d);
    CanDevListEntry *array = reinterpret_cast<CanDevListEntry *>(1);
    EXPECT_EQ(DevListGet(&array, 0), 0);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(DevListCount(0), 0);
    EXPECT_EQ(DevListFindForOpen(nullptr), nullptr);
    DevSlotUpdate(CAN_INDEX_OF_SLOT(2), "A1", DEV_OPEN_USB, 1);  // ignored, no crash
    PnpStop();                                                   // harmless when not started
}

}  // namespace
