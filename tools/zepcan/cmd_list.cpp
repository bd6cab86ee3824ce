// zepcan list: the USB adapters the driver sees, and whether they are open.
#include <cstdio>
#include <cstring>

#include "zepcan/commands.h"
#include "zepcan/driver_text.h"
#include "zepcan/options.h"
#include "zepslcan.h"

namespace {

const char kHelp[] =
    "usage: zepcan list [--log FILE]\n"
    "Lists the attached USB adapters: serial number, description, type and\n"
    "whether a device of this process has it open. Serial adapters (ttyACM, a\n"
    "pty) are not listed; open them with -d PATH.\n"
    "  --log FILE         write the driver's trace log to FILE\n";

// Copies a fixed-size text field that may lack its terminator.
std::string Field(const char *text, size_t size)
{
    return Latin1ToUtf8(std::string(text, strnlen(text, size)));
}

}  // namespace

int RunList(const Args &args)
{
    std::string logFile;
    std::vector<OptionDef> opts = {LogFileOption(logFile)};
    ParsedArgs parsed;
    std::string err;
    if (int code = ParseCommand("list", args, opts, kHelp, false, parsed); code != kGoOn)
        return code;
    AdapterChoice forLog;
    forLog.logFile = logFile;
    if (!CheckAdapterChoice(forLog, err))
        return UsageError("list", err);

    std::string options = "CanCallThread=0";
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
        // The list holds FTDI USB adapters only; it carries no finer type.
        std::printf("%-16s  %-40s  %-8s  %s\n", "SERIAL", "DESCRIPTION", "TYPE", "STATE");
        for (int32_t i = 0; i < n; ++i) {
            const CanDevListEntry &e = list[i];
            std::string serial = Field(e.SerialNumber, sizeof e.SerialNumber);
            std::string desc = Field(e.Description, sizeof e.Description);
            char state[40];
            if (e.OpenIndex == CAN_INDEX_INVALID)
                std::snprintf(state, sizeof state, "free");
            else
                std::snprintf(state, sizeof state, "open (device 0x%08X)", static_cast<unsigned>(e.OpenIndex));
            std::printf("%-16s  %-40s  %-8s  %s\n", serial.empty() ? "-" : serial.c_str(),
                        desc.empty() ? "-" : desc.c_str(), "ftdi-usb", state);
        }
    }
    if (list)
        CanExDataFree(reinterpret_cast<void **>(&list));
    CanDownDriver();
    return kExitOk;
}
