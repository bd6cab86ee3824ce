// zepcan list: the USB adapters the driver sees, and whether they are open.
#include <cstdio>
#include <cstring>

#include "zepcan/commands.h"
#include "zepcan/driver_text.h"
#include "zepcan/options.h"
#include "zepslcan.h"

namespace {

const char kHelp[] =
    "usage: zepcan list [--usb-ids LIST] [--log FILE]\n"
    "Lists the attached USB adapters, one line per channel: serial number (as\n"
    "-s takes it), description, serial-port node, location id (as --location\n"
    "takes it) and whether a device of this process has it open. Listed are\n"
    "FTDI chips and USB CDC-ACM adapters the driver knows; other adapters are\n"
    "named with --usb-ids, or opened by path with -d PATH.\n"
    "  --usb-ids LIST     more USB adapter ids, VVVV:PPPP[,VVVV:PPPP...] in hex\n"
    "  --log FILE         write the driver's trace log to FILE\n";

// The width of a location id: "0x" and eight digits.
constexpr int kLocationWidth = 10;

// Copies a fixed-size text field that may lack its terminator.
std::string Field(const char *text, size_t size)
{
    return Latin1ToUtf8(std::string(text, strnlen(text, size)));
}

}  // namespace

int RunList(const Args &args)
{
    std::string logFile, usbIds;
    std::vector<OptionDef> opts = {LogFileOption(logFile), UsbIdsOption(usbIds)};
    ParsedArgs parsed;
    std::string err;
    if (int code = ParseCommand("list", args, opts, kHelp, false, parsed); code != kGoOn)
        return code;
    AdapterChoice forLog;
    forLog.logFile = logFile;
    if (!CheckAdapterChoice(forLog, err))
        return UsageError("list", err);

    // DevListDetails: the records carry each channel's node and location.
    std::string options = "CanCallThread=0;DevListDetails=1" + UsbIdsDriverOption(usbIds);
    if (!logFile.empty())
        options += ";" + LogOptions(logFile);
    int32_t r = CanExInitDriver(options.c_str());
    if (r < 0)
        return RuntimeError("list", "cannot start the driver: " + DriverErrorText(r));
    CanDevListEntry *list = nullptr;
    int32_t n = CanExGetDeviceList(&list, 0);
    if (n < 0) {
        CanDownDriver();
        return RuntimeError("list", "cannot read the adapter list: " + DriverErrorText(n));
    }
    if (n == 0) {
        std::puts("no USB adapters found (serial adapters are opened with -d PATH)");
    } else {
        std::printf("%-16s  %-32s  %-14s  %-*s  %s\n", "SERIAL", "DESCRIPTION", "TTY", kLocationWidth,
                    "LOCATION", "STATE");
        for (int32_t i = 0; i < n; ++i) {
            const CanDevListEntry &e = list[i];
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
            std::printf("%-16s  %-32s  %-14s  %-*s  %s\n", serial.empty() ? "-" : serial.c_str(),
                        desc.empty() ? "-" : desc.c_str(), tty.empty() ? "-" : tty.c_str(), kLocationWidth,
                        location, state);
        }
    }
    if (list)
        CanExDataFree(reinterpret_cast<void **>(&list));
    CanDownDriver();
    return kExitOk;
}
