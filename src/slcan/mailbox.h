// The one-slot command mailbox between application threads and a device's
// main thread. One command at a time gets the slot; the caller waits for its
// own completion, recognised by a sequence number, so a command its caller
// gave up on can never be taken as the completion of the next one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// The record of a mode command (8 bytes, as handed over by CanSetMode).
struct SlcanCmdRec {
    uint32_t Index;
    uint16_t FifoCmd;
};
static_assert(sizeof(SlcanCmdRec) == 8, "SlcanCmdRec is handed over with size 8");

// A command as the main thread takes it: a copy, so the caller's record may
// go out of scope once the caller stops waiting.
struct SlcanCmd {
    uint64_t Seq;
    int32_t Code;
    int32_t Size;
    SlcanCmdRec Data;
};

struct SlcanMailbox {
    std::mutex Lock;
    std::condition_variable Changed;
    bool SlotTaken = false;   // a caller holds the slot (post .. await)
    bool Open = false;        // a main loop is there to take commands
    // Sequence numbers run on across loops (never reset), so a command of an
    // ended loop can never be taken for one of the next.
    uint64_t NextSeq = 0;
    // Every command up to this one belonged to a loop that has ended: its
    // caller gives up, even if a new loop has opened the mailbox meanwhile.
    uint64_t ShutSeq = 0;
    // Posted, not yet taken (0: none). Written under Lock; atomic so that the
    // device thread's look at it on every turn needs no lock.
    std::atomic<uint64_t> PendingSeq{0};
    uint64_t DoneSeq = 0;     // the command last finished
    int32_t CmdCode = 0;
    int32_t CmdSize = 0;
    SlcanCmdRec CmdData{};
    int32_t CmdResult = 0;
};

// MailboxPost's answer when no main loop takes commands: nothing was posted.
constexpr int32_t MAILBOX_NO_LOOP = 1;

// Caller side. timeoutMs 0 waits without limit.
// Takes the slot and posts the command: 0 and *seq set; -26 when the slot
// stayed taken for timeoutMs; MAILBOX_NO_LOOP when no main loop is there
// (also when the loop ends while the caller waits for the slot), so that no
// command is ever left for a loop that may never come.
int32_t MailboxPost(SlcanMailbox *box, int32_t code, const void *record, int32_t size,
                    uint32_t timeoutMs, uint64_t *seq);
// Waits for the completion of command seq and frees the slot. Returns the
// command's result, or -27 when it did not finish in time or the loop it was
// posted to ended before finishing it (whether or not a new loop runs by
// now). A command not yet taken is withdrawn then.
int32_t MailboxAwait(SlcanMailbox *box, uint64_t seq, uint32_t timeoutMs);

// Main-thread side.
// Takes the pending command, if any (true) into *cmd.
bool MailboxTake(SlcanMailbox *box, SlcanCmd *cmd);
void MailboxComplete(SlcanMailbox *box, uint64_t seq, int32_t result);

// A main loop is about to run (called before its thread starts), or has
// ended: every caller of its commands then gives up at once instead of
// waiting for a completion no loop will bring.
void MailboxOpen(SlcanMailbox *box);
void MailboxShut(SlcanMailbox *box);
