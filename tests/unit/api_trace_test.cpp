// Trace lines and results of the exports while no driver is set up, with the
// log opened through the log's own routines.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/callbacks.h"
#include "api/records.h"
#include "core/event.h"
#include "unit/log_file_fixture.h"
#include "zepslcan.h"

namespace {

// The exit text every export writes while no driver is set up; the rows compare whole lines, so
// changing this text changes most expected results.
const std::string kNotInit = "Treiber nicht Initialisiert";

// Builds one exit line. For example, Exit("CanSetMode", kNotInit) gives "API-Call Exit:
// CanSetMode, result: " followed by kNotInit.
std::string Exit(const char *name, const std::string &text)
{
    return std::string("API-Call Exit: ") + name + ", result: " + text;
}

// One table row: a label shown on failure, the export wrapped as a callable, the number it must
// return, and every log line it must leave, in order.
struct TraceCase {
    const char *what;
    // Void exports and pointer results are reduced to a number inside the lambda, as in the rows
    // that return 0 or test for nullptr, so that every row compares the same way.
    std::function<int64_t()> call;
    int64_t result;
    // Left empty when the call must write nothing at all, as in the no-op row.
    std::vector<std::string> lines;
};

// Fixture whose log comes from LogFileTest and whose device slots are reset before every test.
class ApiTraceTest : public LogFileTest {
protected:
    void SetUp() override
    {
        LogFileTest::SetUp();
        // Reset after the log setup, so that any index the table uses finds no device and every
        // export takes its not-initialised path.
        DeviceSlotsReset();
    }
};

// Indices are logged as printf's %#08X would print them: 0x500000 gives "0X500000", while zero
// gets no prefix and prints as "00000000". The transmit calls log the index with 0x01000000 added,
// so 0 shows as 0X1000000 and 0x00100000 shows as 0X1100000; the receive calls log it unchanged.
TEST_F(ApiTraceTest, CallsWithoutDriver)
{
    CanMsg frames[2] = {};
    frames[0].Id = 0x123;
    // The low bits of Flags are logged as the length column: this frame shows "2 | DE AD", and the
    // EFF/RTR frame shows length 0 and no bytes.
    frames[0].Flags = 2;
    frames[0].Data[0] = 0xDE;
    frames[0].Data[1] = 0xAD;
    frames[1].Id = 0x1ABCDEF0;
    frames[1].Flags = CAN_FLAG_EFF | CAN_FLAG_RTR;
    CanMsg rx[4] = {};
    // A plain word that the rows below point into; the destroy row overwrites it, and the other
    // rows use only its address.
    uint32_t ulong = 77;
    // Non-null at the start, so the string-getter row can see the failing call set it to null.
    char *text = reinterpret_cast<char *>(&ulong);
    // Also non-null, so the empty-list row shows that a failure-free call with no devices still
    // writes the table frame.
    CanDevListEntry *list = reinterpret_cast<CanDevListEntry *>(&ulong);
    CanFilter filter{};

    // The rows run in this order and share frames, rx, ulong and text, which the lambdas capture
    // by reference.
    const TraceCase cases[] = {
        {"device close", [] { return CanDeviceClose(0x00500000); }, -1,
         {"API-Call Enter: CanDeviceClose, index: 0X500000", Exit("CanDeviceClose", kNotInit)}},
        {"index 0 prints without 0X", [] { return CanDeviceClose(0); }, -1,
         {"API-Call Enter: CanDeviceClose, index: 00000000", Exit("CanDeviceClose", kNotInit)}},
        {"device open", [] { return CanDeviceOpen(0x00100000, "PortNr=3"); }, -1,
         {"API-Call Enter: CanDeviceOpen, index: 0X100000, Parameter-Liste:", Exit("CanDeviceOpen", kNotInit)}},
        {"set options", [] { return CanSetOptions("CanSpeed1=500"); }, -1,
         {"API-Call Enter: CanSetOptions, Option-Variablen", Exit("CanSetOptions", kNotInit)}},
        {"ex set options traces as CanSetOptions", [] { return CanExSetOptions(0x00200000, "x=1"); }, -1,
         {"API-Call Enter: CanSetOptions, Option-Variablen", Exit("CanSetOptions", kNotInit)}},
        {"set mode: only the low byte of the mode counts",
         [] { return CanSetMode(0x00100000, static_cast<uint8_t>(0x106), 0x000A); }, -1,
         {"API-Call Enter: CanSetMode, index: 0X100000, can_op_mode: 0X6, can_command: 0X0A",
          Exit("CanSetMode", kNotInit)}},
        {"transmit lists every frame given", [&] { return CanTransmit(0, frames, 2); }, -1,
         {"API-Call Enter: CanTransmit, index: 0X1000000, Messages: 2", "   STD     |      123 | 2 | DE AD ",
          "   EFF/RTR | 1ABCDEF0 | 0 | ", Exit("CanTransmit", kNotInit)}},
        {"transmit clear", [] { CanTransmitClear(0x00100000); return 0; }, 0,
         {"API-Call Enter: CanTransmitClear, index: 0X1100000", Exit("CanTransmitClear", kNotInit)}},
        {"transmit count hides the error", [] { return CanTransmitGetCount(0); }, 0,
         {"API-Call Enter: CanTransmitGetCount, index: 0X1000000", Exit("CanTransmitGetCount", kNotInit)}},
        {"transmit set", [] { return CanTransmitSet(0, 0x12, 1000); }, -1,
         {"API-Call Enter: CanTransmitSet, index: 0X1000000, cmd: 0X12, 1000", Exit("CanTransmitSet", kNotInit)}},
        {"receive", [&] { return CanReceive(0, rx, 4); }, -1,
         {"API-Call Enter: CanReceive, index: 00000000, count: 4", Exit("CanReceive", kNotInit)}},
        {"receive clear", [] { CanReceiveClear(0x02000005); return 0; }, 0,
         {"API-Call Enter: CanReceiveClear, index: 0X2000005", Exit("CanReceiveClear", kNotInit)}},
        {"receive count hides the error", [] { return CanReceiveGetCount(0); }, 0,
         {"API-Call Enter: CanReceiveGetCount, index: 00000000", Exit("CanReceiveGetCount", kNotInit)}},
        {"set speed", [] { return CanSetSpeed(0, 500); }, -1,
         {"API-Call Enter: CanSetSpeed, index: 00000000, speed: 500", Exit("CanSetSpeed", kNotInit)}},
        {"set speed user", [] { return CanSetSpeedUser(0, 0x1C); }, -1,
         {"API-Call Enter: CanSetSpeedUser, index: 00000000, value: 0X00001C", Exit("CanSetSpeedUser", kNotInit)}},
        {"set filter", [&] { return CanSetFilter(0x02000001, &filter); }, -1,
         {"API-Call Enter: CanSetFilter, index: 0X2000001", Exit("CanSetFilter", kNotInit)}},
        {"device status without device", [] {
             CanDeviceStatus st;
             // Every byte is filled with 0xAA first, so any field the call leaves unwritten fails
             // the comparison.
             std::memset(&st, 0xAA, sizeof st);
             int32_t r = CanGetDeviceStatus(0, &st);
             // The result is passed through only when all three status fields hold the expected
             // values; otherwise 99 fails the row.
             return (st.DrvStatus == 1 && st.CanStatus == 5 && st.FifoStatus == 4) ? r : 99;
         },
         0, {"API-Call Enter: CanGetDeviceStatus, index: 00000000", "API-Call Exit: CanGetDeviceStatus, result: Ok"}},
        {"hardware info without device", [] { return CanDrvHwInfo(0) == nullptr ? -1 : 0; }, -1,
         {"API-Call Enter: CanDrvHwInfo, index: 00000000", Exit("CanDrvHwInfo", kNotInit)}},
        {"set events without call thread", [] { return CanSetEvents(0x0108); }, 0,
         {"API-Call Enter: CanSetEvents, events: 0X108", Exit("CanSetEvents", "Allgemeiner Fehler")}},
        {"event status without call thread", [] { return CanEventStatus(); }, 3,
         {"API-Call Enter: CanEventStatus"}},
        {"callback setter", [] { CanSetRxEventCallback(nullptr); return 0; }, 0,
         {"API-Call Exit: CanSetRxEventCallback, result: Ok"}},
        {"driver info", [] { return std::string(CanDrvInfo()).empty() ? -1 : 0; }, 0,
         {"API-Call Enter: CanDrvInfo, Driver Info:"}},
        {"no-ops write nothing",
         [] { return CanSet(1, 2, 3, nullptr, 4) + CanGet(1, 2, 3, nullptr, 4) + CanApplaySettings(7); }, 0, {}},
        {"create device without index pointer", [] { return CanExCreateDevice(nullptr, "x=1"); }, -2,
         {"API-Call Enter: CanExCreateDevice, Option-Variablen",
          Exit("CanExCreateDevice", "Es wurden ungueltige Parameter Werte uebergeben")}},
        {"destroy device clears the caller's index", [&] {
             ulong = 0x00300000;
             // This fails with -1 but must still write 0xFFFFFFFF into the caller's index; if that
             // write is missing, the row returns 99.
             int32_t r = CanExDestroyDevice(&ulong);
             return ulong == 0xFFFFFFFF ? r : 99;
         },
         -1, {"API-Call Enter: CanExDestroyDevice, index: 0X300000", Exit("CanExDestroyDevice", kNotInit)}},
        {"bind fifo finds no fifo", [] { return CanExBindFifo(0x5, 0x00100000, 1); }, -3,
         {"API-Call Enter: CanExBindFifo, fifo_index: 0x00000005, device_index: 0x00100000, bind: 1:",
          Exit("CanExBindFifo", "Ungueltiger Index-Wert")}},
        {"status binding without device", [] { return CanExSetObjEvent(0x00400000, 1, nullptr, 4); }, -1,
         {"API-Call Enter: CanExSetObjEvent, index: 0x00400000, source: 0x00000001, event: 4:",
          Exit("CanExSetObjEvent", kNotInit)}},
        {"device count", [] { return CanExGetDeviceCount(0); }, 0,
         {"API-Call Enter: CanExGetDeviceCount, flags: 0x00000000", "API-Call Exit: CanExGetDeviceCount, count: 0"}},
        {"device list without out pointer", [] { return CanExGetDeviceList(nullptr, 0); }, -2,
         {"API-Call Enter: CanExGetDeviceList, flags: 0x00000000",
          Exit("CanExGetDeviceList", "Es wurden ungueltige Parameter Werte uebergeben")}},
        {"empty device list writes the table", [&] { return CanExGetDeviceList(&list, 0); }, 0,
         {"API-Call Enter: CanExGetDeviceList, flags: 0x00000000", "    Open    |Vexa-CAN Id | Snr        | USB-Description ",
          "============+============+============+=====================", "keine Devices gefunden.",
          "============+============+============+=====================", "API-Call Exit: CanExGetDeviceList, count: 0"}},
        {"device info without device: no exit line", [] { return CanExGetDeviceInfo(0x00600000, nullptr, nullptr, nullptr); },
         -1, {"API-Call Enter: CanExGetDeviceInfo, index: 0X600000"}},
        {"free everything", [] { return CanExDataFree(nullptr); }, 0,
         {"API-Call Enter: CanExDataFree", "API-Call Exit: CanExDataFree, result: Ok"}},
        {"free an unknown block leaves the pointer", [&] {
             void *block = &ulong;
             // A block the library never handed out gives -28, and the caller's pointer must stay
             // unchanged.
             int32_t r = CanExDataFree(&block);
             return block == &ulong ? r : 99;
         },
         -28, {"API-Call Enter: CanExDataFree", Exit("CanExDataFree", "User Allocierter Speicher nicht gefunden")}},
        {"signed setter value widened with its sign", [] { return CanExSetAsByte(0, "Bits", -1); }, -1,
         {"API-Call Enter: CanExSetAsByte, index: 0x00000000, name: Bits, value: 4294967295",
          Exit("CanExSetAsByte", kNotInit)}},
        {"string setter", [] { return CanExSetAsString(0, "DeviceName", "/dev/ttyACM0"); }, -1,
         {"API-Call Enter: CanExSetAsString, index: 0x00000000, name: DeviceName, value: /dev/ttyACM0",
          Exit("CanExSetAsString", kNotInit)}},
        {"getter without value pointer", [] { return CanExGetAsULong(0, "CanSpeed1", nullptr); }, -2,
         {"API-Call Enter: CanExGetAsULong, index: 0x00000000, name: CanSpeed1",
          Exit("CanExGetAsULong", "Es wurden ungueltige Parameter Werte uebergeben")}},
        {"string getter without device clears the out text", [&] {
             int32_t r = CanExGetAsString(0, "LogFile", &text);
             // text still points at ulong, so it is null here only if the failing getter cleared
             // it.
             return text == nullptr ? r : 99;
         },
         -1, {"API-Call Enter: CanExGetAsString, index: 0x00000000, name: LogFile", Exit("CanExGetAsString", kNotInit)}},
    };

    for (const auto &c : cases) {
        // Lines() must hold only this row's output, so the log is opened again for each row with
        // both the API and error levels.
        Open(LOG_API | LOG_ERROR);
        // The streamed label names the failing row, because all rows share one loop.
        EXPECT_EQ(c.call(), c.result) << c.what;
        EXPECT_EQ(Lines(), c.lines) << c.what;
    }
}

TEST_F(ApiTraceTest, ErrorFlagOnlyWritesJustTheExitLine)
{
    // With only the error level set, the enter line is dropped and the failing exit line is the
    // one line written.
    Open(LOG_ERROR);
    EXPECT_EQ(CanDeviceClose(0x00500000), -1);
    EXPECT_EQ(Contents(), Exit("CanDeviceClose", kNotInit) + "\n");
}

TEST_F(ApiTraceTest, CallsWithoutLogWriteNothing)
{
    // With the log shut down, the exports still return their results.
    LogShutdown();
    EXPECT_EQ(CanDeviceClose(0), -1);
    EXPECT_STRNE(CanDrvInfo(), "");
    // After LogShutdown the lock is marked not created, and LogOpen then fails with -1, as
    // DownDriverClosesTheLog shows; the lock is set up again before Open.
    LogInitLock();
    Open(0);  // level mask 0: file created, nothing written
    EXPECT_EQ(CanDeviceClose(0), -1);
    EXPECT_EQ(Contents(), "");
}

// Formats a pointer as the event calls log it: "0x" followed by at least eight uppercase hex
// digits, so 0xABC becomes "0x00000ABC".
std::string Hex(const void *p)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08" PRIXPTR, reinterpret_cast<uintptr_t>(p));
    return buf;
}

