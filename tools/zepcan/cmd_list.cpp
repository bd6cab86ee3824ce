// zepcan list: the USB adapters the driver sees, and whether they are open.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "zepcan/adapter.h"
#include "zepcan/commands.h"
#include "zepcan/driver_text.h"
#include "zepcan/options.h"
#include "zepcan/stop.h"
#include "zepslcan.h"

namespace {

const char kHelp[] =
    "usage: zepcan list [--watch] [--usb-ids LIST] [--log FILE]\n"
    "Lists the attached USB adapters, one line per channel: serial number (as\n"
    "-s takes it), description, serial-port node, location id (as --location\n"
    "takes it) and whether a device of this process has it open. Listed are\n"
    "FTDI chips and USB CDC-ACM adapters the driver knows; other adapters are\n"
    "named with --usb-ids, or opened by path with -d PATH.\n"
    "  --watch            then go on: print \"+ LINE\" for each adapter plugged in\n"
    "                     and \"- LINE\" for each one unplugged, until Ctrl-C\n"
    "                     (exit status 130)\n"
    "  --usb-ids LIST     more USB adapter ids, VVVV:PPPP[,VVVV:PPPP...] in hex\n"
    "  --log FILE         write the driver's trace log to FILE\n";

// The width of a location id: "0x" and eight digits.
constexpr int kLocationWidth = 10;
constexpr uint32_t kEvPlug = 0x1;
constexpr uint32_t kWatchStepMs = 200;
// The list is read again this often even without a signal.
constexpr uint64_t kRereadMs = 2000;

// Copies a fixed-size text field that may lack its terminator.
std::string Field(const char *text, size_t size)
{
    return Latin1ToUtf8(std::string(text, strnlen(text, size)));
}

// The line of one channel, as the table shows it.
std::string EntryLine(const CanDevListEntry &e)
{
    std::string serial = Field(e.SerialNumber, sizeof e.SerialNumber);
    std::string desc = Field(e.Description, sizeof e.Description);
    std::string tty = Field(e.AdapterName, sizeof e.AdapterName);
    char location[16] = "-";
    if (e.AdapterId != 0)
        std::snprintf(location, sizeof location, "0x%X", static_cast<unsigned>(e.AdapterId));
    char state[40];
    if (e.OpenIndex == CAN_INDEX_INVALID)
        std::snprintf(state, sizeof state, "free");
    else
        std::snprintf(state, sizeof state, "open (device 0x%08X)", static_cast<unsigned>(e.OpenIndex));
    char line[256];
    std::snprintf(line, sizeof line, "%-16s  %-32s  %-14s  %-*s  %s", serial.empty() ? "-" : serial.c_str(),
                  desc.empty() ? "-" : desc.c_str(), tty.empty() ? "-" : tty.c_str(), kLocationWidth, location,
                  state);
    return line;
}

// The lines of the attached channels; false with err when the list cannot be read.
bool ReadList(std::vector<std::string> &lines, std::string &err)
{
    lines.clear();
    CanDevListEntry *list = nullptr;
    int32_t n = CanExGetDeviceList(&list, 0);
    if (n < 0) {
        err = "cannot read the adapter list: " + DriverErrorText(n);
        return false;
    }
    for (int32_t i = 0; i < n; ++i)
        lines.push_back(EntryLine(list[i]));
    if (list)
        CanExDataFree(reinterpret_cast<void **>(&list));
    return true;
}

void PrintTable(const std::vector<std::string> &lines)
{
    if (lines.empty()) {
        std::puts("no USB adapters found (serial adapters are opened with -d PATH)");
        return;
    }
    std::printf("%-16s  %-32s  %-14s  %-*s  %s\n", "SERIAL", "DESCRIPTION", "TTY", kLocationWidth, "LOCATION",
                "STATE");
    for (const std::string &l : lines)
        std::printf("%s\n", l.c_str());
}

// Prints what changed between two readings of the list.
void PrintChanges(const std::vector<std::string> &before, const std::vector<std::string> &now)
{
    for (const std::string &l : before)
        if (std::find(now.begin(), now.end(), l) == now.end())
            std::printf("- %s\n", l.c_str());
    for (const std::string &l : now)
        if (std::find(before.begin(), before.end(), l) == before.end())
            std::printf("+ %s\n", l.c_str());
    std::fflush(stdout);
}

// Waits for the driver's plug-and-play signal (and reads the list now and
// then anyway) until a stop signal.
int Watch(std::vector<std::string> lines)
{
    // No call of the API destroys an event object: it is kept for the life
    // of the process.
    static CanEventObj *ev = CanExCreateEvent();
    if (!ev || CanExSetObjEvent(0, CAN_SOURCE_PNP, ev, kEvPlug) != 0)
        return RuntimeError("list", "cannot watch the adapters: the driver gives no plug-and-play signal");
    std::string err;
    uint64_t waited = 0;
    while (!StopRequested()) {
        bool signalled = CanExWaitForEvent(ev, kWatchStepMs) != 0;
        waited += kWatchStepMs;
        if (!signalled && waited < kRereadMs)
            continue;
        waited = 0;
        std::vector<std::string> now;
        if (!ReadList(now, err))
            return RuntimeError("list", err);
        PrintChanges(lines, now);
        lines = std::move(now);
    }
    CanExSetObjEvent(0, CAN_SOURCE_PNP, nullptr, 0);
    return StopExitCode(kExitOk);
}

}  // namespace

int RunList(const Args &args)
{
    std::string logFile, usbIds;
    bool watch = false;
    std::vector<OptionDef> opts = {LogFileOption(logFile), UsbIdsOption(usbIds),
                                   {"watch", 0, false, [&watch](const std::string &, std::string &) {
                                        return watch = true;
                                    }}};
    ParsedArgs parsed;
    std::string err;
    if (int code = ParseCommand("list", args, opts, kHelp, false, parsed); code != kGoOn)
        return code;
    AdapterChoice forLog;
    forLog.logFile = logFile;
    if (!CheckAdapterChoice(forLog, err))
        return UsageError("list", err);

    if (watch)
        InstallStopHandlers();  // before the driver's threads start
    // DevListDetails: the records carry each channel's node and location.
    std::string options = "CanCallThread=0;DevListDetails=1" + UsbIdsDriverOption(usbIds);
    if (!logFile.empty()) {
        if (!ProbeLogFile(logFile, err))
            return RuntimeError("list", err);
        options += ";" + LogOptions(logFile);
    }
    int32_t r = CanExInitDriver(options.c_str());
    if (r < 0)
        return RuntimeError("list", "cannot start the driver: " + DriverErrorText(r));
    if (!logFile.empty() && !DriverLogOpen(logFile)) {
        CanDownDriver();
        return RuntimeError("list", DriverLogRefusedText(logFile));
    }
    std::vector<std::string> lines;
    if (!ReadList(lines, err)) {
        CanDownDriver();
        return RuntimeError("list", err);
    }
    PrintTable(lines);
    std::fflush(stdout);
    int code = watch ? Watch(lines) : kExitOk;
    CanDownDriver();
    return code;
}
