// zepcan send: sends the frames given on the command line, in order.
#include <cstdio>
#include <vector>

#include "zepcan/adapter.h"
#include "zepcan/commands.h"
#include "zepcan/stop.h"
#include "zepcan/transmit.h"

namespace {

const char kHelp[] =
    "usage: zepcan send [options] FRAME...\n"
    "Sends the frames in order and returns when the adapter has taken them all.\n"
    "Frames the adapter refuses (bus off, listen-only, full queue) or never\n"
    "answers are reported, and the exit status is then 1.\n"
    "FRAME is ID#DATA as in the SocketCAN utilities:\n"
    "  123#1122            standard frame (3 hex digits), data 11 22\n"
    "  12345678#AABB       extended frame (8 hex digits)\n"
    "  123#                no data;  123#11.22.33  dots between bytes are allowed\n"
    "  123#R   123#R2      remote frame, length 0 or as given\n";

// Without any progress for this long the adapter is taken to refuse frames.
constexpr uint32_t kStallMs = 3000;

}  // namespace

int RunSend(const Args &args)
{
    AdapterChoice choice;
    std::vector<OptionDef> opts;
    AddAdapterOptions(opts, choice);
    ParsedArgs parsed;
    std::string err;
    if (int code = ParseCommand("send", args, opts, kHelp, true, parsed, &choice); code != kGoOn)
        return code;
    if (choice.listen)
        return UsageError("send", "--listen: a listen-only adapter sends nothing");
    if (parsed.positional.empty())
        return UsageError("send", "give at least one frame as ID#DATA");
    std::vector<CanMsg> frames;
    for (const std::string &text : parsed.positional) {
        CanMsg msg;
        if (!ParseFrameText(text, msg, err))
            return UsageError("send", "bad frame \"" + text + "\": " + err);
        frames.push_back(msg);
    }

    InstallStopHandlers();
    Adapter adapter;
    AdapterSetup setup;
    setup.timeStampMode = kStampsNone;
    if (!adapter.Open(choice, setup, err))
        return RuntimeError("send", err);
    int32_t count = static_cast<int32_t>(frames.size());
    int32_t queued = QueueFrames(adapter, frames.data(), count, err);
    bool drained = err.empty() && DrainFrames(adapter, kStallMs, 0, err);
    int32_t unsent = drained ? count - queued : count - queued + adapter.TxWaiting();
    adapter.Close();  // returns when the adapter has answered every frame written
    if (!err.empty())
        return RuntimeError("send", err);
    if (unsent > 0)
        return RuntimeError("send", "stopped: " + std::to_string(unsent) + " of " + std::to_string(count) +
                                        " frames not sent");
    std::string lost = TxLossText(adapter.TxCounts(), static_cast<uint32_t>(count));
    if (!lost.empty())
        return RuntimeError("send", lost);
    return kExitOk;
}
