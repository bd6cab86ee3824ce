// The open's talk with the adapter ("C", then the questions "V": hardware
// and firmware version, "N": serial number) and the record of what the
// driver learned of it.
#include <cstdio>
#include <cstring>
#include <string>

#include "config/varlist.h"
#include "log/log.h"
#include "slcan/device.h"
#include "slcan/dialect.h"
#include "slcan/engine.h"

namespace {

// An answer kept as a variable value and as an item of the hardware text:
// printable ASCII without the option list's separators.
std::string Printable(const char *text) {
    // Keeps only bytes 0x20 to 0x7E other than ';' and '=', so an answer such as "1013=a;" is kept
    // as "1013a" and control bytes vanish.
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7F && c != ';' && c != '=')
            out += static_cast<char>(c);
    }
    return out;
}

// Asks one question; an adapter may refuse it or say nothing.
void Ask(SlcanDevice *dev, char letter, const char *variable) {
    char line[2] = {letter, '\0'};
    // Any reply other than Answered leaves value empty, so a refused or silent question clears the
    // variable instead of keeping a value from an earlier open.
    SlcanReply reply = SlcanReply::Silent;
    (void)SlcanCommandLine(dev, line, &reply, letter);
    std::string value;
    // Answer + 1 skips the answer's first character; the rest is what gets stored.
    if (reply == SlcanReply::Answered)
        value = Printable(dev->Rx.Answer + 1);
    VarSetAsString(variable, value.c_str(), VAR_MASK_DRIVER, dev->Vars);
}

// Clears what an earlier open learned of the adapter, so each probe starts from DIALECT_LEARN. The
// status-line, node-line and frame counts are copied as the values at this open rather than
// zeroed.
void Forget(SlcanDevice *dev) {
    SlcanDialect &d = dev->Dialect;
    d.AnswersForced = VarGetAsULong("AdapterAnswers", VAR_MASK_DRIVER, dev->Vars);
    d.Heard = false;
    d.SilentRun = 0;
    d.Spoke = false;
    d.StatusLinesAtOpen = dev->Rx.StatusLines;
    d.NodeLinesAtOpen = dev->Rx.NodeLines;
    d.FramesAtOpen = dev->FramesDecoded.load(std::memory_order_relaxed);
    d.ListenFound = DIALECT_LEARN;
    d.ModeM1 = false;
    d.NoModeCommand = false;
    d.PollFound = DIALECT_LEARN;
    d.NodePollFound = DIALECT_LEARN;
    d.Shown = SlcanBusShown{};
    d.PcStamps.store(false);
    SlcanRxResetBusState(&dev->Rx);
    dev->Rx.BusErrors = 0;
    dev->Rx.BusErrorRun = false;
    dev->Rx.Malformed = 0;
    // The adapter counts as answering unless AdapterAnswers forces ANSWERS_NO, so both learning
    // and a forced yes start out expecting answers.
    dev->Traits.AnswersCommands = d.AnswersForced != ANSWERS_NO;
    dev->Traits.BusBitRate = 0;
    static const char *const kFound[] = {
        "AdapterAnswersFound", "TimeStampSourceFound", "ListenOnlyCommandFound", "StatusPollFound",
        "NodeStatusPollFound", "LastCommandFailure", "BusErrors", "RxMalformed", "CanNodeState",
        "TxErrorCount", "RxErrorCount", "BusLoad"};
    // Every found variable and counter goes back to 0; a forced AdapterAnswers is then shown as
    // found at once, before any command has been tried.
    for (const char *name : kFound)
        VarSetAsULong(name, 0, VAR_MASK_DRIVER, dev->Vars);
    VarSetAsString("LastCommandLine", "", VAR_MASK_DRIVER, dev->Vars);
    if (d.AnswersForced != DIALECT_LEARN)
        VarSetAsULong("AdapterAnswersFound", d.AnswersForced, VAR_MASK_DRIVER, dev->Vars);
    // Runs after PcStamps is cleared, so an adapter-stamp TimeStampMode is not held at TS_PC until
    // SetTimeStamps decides the stamp source again.
    SlcanApplyTsMode(dev);
}

const char *AnswersWords(uint32_t found) {
    switch (found) {
    case ANSWERS_YES: return "answers commands";
    case ANSWERS_NO: return "does not answer commands";
    default: return "answers not known yet";
    }
}

const char *StampsWords(uint32_t found) {
    switch (found) {
    case STAMPS_ADAPTER: return "adapter time stamps";
    case STAMPS_PC: return "PC time stamps";
    default: return "time stamps not known yet";
    }
}

const char *ListenWords(uint32_t found, bool answers) {
    switch (found) {
    case LISTEN_L: return "listen-only with L";
    case LISTEN_M1: return "listen-only with M1";
    // Matches the start's path for an adapter that answers nothing, which sends L, M1 and O in
    // turn.
    default: return answers ? "listen-only not tried yet" : "listen-only with L, M1 and O";
    }
}

const char *PollWords(uint32_t found) {
    switch (found) {
    case POLL_ANSWERED: return "bus state polled with F";
    case POLL_UNANSWERED: return "no bus state on F";
    default: return "bus state not asked yet";
    }
}

const char *NodePollWords(uint32_t found) {
    switch (found) {
    case POLL_ANSWERED: return "controller state polled with f";
    case POLL_UNANSWERED: return "no controller state on f";
    default: return "controller state not asked yet";
    }
}

}  // namespace

int32_t SlcanProbeAdapter(SlcanDevice *dev) {
    // Forget comes first, so the questions run on cleared state. The result of "C" is ignored, and
    // the probe returns 0 whatever the questions got; refused or silent ones only show as empty
    // variables.
    Forget(dev);
    (void)SlcanCommandLine(dev, "C");
    Ask(dev, 'V', "AdapterVersion");
    Ask(dev, 'N', "AdapterSerial");
    SlcanDescribeDialect(dev);
    return 0;
}

void SlcanDescribeDialect(SlcanDevice *dev) {
    ObjList *vars = dev->Vars;
    uint32_t answers = VarGetAsULong("AdapterAnswersFound", VAR_MASK_DRIVER, vars);
    // Each of the five phrases comes from a fixed set, and together with the separators they stay
    // well under 200 characters.
    char text[200];
    std::snprintf(text, sizeof text, "%s, %s, %s, %s, %s", AnswersWords(answers),
                  StampsWords(VarGetAsULong("TimeStampSourceFound", VAR_MASK_DRIVER, vars)),
                  ListenWords(VarGetAsULong("ListenOnlyCommandFound", VAR_MASK_DRIVER, vars),
                              dev->Traits.AnswersCommands),
                  PollWords(VarGetAsULong("StatusPollFound", VAR_MASK_DRIVER, vars)),
                  NodePollWords(VarGetAsULong("NodeStatusPollFound", VAR_MASK_DRIVER, vars)));
    VarSetAsString("AdapterDialect", text, VAR_MASK_DRIVER, vars);
}
