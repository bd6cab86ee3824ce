// One command line to the adapter and its answer, and what the answers teach
// about an adapter that never answers.
#include <cstring>

#include "config/varlist.h"
#include "core/event.h"
#include "core/thread.h"
#include "log/log.h"
#include "platform/clock.h"
#include "slcan/comdrv.h"
#include "slcan/device.h"
#include "slcan/dialect.h"
#include "slcan/engine.h"
#include "slcan/framepath.h"

namespace {

// Reads of up to a full receive buffer that a command spends on what
// arrived before it.
constexpr int32_t kDrainReads = 64;

// What arrived before the line is no answer to it, however much it is: read
// it all (a full read means more may wait), with a bound so that an adapter
// that never pauses cannot hold the command. False when the link failed.
bool DrainBefore(SlcanDevice *dev) {
    for (int32_t reads = 1;; ++reads) {
        int32_t got = SlcanReceive(dev);
        if (got < 0)
            return false;
        if (got == 0 || !dev->RxMore || reads >= kDrainReads)
            return true;
    }
}

struct AnswerMarks {
    uint32_t Answers;
    uint32_t Statuses;
    uint32_t Nodes;
};

bool AnswerCame(const SlcanRx &rx, const AnswerMarks &before, char letter) {
    if (rx.Reply != 0)
        return true;
    if (letter == 'F')
        return rx.StatusLines != before.Statuses;
    if (letter == 'f')
        return rx.NodeLines != before.Nodes;
    return letter != 0 && rx.AnswerLines != before.Answers && rx.Answer[0] == letter;
}

SlcanReply Classify(const SlcanRx &rx, const AnswerMarks &before, char letter) {
    if (rx.Reply == 1)
        return SlcanReply::Accepted;
    if (rx.Reply == -1)
        return SlcanReply::Refused;
    return AnswerCame(rx, before, letter) ? SlcanReply::Answered : SlcanReply::Silent;
}

void SetFound(SlcanDevice *dev, uint32_t value) {
    VarSetAsULong("AdapterAnswersFound", value, VAR_MASK_DRIVER, dev->Vars);
}

// An answer (or its absence) as evidence of how the adapter behaves. Only
// while learning: a forced choice stays. Only CR and BEL tell that commands
// are answered: the answer lines to "V", "N" or "F" come from adapters that
// acknowledge nothing as well, and silence to such a question may just mean
// that the adapter does not know it.
void Learn(SlcanDevice *dev, SlcanReply reply, bool question) {
    SlcanDialect &d = dev->Dialect;
    if (reply == SlcanReply::Answered)
        d.Spoke = true;  // the answer line to "V", "N", "F" or "f"
    if (d.AnswersForced != DIALECT_LEARN || reply == SlcanReply::LinkFailed ||
        reply == SlcanReply::Invalid || reply == SlcanReply::Answered ||
        (question && reply == SlcanReply::Silent))
        return;
    if (reply != SlcanReply::Silent) {
        bool wasSilent = !dev->Traits.AnswersCommands;
        d.Heard = true;
        d.SilentRun = 0;
        dev->Traits.AnswersCommands = true;
        SetFound(dev, ANSWERS_YES);
        if (wasSilent)
            LogWrite(LOG_MESSAGE, 0, "MESSAGE: Adapter beantwortet Befehle wieder");
        return;
    }
    if (d.Heard || !dev->Traits.AnswersCommands || ++d.SilentRun < SLCAN_SILENT_TO_LEARN)
        return;
    // Silence is taken for acceptance only from an adapter that has shown
    // on this link that it speaks SLCAN at all. Where nothing ever came - a
    // wrong port, an unplugged cable, a hung firmware - commands fail.
    if (!SlcanAdapterSpoke(dev)) {
        if (d.SilentRun == SLCAN_SILENT_TO_LEARN)
            LogWrite(LOG_ERROR | LOG_MESSAGE, 0, "FEHLER: Keine Antwort vom Adapter; kein SLCAN-Adapter an diesem Port?");
        return;
    }
    dev->Traits.AnswersCommands = false;
    SetFound(dev, ANSWERS_NO);
    LogWrite(LOG_MESSAGE, 0,
             "MESSAGE: Adapter beantwortet keine Befehle; Befehle gehen ohne Antwort im Abstand von %u ms",
             SLCAN_MUTE_PACE_MS);
}

}  // namespace

