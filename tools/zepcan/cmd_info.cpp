// zepcan info: the driver's information string and the versions.
#include <cstdio>

#include "zepcan/commands.h"
#include "zepcan/driver_text.h"
#include "zepcan/options.h"
#include "zepslcan.h"

namespace {

const char kHelp[] =
    "usage: zepcan info\n"
    "Prints zepcan's version and the driver's information (Key: value lines).\n";

}  // namespace

int RunInfo(const Args &args)
{
    ParsedArgs parsed;
    if (int code = ParseCommand("info", args, {}, kHelp, false, parsed); code != kGoOn)
        return code;

    const char *info = CanDrvInfo();
    if (!info)
        return RuntimeError("info", "the driver gives no information string");
    std::printf("zepcan %s\n", ZEPCAN_VERSION);
    // "Key=value;Key=value": one item a line.
    std::string text = Latin1ToUtf8(info);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string item = text.substr(pos, end - pos);
        size_t eq = item.find('=');
        if (!item.empty()) {
            if (eq == std::string::npos)
                std::printf("%s\n", item.c_str());
            else
                std::printf("%s: %s\n", item.substr(0, eq).c_str(), item.substr(eq + 1).c_str());
        }
        pos = end + 1;
    }
    return kExitOk;
}
