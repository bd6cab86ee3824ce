#include "slcan/mailbox.h"

#include <chrono>
#include <cstring>

#include "zepslcan.h"

namespace {

// Waits on the mailbox until pred holds; timeoutMs 0 waits without limit.
template <typename Pred>
bool WaitFor(SlcanMailbox *box, std::unique_lock<std::mutex> &lock, uint32_t timeoutMs,
             Pred pred) {
    if (timeoutMs == 0) {
        box->Changed.wait(lock, pred);
        return true;
    }
    return box->Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

}  // namespace

int32_t MailboxPost(SlcanMailbox *box, int32_t code, const void *record, int32_t size,
                    uint32_t timeoutMs, uint64_t *seq) {
    std::unique_lock<std::mutex> lock(box->Lock);
    if (!WaitFor(box, lock, timeoutMs, [box] { return !box->SlotTaken || !box->Open; }))
        return ERR_SYSCALL;
    if (!box->Open)
        return MAILBOX_NO_LOOP;
    box->SlotTaken = true;
    box->CmdCode = code;
    box->CmdSize = size;
    box->CmdData = SlcanCmdRec{};
    if (record != nullptr && size > 0) {
        size_t n = static_cast<size_t>(size) < sizeof(SlcanCmdRec) ? static_cast<size_t>(size)
                                                                  : sizeof(SlcanCmdRec);
        std::memcpy(&box->CmdData, record, n);
    }
    box->PendingSeq = ++box->NextSeq;
    *seq = box->PendingSeq;
    return 0;
}

int32_t MailboxAwait(SlcanMailbox *box, uint64_t seq, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(box->Lock);
    bool done = WaitFor(box, lock, timeoutMs,
                        [box, seq] { return box->DoneSeq == seq || seq <= box->ShutSeq; });
    int32_t result = ERR_MAIN_THREAD_BUSY;
    if (done && box->DoneSeq == seq)
        result = box->CmdResult;
    else if (box->PendingSeq == seq)
        box->PendingSeq = 0;  // never taken: withdraw it, nobody waits for it any more
    box->SlotTaken = false;
    lock.unlock();
    box->Changed.notify_all();
    return result;
}

bool MailboxTake(SlcanMailbox *box, SlcanCmd *cmd) {
    // A post that lands after this look sets the command bit, which brings
    // another turn; the lock below then orders the command's fields.
    if (box->PendingSeq.load(std::memory_order_relaxed) == 0)
        return false;
    std::lock_guard<std::mutex> lock(box->Lock);
    if (box->PendingSeq == 0)
        return false;
    cmd->Seq = box->PendingSeq;
    cmd->Code = box->CmdCode;
    cmd->Size = box->CmdSize;
    cmd->Data = box->CmdData;
    box->PendingSeq = 0;
    return true;
}

void MailboxComplete(SlcanMailbox *box, uint64_t seq, int32_t result) {
    {
        std::lock_guard<std::mutex> lock(box->Lock);
        box->DoneSeq = seq;
        box->CmdResult = result;
    }
    box->Changed.notify_all();
}

// Nothing can be pending here: posts are refused while the mailbox is shut.
void MailboxOpen(SlcanMailbox *box) {
    std::lock_guard<std::mutex> lock(box->Lock);
    box->Open = true;
}

void MailboxShut(SlcanMailbox *box) {
    {
        std::lock_guard<std::mutex> lock(box->Lock);
        box->Open = false;
        box->PendingSeq = 0;
        box->ShutSeq = box->NextSeq;
    }
    box->Changed.notify_all();
}