SlcanReply SlcanSendLine(SlcanDevice *dev, const char *text, char answerLetter) {
    if (!DrainBefore(dev))
        return SlcanReply::LinkFailed;
    // A late CR or BEL of an adapter taken for one that does not answer.
    if (dev->Rx.Reply != 0 && !dev->Traits.AnswersCommands)
        Learn(dev, dev->Rx.Reply == 1 ? SlcanReply::Accepted : SlcanReply::Refused, false);
    dev->Rx.Reply = 0;
    size_t len = text != nullptr ? std::strlen(text) : 0;
    if (len == 0 || len > SLCAN_COMMAND_MAX)
        return SlcanReply::Invalid;
    char line[SLCAN_COMMAND_MAX + 1];
    std::memcpy(line, text, len);
    line[len] = '\r';
    AnswerMarks before{dev->Rx.AnswerLines, dev->Rx.StatusLines, dev->Rx.NodeLines};
    if (ComDrvWrite(dev->Link, line, static_cast<int32_t>(len + 1)) < 0) {
        ComDrvClose(dev->Link);
        return SlcanReply::LinkFailed;
    }
    dev->Tx.CommandOutstanding = true;
    // An adapter that never answers gets only a pause, unless an answer
    // line is asked for. Otherwise wait for the answer, not merely for the
    // first wake-up: a wake may come from frames queued meanwhile or from
    // bytes that are not the answer yet.
    uint32_t limit = dev->Traits.AnswersCommands || answerLetter != 0 ? dev->ReplyWaitMs
                                                                       : SLCAN_MUTE_PACE_MS;
    // A command or queued frames that wake this wait are the loop's: their
    // bits are set again afterwards, or the loop would sleep over them (a
    // poll of the bus state runs while the channel runs).
    uint32_t theirs = 0;
    uint32_t start = PlatTickMs();
    for (;;) {
        uint32_t spent = PlatTickMs() - start;
        if (spent >= limit)
            break;
        uint32_t w = EventWait(dev->MainThread, limit - spent);
        theirs |= w & (SLCAN_EV_COMMAND | SLCAN_EV_TRANSMIT);
        if (w & EV_TERMINATE)
            break;  // the stop stays pending for the loop
        if (SlcanReceive(dev) < 0 || AnswerCame(dev->Rx, before, answerLetter))
            break;
    }
    if (!AnswerCame(dev->Rx, before, answerLetter))
        (void)SlcanReceive(dev);
    dev->Tx.CommandOutstanding = false;
    if (theirs != 0)
        EventSet(dev->MainThread, theirs);
    return Classify(dev->Rx, before, answerLetter);
}

bool SlcanAdapterSpoke(const SlcanDevice *dev) {
    const SlcanDialect &d = dev->Dialect;
    return d.Heard || d.Spoke || dev->Rx.StatusLines != d.StatusLinesAtOpen ||
           dev->Rx.NodeLines != d.NodeLinesAtOpen ||
           dev->FramesDecoded.load(std::memory_order_relaxed) != d.FramesAtOpen;
}

int32_t SlcanCommandLine(SlcanDevice *dev, const char *line, SlcanReply *reply, char answerLetter) {
    SlcanReply r = SlcanSendLine(dev, line, answerLetter);
    Learn(dev, r, answerLetter != 0);
    if (reply != nullptr)
        *reply = r;
    switch (r) {
    case SlcanReply::Accepted:
    case SlcanReply::Answered:
        return 0;
    case SlcanReply::Silent:
        return dev->Traits.AnswersCommands ? -1 : 0;
    default:
        return -1;
    }
}

int32_t SlcanCommand(SlcanDevice *dev, char letter, const char *argument) {
    size_t argLen = argument != nullptr ? std::strlen(argument) : 0;
    if (argLen > 12)
        return -1;
    char line[16];
    line[0] = letter;
    if (argLen > 0)
        std::memcpy(line + 1, argument, argLen);
    line[1 + argLen] = '\0';
    return SlcanCommandLine(dev, line);
}

void SlcanRecordFailure(SlcanDevice *dev, uint32_t why, const char *line) {
    VarSetAsULong("LastCommandFailure", why, VAR_MASK_DRIVER, dev->Vars);
    VarSetAsString("LastCommandLine", line != nullptr ? line : "", VAR_MASK_DRIVER, dev->Vars);
}

void SlcanDialectRefresh(SlcanDevice *dev) {
    uint32_t forced = VarGetAsULong("AdapterAnswers", VAR_MASK_DRIVER, dev->Vars);
    SlcanDialect &d = dev->Dialect;
    if (forced != d.AnswersForced) {
        d.AnswersForced = forced;
        if (forced != DIALECT_LEARN)
            dev->Traits.AnswersCommands = forced != ANSWERS_NO;
    }
    SlcanRecordFailure(dev, CMD_FAIL_NONE, "");
}
