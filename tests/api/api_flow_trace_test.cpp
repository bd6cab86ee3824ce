// The trace log of a running driver: exact entry and exit lines of a
// representative set of calls, succeeding and failing, with frames, counts,
// values and indexes. (The calls without a driver are covered by the
// white-box trace test.)
#include "api/api_fixture.h"

namespace {

// Exit text for calls that find no initialised driver or device; the log writes it both for the
// CanReceive on an unknown index and for CanSetOptions, which still returns 0.
const std::string kNotInit = "Treiber nicht Initialisiert";
// Exit text for calls refused with ERR_PARAM, such as CanSetMode with mode 6 or 7.
const std::string kParam = "Es wurden ungueltige Parameter Werte uebergeben";

// Builds a whole exit line, e.g. Exit("CanSetMode", kParam) gives "API-Call Exit: CanSetMode,
// result: " followed by kParam.
std::string Exit(const char *name, const std::string &text)
{
    return std::string("API-Call Exit: ") + name + ", result: " + text;
}

// The exit line of a call that succeeded and reports no count, value or index.
std::string Ok(const char *name)
{
    return Exit(name, "Ok");
}

// Reads the trace log a piece at a time, so each expectation covers only the lines written by the
// calls just made.
class FlowTraceTest : public ApiTest {
protected:
    // The API lines written since the last call (device and status lines of
    // other levels are not asked for).
    std::vector<std::string> Take()
    {
        // Rereads the whole file and keeps the lines past seen_: with 5 lines seen and 8 in the
        // file, it returns the last 3 and seen_ becomes 8.
        std::vector<std::string> all = LogLines();
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    // Lines already handed out; each test gets a new fixture, log directory and file, so counting
    // starts at 0.
    size_t seen_ = 0;
};

// LOG_API alone: enter and exit lines of both succeeding and failing calls, with their arguments
// and results.
TEST_F(FlowTraceTest, LegacyCalls)
{
    SimAdapter &sim = StartSim();
    // Device items first, then the log items, joined by ';' as InitLegacy does.
    const std::string options = SimOptionsFor(sim) + ";" + LogOptions(LOG_API);
    ASSERT_EQ(CanInitDriver(options.c_str()), 0);
    EXPECT_EQ(Take(), (std::vector<std::string>{"API-Call Enter: CanInitDriver, Option-Variablen",
                                                Ok("CanInitDriver")}));

    ASSERT_EQ(CanDeviceOpen(0, "CanSpeed1=250"), 0);
    // The expected lines show mode 1 as 0X1, command 0x000A as 0X0A and command 0 as 0000.
    EXPECT_EQ(CanSetMode(0, 1, 0x000A), 0);
    EXPECT_EQ(CanSetMode(0, 6, 0), ERR_PARAM);
    EXPECT_EQ(Take(), (std::vector<std::string>{
                          "API-Call Enter: CanDeviceOpen, index: 00000000, Parameter-Liste:",
                          Ok("CanDeviceOpen"),
                          "API-Call Enter: CanSetMode, index: 00000000, can_op_mode: 0X1, can_command: 0X0A",
                          Ok("CanSetMode"),
                          "API-Call Enter: CanSetMode, index: 00000000, can_op_mode: 0X6, can_command: 0000",
                          Exit("CanSetMode", kParam),
                      }));

    // The second frame's line is awaited on the adapter before the receive part starts.
    CanMsg out[2] = {StdFrame(0x123, {0xDE, 0xAD}), StdFrame(0x456, {0x01})};
    EXPECT_EQ(CanTransmit(0, out, 2), 2);
    EXPECT_TRUE(sim.WaitForLine("t4561" "01", 10000));
    sim.Inject(FrameLine(0x321, {0xAB, 0xCD}));
    ASSERT_TRUE(WaitUntil([] { return CanReceiveGetCount(0) == 1; }));
    // Drops the transmit lines and those of the CanReceiveGetCount polling, so the list below
    // starts at CanReceive.
    Take();
    CanMsg in[3] = {};
    EXPECT_EQ(CanReceive(0, in, 3), 1);
    EXPECT_EQ(CanTransmitGetCount(0), 0);
    // 0x00300000 names no device: the call is logged with index 0X300000 and exits with kNotInit.
    EXPECT_EQ(CanReceive(0x00300000, in, 3), ERR_DRV_NOT_INIT);
    EXPECT_EQ(CanSetSpeed(0, 500), 0);
    CanDeviceStatus st{};
    EXPECT_EQ(CanGetDeviceStatus(0, &st), 0);
    // The adapter device keeps no hardware text (a pointer into the device
    // would dangle after a re-open or destroy); the adapter's answers to
    // the open's "V" and "N" are in its variables.
    EXPECT_EQ(CanDrvHwInfo(0), nullptr);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_RX | CAN_EVENT_STATUS), 0);
    EXPECT_EQ(CanEventStatus(), 1);
    // A received frame follows its exit line as one row of type, id, length and bytes; the
    // expected lines end at the CanEventStatus enter line, with no exit line after it.
    const std::vector<std::string> expected = {
        "API-Call Enter: CanReceive, index: 00000000, count: 3",
        "API-Call Exit: CanReceive, count: 1",
        "   STD     |      321 | 2 | AB CD ",
        "API-Call Enter: CanTransmitGetCount, index: 0X1000000",
        "API-Call Exit: CanTransmitGetCount, count: 0",
        "API-Call Enter: CanReceive, index: 0X300000, count: 3",
        Exit("CanReceive", kNotInit),
        "API-Call Enter: CanSetSpeed, index: 00000000, speed: 500",
        Ok("CanSetSpeed"),
        "API-Call Enter: CanGetDeviceStatus, index: 00000000",
        Ok("CanGetDeviceStatus"),
        "API-Call Enter: CanDrvHwInfo, index: 00000000",
        "Hardware Info Variablen:",
        Ok("CanDrvHwInfo"),
        "API-Call Enter: CanSetEvents, events: 0X0A",
        Ok("CanSetEvents"),
        "API-Call Enter: CanEventStatus",
    };
    // The expected lines print index 0 as 00000000 for most calls but as 0X1000000 for
    // CanTransmitGetCount.
    EXPECT_EQ(Take(), expected);

