/*
 * Sends frames through an adapter's transmit FIFO without giving any up. QueueFrames offers the
 * frames in order and polls while the FIFO takes none. DrainFrames then waits until nothing is
 * waiting, and TxLossText and FinishTransmitRun turn the run's outcome into the end of the stderr
 * summary and an exit code.
 */
#include "zepcan/transmit.h"

#include <cstdio>

#include "zepcan/commands.h"
#include "zepcan/driver_text.h"
#include "zepcan/os.h"
#include "zepcan/input_warnings.h"
#include "zepcan/stop.h"

namespace {

// The FIFO gives no signal when it has room again; look this often.
constexpr useconds_t kRoomPollUs = 1000;

}  // namespace

int32_t QueueFrames(Adapter &adapter, const CanMsg *msgs, int32_t count, std::string &err)
{
    int32_t done = 0;
    while (done < count && !StopRequested()) {
        // Transmit may take only part of what it is offered. If 6 of 10 are taken, the next call
        // offers the remaining 4.
        int32_t r = adapter.Transmit(msgs + done, count - done);
        if (r < 0) {
            err = "cannot queue frames: " + DriverErrorText(r);
            return done;
        }
        done += r;
        if (r == 0) {
            // The link is checked before each sleep, so a lost adapter ends the wait with err set
            // instead of polling until a stop.
            if (!adapter.CheckStatus(err))
                return done;
            os::SleepUs(kRoomPollUs);
        }
    }
    return done;
}

bool DrainFrames(Adapter &adapter, uint32_t stallMs, uint32_t maxMs, std::string &err)
{
    // The count is taken at entry, so the stop that began the drain does not end it; only a
    // further signal does.
    const unsigned signals = StopSignals();
    const uint64_t begin = NowMs();
    int32_t last = -1;
    uint64_t lastMove = begin;
    for (;;) {
        int32_t waiting = adapter.TxWaiting();
        if (waiting == 0)
            return true;
        uint64_t now = NowMs();
        if (StopSignals() != signals || (maxMs != 0 && now - begin >= maxMs))
            return false;
        if (!adapter.CheckStatus(err))
            return false;
        // The stall clock restarts whenever the waiting count changes. If the count stays at 5 for
        // stallMs, the error reads "5 frames were not sent".
        if (waiting != last) {
            last = waiting;
            lastMove = now;
        } else if (now - lastMove >= stallMs) {
            err = Counted(static_cast<uint64_t>(waiting), "frame was", "frames were") +
                  " not sent: the adapter does not take them";
            return false;
        }
        os::SleepUs(kRoomPollUs);
    }
}

std::string TxLossText(const TxTally &tally, uint32_t total)
{
    std::string text;
    const std::string of = " of " + Counted(total, "frame", "frames") + " ";
    if (tally.refused > 0)
        text = std::to_string(tally.refused) + of + "refused by the adapter (bus off, listen-only or its queue full)";
    if (tally.unanswered > 0) {
        if (!text.empty())
            text += "; ";
        text += std::to_string(tally.unanswered) + of + "never answered by the adapter: not known to be sent";
    }
    return text;
}

int FinishTransmitRun(const char *command, uint64_t queued, uint64_t left, const TxTally &tally,
                      const std::string &err)
{
    if (left > 0)
        std::fprintf(stderr, ", %s dropped at the stop", Counted(left, "queued frame", "queued frames").c_str());
    std::fputc('\n', stderr);
    if (!err.empty())
        return RuntimeError(command, err);
    // The total counts only the frames that were queued. With 100 frames queued and 20 dropped at
    // the stop, the text says "of 80 frames".
    std::string lost = TxLossText(tally, static_cast<uint32_t>(queued - left));
    if (!lost.empty())
        return RuntimeError(command, lost);
    // StopExitCode turns a clean end after a stop signal into 128 plus that signal's number.
    return StopExitCode(kExitOk);
}