TEST_F(ApiTraceTest, EventObjectCalls)
{
    Open(LOG_API | LOG_ERROR);
    CanEventObj *event = CanExCreateEvent();
    ASSERT_NE(event, nullptr);
    // Every bit is enabled on an application's object.
    CanExSetEvent(event, 0x80001);
    // The wait returns the set bits and consumes them. Setting 0x3 and resetting 0x1 then leaves
    // only 0x2 for the next wait.
    EXPECT_EQ(CanExWaitForEvent(event, 10), 0x80001u);
    CanExSetEvent(event, 0x3);
    CanExResetEvent(event, 0x1);
    EXPECT_EQ(CanExWaitForEvent(event, 10), 0x2u);
    // The previous wait consumed 0x2, so nothing is pending and this wait ends with 0.
    EXPECT_EQ(CanExWaitForEvent(event, 10), 0u);  // time-out
    CanExSetEvent(event, EVENT_TERMINATE);
    // EVENT_TERMINATE is logged as 0x80000000, and with a time-out of 0 it is still returned
    // because it is already set.
    EXPECT_EQ(CanExWaitForEvent(event, 0), EVENT_TERMINATE);
    const std::string ev = Hex(event);
    // Set and reset each write one "API-Call:" line, while each wait writes an enter line and an
    // exit line.
    const std::vector<std::string> expected = {
        "API-Call: CanExCreateEvent, result: Ok",
        "API-Call: CanExSetEvent, event_obj: " + ev + ", event: 0x00080001",
        "API-Call Enter: CanExWaitForEvent, event_obj: " + ev + ", timeout: 10",
        "API-Call Exit: CanExWaitForEvent, events: 0x00080001",
        "API-Call: CanExSetEvent, event_obj: " + ev + ", event: 0x00000003",
        "API-Call: CanExResetEvent, event_obj: " + ev + ", event: 0x00000001",
        "API-Call Enter: CanExWaitForEvent, event_obj: " + ev + ", timeout: 10",
        "API-Call Exit: CanExWaitForEvent, events: 0x00000002",
        "API-Call Enter: CanExWaitForEvent, event_obj: " + ev + ", timeout: 10",
        "API-Call Exit: CanExWaitForEvent, events: 0x00000000",
        "API-Call: CanExSetEvent, event_obj: " + ev + ", event: 0x80000000",
        "API-Call Enter: CanExWaitForEvent, event_obj: " + ev + ", timeout: 0",
        "API-Call Exit: CanExWaitForEvent, events: 0x80000000",
    };
    EXPECT_EQ(Lines(), expected);
    // No export destroys an application's object; the test cleans up itself.
    EventObj *own = reinterpret_cast<EventObj *>(event);
    // EventDestroy takes the library's own EventObj type and the address of the pointer.
    EventDestroy(&own);
}