    EXPECT_EQ(CanDeviceClose(0), 0);
    CanDownDriver();
    // Only the close shows up here: the shutdown adds no API lines to the file.
    EXPECT_EQ(Take(), (std::vector<std::string>{"API-Call Enter: CanDeviceClose, index: 00000000",
                                                Ok("CanDeviceClose")}));
}

// Each frame given gets a row, in order; the extended remote frame shows EFF/RTR, its 8-digit id,
// length 0 and no bytes.
TEST_F(FlowTraceTest, TransmitListsTheFramesGiven)
{
    SimAdapter &sim = StartSim();
    ASSERT_EQ(CanInitDriver((SimOptionsFor(sim) + ";" + LogOptions(LOG_API)).c_str()), 0);
    Take();
    CanMsg out[2] = {StdFrame(0x123, {0xDE, 0xAD}), {}};
    out[1].Id = 0x1ABCDEF0;
    out[1].Flags = CAN_FLAG_EFF | CAN_FLAG_RTR;
    EXPECT_EQ(CanTransmit(0, out, 2), 2);
    EXPECT_EQ(Take(), (std::vector<std::string>{"API-Call Enter: CanTransmit, index: 0X1000000, Messages: 2",
                                                "   STD     |      123 | 2 | DE AD ", "   EFF/RTR | 1ABCDEF0 | 0 | ",
                                                Ok("CanTransmit")}));
}

