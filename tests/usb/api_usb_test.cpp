// The exports on fake USB adapters: device count and list, the blocks they
// hand out, plug-and-play callbacks in both styles and the plug-and-play
// binding of an application's event object.
#include <unistd.h>

#include "api/api_fixture.h"
#include "usb/usb_testbed.h"

namespace {

class ApiUsbTest : public ApiTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(UsbTestbed::InMockEnvironment()) << "run under umockdev-wrapper";
        ApiTest::SetUp();
    }

    // A listed adapter; with served, the simulated adapter answers on its tty.
    std::string AddAdapter(const char *serial, const char *ports, bool served = false)
    {
        FakeUsbDevice d;
        d.Serial = serial;
        d.Ports = ports;
        std::string path = bed_.Add(d);
        if (served) {
            int fd = bed_.DevFd(bed_.Tty(path));
            EXPECT_GE(fd, 0);
            sims_.push_back(std::make_unique<SimAdapter>(dup(fd)));
            EXPECT_TRUE(sims_.back()->Start()) << sims_.back()->Error();
        }
        return path;
    }

    static std::vector<CallbackLog::Pnp> PnpCalls() { return Recorded().PnpSnapshot(); }

    UsbTestbed bed_;
};

TEST_F(ApiUsbTest, DeviceListCountAndPlugAndPlay)
{
    AddAdapter("ZEP1", "1");
    ASSERT_EQ(CanExInitDriver(LogOptions(LOG_API | LOG_ERROR).c_str()), 0);
    EXPECT_EQ(CanExGetDeviceCount(0), 1);
    EXPECT_EQ(CanExGetDeviceCount(2), 0);
    CanDevListEntry *list = nullptr;
    ASSERT_EQ(CanExGetDeviceList(&list, 0), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0].SerialNumber, "ZEP1");
    EXPECT_STREQ(list[0].Description, "USB-CAN");
    EXPECT_EQ(list[0].OpenIndex, CAN_INDEX_INVALID);
    CanDevListEntry *kept = nullptr;
    ASSERT_EQ(CanExGetDeviceList(&kept, 0), 1);
    void *block = list;
    EXPECT_EQ(CanExDataFree(&block), 0);

    // The call thread tells of the change.
    CanSetPnPEventCallback(RecordPnp);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_PNP), 0);
    std::string second = AddAdapter("ZEP2", "2");
    ASSERT_TRUE(WaitUntil([] { return !Recorded().PnpSnapshot().empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(PnpCalls()[0].Index, 0u);
    EXPECT_EQ(PnpCalls()[0].Value, 0);
    EXPECT_EQ(CanExGetDeviceCount(0), 2);

    // Bound to the application's event object instead.
    CanEventObj *ev = CanExCreateEvent();
    static auto *keptEvents = new std::vector<CanEventObj *>;
    keptEvents->push_back(ev);
    EXPECT_EQ(CanExSetObjEvent(0, CAN_SOURCE_PNP, ev, 0x20), 0);
    bed_.Remove(second);
    EXPECT_EQ(CanExWaitForEvent(ev, 30000), 0x20u);
    EXPECT_EQ(CanExGetDeviceCount(0), 1);

    CanDownDriver();
    EXPECT_NE(LogContents().find("FEHLER [CanDownDriver]: User-Speicher nicht freigegeben (Call:CanExGetDeviceList Adr:" +
                                 HexAddr(kept) + ")\n"),
              std::string::npos)
        << LogContents();
    EXPECT_EQ(CanExGetDeviceCount(0), 0);
}

TEST_F(ApiUsbTest, LegacyPlugAndPlayReportsTheDevicesPresence)
{
    std::string first = AddAdapter("ZEP1", "1", true);
    ASSERT_EQ(CanInitDriver("ComDrvType=1;Snr=ZEP1"), 0);
    CanSetPnPEventCallback(RecordPnp);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_PNP), 0);
    ASSERT_EQ(CanDeviceOpen(0, ""), 0);
    ASSERT_EQ(CanSetMode(0, OP_CAN_START, 0), 0);
    EXPECT_EQ(sims_[0]->Channel(), SimChannel::Open);
    ASSERT_TRUE(WaitUntil([] {
        CanDevListEntry *list = nullptr;
        int32_t n = CanExGetDeviceList(&list, 0);
        bool open = n == 1 && list[0].OpenIndex == 0;
        void *block = list;
        CanExDataFree(&block);
        return open;
    }, std::chrono::seconds(30)));

    // Any change of the list asks whether the legacy device is there: it is.
    AddAdapter("ZEP2", "2");
    ASSERT_TRUE(WaitUntil([] { return !Recorded().PnpSnapshot().empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(PnpCalls().back().Index, 0u);
    EXPECT_EQ(PnpCalls().back().Value, 1);

    // Closed and then unplugged: gone.
    EXPECT_EQ(CanDeviceClose(0), 0);
    bed_.Remove(first);
    ASSERT_TRUE(WaitUntil([] { return Recorded().PnpSnapshot().back().Value == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(PnpCalls().back().Index, 0u);
}

}  // namespace