TEST_F(ApiTraceTest, NullEventObjectIsHarmless)
{
    // Null handles must be accepted: set and reset do nothing, and the wait returns 0.
    CanExSetEvent(nullptr, 1);
    CanExResetEvent(nullptr, 1);
    EXPECT_EQ(CanExWaitForEvent(nullptr, 0), 0u);
}

TEST(ApiInfo, DriverInformationString)
{
    // The whole string is compared byte for byte, so any change to a field breaks this check.
    EXPECT_STREQ(CanDrvInfo(),
                 "Description=Vexa-CAN API Treiber fuer SL-CAN Module;Hardware=Holvane;Version=1.11;"
                 "Interface Type=USB;API Version=2.03;Autor=zepslcan developers;"
                 "Homepage=https://zepslcan.example.org/");
    EXPECT_EQ(CanDrvInfo(), CanDrvInfo());  // static, never freed
}

// These sinks do nothing; the test compares only their addresses.
void ZEP_CALL PnpSink(uint32_t, int32_t) {}
void ZEP_CALL RxSink(uint32_t, CanMsg *, int32_t) {}

TEST(ApiCallbacks, SettersStoreAndRemove)
{
    CanSetPnPEventCallback(PnpSink);
    CanSetRxEventCallback(RxSink);
    EXPECT_EQ(CallbackPnp(), &PnpSink);
    EXPECT_EQ(CallbackRx(), &RxSink);
    // No status callback was set, so that slot stays null.
    EXPECT_EQ(CallbackStatus(), nullptr);
    CanSetPnPEventCallback(nullptr);
    EXPECT_EQ(CallbackPnp(), nullptr);
    // The Rx callback was still set at this point, so this checks that CallbacksReset clears it.
    CallbacksReset();
    EXPECT_EQ(CallbackRx(), nullptr);
}

TEST_F(ApiTraceTest, DownDriverClosesTheLog)
{
    // Opened with the API level only, so the test can see CanDownDriver turn that level off.
    Open(LOG_API);
    CanDownDriver();
    EXPECT_FALSE(LogEnabled(LOG_API));
    EXPECT_EQ(LogOpen(path_.c_str(), LOG_API), -1);  // lock marked not created
    CanDownDriver();                                 // again: nothing to do
}

}  // namespace