// The filter keeps the API-Call lines only, since other error lines may be written at this level.
TEST_F(FlowTraceTest, FailingOpenAndSetOptionsOnly)
{
    // Only the failing exits: LogFlags 0x20.
    ASSERT_EQ(CanInitDriver(("ComDrvType=0;DeviceName=/nonexistent/tty;" + LogOptions(LOG_ERROR)).c_str()), 0);
    // The device name points nowhere, so the open fails with ERR_NO_HARDWARE and only its failing
    // exit is logged.
    EXPECT_EQ(CanDeviceOpen(0, ""), ERR_NO_HARDWARE);
    EXPECT_EQ(CanSetOptions("CanSpeed1=500"), 0);
    // Fails with ERR_DRV_NOT_INIT but, unlike CanSetOptions, leaves no API-Call line at this
    // level.
    EXPECT_EQ(CanExSetOptions(0x00100000, "CanSpeed1=500"), ERR_DRV_NOT_INIT);
    std::vector<std::string> lines;
    for (const std::string &line : Take())
        if (line.rfind("API-Call", 0) == 0)
            lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{Exit("CanDeviceOpen", "Keine Verbindung zur Hardware"),
                                               Exit("CanSetOptions", kNotInit)}));
}

TEST_F(FlowTraceTest, ExtendedCalls)
{
    // Only log items here; the devices are created afterwards, each pointed at the same adapter.
    ASSERT_EQ(CanExInitDriver(LogOptions(LOG_API | LOG_ERROR).c_str()), 0);
    SimAdapter &sim = StartSim();
    uint32_t dev = 0;
    ASSERT_EQ(CanExCreateDevice(&dev, SimOptionsFor(sim).c_str()), 0);
    uint32_t second = 0;
    ASSERT_EQ(CanExCreateDevice(&second, SimOptionsFor(sim).c_str()), 0);
    // Creation logs the new device's index in its exit line: 0x00000000 for the first, 0x00100000
    // for the second.
    EXPECT_EQ(Take(), (std::vector<std::string>{
                          "API-Call Enter: CanExInitDriver, Option-Variablen",
                          Ok("CanExInitDriver"),
                          "API-Call Enter: CanExCreateDevice, Option-Variablen",
                          "API-Call Exit: CanExCreateDevice, index: 0x00000000",
                          "API-Call Enter: CanExCreateDevice, Option-Variablen",
                          "API-Call Exit: CanExCreateDevice, index: 0x00100000",
                      }));

    EXPECT_EQ(CanExSetAsUWord(second, "CanSpeed1", 500), 0);
    uint16_t speed = 0;
    EXPECT_EQ(CanExGetAsUWord(second, "CanSpeed1", &speed), 0);
    // The log shows -7 as the unsigned 32-bit value 4294967289, i.e. 2^32 - 7, in both the set and
    // the get line.
    EXPECT_EQ(CanExSetAsLong(second, "Port", -7), 0);
    int32_t port = 0;
    EXPECT_EQ(CanExGetAsLong(second, "Port", &port), 0);
    char *name = nullptr;
    EXPECT_EQ(CanExGetAsString(dev, "DeviceName", &name), 0);
    // The string returned by CanExGetAsString is freed once; freeing the same pointer again gives
    // ERR_USER_MEM_NOT_FOUND.
    void *block = name;
    EXPECT_EQ(CanExDataFree(&block), 0);
    block = name;
    EXPECT_EQ(CanExDataFree(&block), ERR_USER_MEM_NOT_FOUND);
    // A FIFO of size 0 is refused with ERR_NO_RESOURCES; the same index with size 8 is accepted
    // and then bound to the second device.
    EXPECT_EQ(CanExCreateFifo(0x00E00000, 0, nullptr, 0, 1), ERR_NO_RESOURCES);
    EXPECT_EQ(CanExCreateFifo(0x00E00000, 8, nullptr, 0, 1), 0);
    EXPECT_EQ(CanExBindFifo(0x00E00000, second, 1), 0);
    // 0x00E00001 is not the FIFO just created, so the call fails with ERR_INDEX.
    EXPECT_EQ(CanExSetObjEvent(0x00E00001, 0, nullptr, 0), ERR_INDEX);
    EXPECT_EQ(CanExGetDeviceCount(0), 0);
    // A copy is passed, because CanExDestroyDevice takes the index by pointer.
    uint32_t gone = second;
    EXPECT_EQ(CanExDestroyDevice(&gone), 0);
    const std::vector<std::string> expected = {
        "API-Call Enter: CanExSetAsUWord, index: 0x00100000, name: CanSpeed1, value: 500",
        Ok("CanExSetAsUWord"),
        "API-Call Enter: CanExGetAsUWord, index: 0x00100000, name: CanSpeed1",
        "API-Call Exit: CanExGetAsUWord, value: 500",
        "API-Call Enter: CanExSetAsLong, index: 0x00100000, name: Port, value: 4294967289",
        Ok("CanExSetAsLong"),
        "API-Call Enter: CanExGetAsLong, index: 0x00100000, name: Port",
        "API-Call Exit: CanExGetAsLong, value: 4294967289",
        "API-Call Enter: CanExGetAsString, index: 0x00000000, name: DeviceName",
        "API-Call Exit: CanExGetAsString, value: " + sim.TtyPath(),
        "API-Call Enter: CanExDataFree",
        Ok("CanExDataFree"),
        "API-Call Enter: CanExDataFree",
        Exit("CanExDataFree", "User Allocierter Speicher nicht gefunden"),
        "API-Call Enter: CanExCreateFifo, index: 0x00E00000, size: 0, event: 0:",
        Exit("CanExCreateFifo", "Das System kann die ben\xF6tigten Resourcen nicht bereitstellen"),
        "API-Call Enter: CanExCreateFifo, index: 0x00E00000, size: 8, event: 0:",
        Ok("CanExCreateFifo"),
        "API-Call Enter: CanExBindFifo, fifo_index: 0x00E00000, device_index: 0x00100000, bind: 1:",
        Ok("CanExBindFifo"),
        "API-Call Enter: CanExSetObjEvent, index: 0x00E00001, source: 0x00000000, event: 0:",
        Exit("CanExSetObjEvent", "Ungueltiger Index-Wert"),
        "API-Call Enter: CanExGetDeviceCount, flags: 0x00000000",
        "API-Call Exit: CanExGetDeviceCount, count: 0",
        "API-Call Enter: CanExDestroyDevice, index: 0X100000",
        Ok("CanExDestroyDevice"),
    };
    // The destroy line shows the index as 0X100000, not in the 0x%08 form of the other extended
    // calls.
    EXPECT_EQ(Take(), expected);
}

TEST_F(FlowTraceTest, DebugKeywordLogsEverythingNextToTheProgram)
{
    // "DEBUG" anywhere in the string opens vexa_can.log in the program's own
    // directory with every level.
    char self[4096];
    // readlink does not terminate the text, so the length n builds the string and one byte is kept
    // spare.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    std::string exe(self, static_cast<size_t>(n));
    // The directory part of the executable's path, with its trailing slash, plus the file name.
    std::string debugLog = exe.substr(0, exe.rfind('/') + 1) + "vexa_can.log";
    // Removed first so the lines found below come from this run only.
    std::filesystem::remove(debugLog);
    // Lower-case "debug" is enough to open the debug log.
    ASSERT_EQ(CanInitDriver("debug"), 0);
    EXPECT_EQ(CanSetMode(0, 7, 0), ERR_PARAM);
    // Taken down before the file is read, so the driver has finished with it.
    CanDownDriver();
    std::ifstream in(debugLog, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    EXPECT_NE(all.str().find("API-Call Enter: CanInitDriver, Option-Variablen\n"), std::string::npos);
    EXPECT_NE(all.str().find(Exit("CanSetMode", kParam) + "\n"), std::string::npos);
    // The file lies beside the test program, outside the directory TearDown removes, so it is
    // deleted here.
    std::filesystem::remove(debugLog);
}

}  // namespace
