// The start of the CAN channel after its "C": the bit-rate line (from the
// table, the register form or the adapter's own text), the time-stamp line
// with its fall-back to PC time, and the open in the mode the adapter knows.
#include <cstring>
#include <string>

#include "config/memory.h"
#include "config/varlist.h"
#include "log/log.h"
#include "platform/clock.h"
#include "slcan/codec.h"
#include "slcan/device.h"
#include "slcan/dialect.h"
#include "slcan/engine.h"

namespace {

// The adapters' register form "sXXXX" holds SJA1000 bus-timing registers,
// whose controller runs at 16 MHz on these adapters.
constexpr uint32_t kSja1000ClockHz = 16000000;
constexpr uint32_t kBitRateKbit[] = {10, 20, 50, 100, 125, 250, 500, 800, 1000};

uint32_t Failure(SlcanReply reply) {
    switch (reply) {
    case SlcanReply::Refused: return CMD_FAIL_REFUSED;
    case SlcanReply::LinkFailed: return CMD_FAIL_LINK;
    case SlcanReply::Invalid: return CMD_FAIL_SETTING;
    default: return CMD_FAIL_SILENT;
    }
}

// One line of the start; a line not taken fails it and is recorded.
int32_t Step(SlcanDevice *dev, const char *line) {
    SlcanReply reply;
    int32_t r = SlcanCommandLine(dev, line, &reply);
    if (r != 0)
        SlcanRecordFailure(dev, Failure(reply), line);
    return r;
}

void SetFound(SlcanDevice *dev, const char *name, uint32_t value) {
    VarSetAsULong(name, value, VAR_MASK_DRIVER, dev->Vars);
}

// The bit-rate line: CanBitTimingText as it is, or the table's "Sn", or the
// register form. -2 for an unusable text, -1 for a rate not in the table.
int32_t BitRateLine(SlcanDevice *dev, std::string *line) {
    char *text = VarGetAsStringCopy("CanBitTimingText", VAR_MASK_DRIVER, dev->Vars);
    std::string custom = text != nullptr ? text : "";
    MemFree(text);
    if (!custom.empty()) {
        if (!SlcanBitTimingTextValid(custom.c_str())) {
            LogWrite(LOG_ERROR | LOG_MESSAGE, 0, "FEHLER: CanBitTimingText ist kein gueltiger Befehl");
            SlcanRecordFailure(dev, CMD_FAIL_SETTING, "");
            return ERR_PARAM;
        }
        *line = custom;
        return 0;
    }
    uint16_t speed = VarGetAsUWord("CanSpeed1", VAR_MASK_DRIVER, dev->Vars);
    uint32_t user = VarGetAsULong("CanSpeed1User", VAR_MASK_DRIVER, dev->Vars);
    char buf[16];
    if (SlcanBitRateLine(speed, user, buf, sizeof buf) < 0) {
        SlcanRecordFailure(dev, CMD_FAIL_SETTING, "");
        return -1;
    }
    *line = buf;
    return 0;
}

int32_t SetBitRate(SlcanDevice *dev) {
    std::string line;
    int32_t r = BitRateLine(dev, &line);
    if (r != 0)
        return r;
    r = Step(dev, line.c_str());
    dev->Traits.BusBitRate = r == 0 ? SlcanBitRateOfLine(line.c_str()) : 0;
    return r;
}

// "Z1" when the mode asks for the adapter's clock, else "Z0". Where "Z" is
// not taken (refused, or not answered), PC time serves the modes that did
// not ask for the adapter's clock (0, 1) and mode 4, which takes PC time for
// unstamped lines anyway; a start in mode 2, 3 or 5 and above fails, unless
// TimeStampSource allows the fall-back (3) or asks for PC time (2). A forced
// adapter clock (1) takes the silence of an adapter that never answers.
int32_t SetTimeStamps(SlcanDevice *dev) {
    uint32_t mode = VarGetAsULong("TimeStampMode", VAR_MASK_DRIVER, dev->Vars);
    uint32_t forced = VarGetAsULong("TimeStampSource", VAR_MASK_DRIVER, dev->Vars);
    bool wantAdapter = mode >= TS_ADAPTER;
    bool adapter = false;
    if (forced != STAMPS_PC) {
        const char *line = wantAdapter ? "Z1" : "Z0";
        SlcanReply reply;
        int32_t r = SlcanCommandLine(dev, line, &reply);
        if (reply == SlcanReply::LinkFailed)
            return -1;
        adapter = reply == SlcanReply::Accepted || reply == SlcanReply::Answered ||
                  (r == 0 && forced == STAMPS_ADAPTER);
        bool fallBack = forced == STAMPS_FALLBACK ||
                        (forced == DIALECT_LEARN && (!wantAdapter || (mode & 0xFF) == TS_ADAPTER_PC));
        if (!adapter && !fallBack) {
            SlcanRecordFailure(dev, Failure(reply), line);
            if (wantAdapter)
                LogWrite(LOG_ERROR | LOG_MESSAGE, 0,
                         "FEHLER: Adapter nimmt %s nicht an; Zeitstempel des Adapters nicht verf\xFC" "gbar", line);
            return -1;
        }
    }
    SetFound(dev, "TimeStampSourceFound", adapter ? STAMPS_ADAPTER : STAMPS_PC);
    bool pc = wantAdapter && !adapter;
    if (pc && !dev->Dialect.PcStamps.load())
        LogWrite(LOG_MESSAGE, 0, "MESSAGE: Adapter liefert keine Zeitstempel; PC-Zeit wird verwendet");
    dev->Dialect.PcStamps.store(pc);
    SlcanApplyTsMode(dev);
    return 0;
}

// Listen-only with "L", or with "M1" and "O" where "L" is refused. An
// adapter that answers nothing cannot say which it knows: it gets both, in
// an order that leaves either kind listening and neither sending.
int32_t OpenListening(SlcanDevice *dev) {
    SlcanDialect &d = dev->Dialect;
    uint32_t forced = VarGetAsULong("ListenOnlyCommand", VAR_MASK_DRIVER, dev->Vars);
    uint32_t use = forced != DIALECT_LEARN ? forced : d.ListenFound;
    if (use == DIALECT_LEARN && !dev->Traits.AnswersCommands) {
        SlcanReply l, m, o;
        (void)SlcanCommandLine(dev, "L", &l);
        (void)SlcanCommandLine(dev, "M1", &m);
        (void)SlcanCommandLine(dev, "O", &o);
        d.ModeM1 = m != SlcanReply::Refused;
        if (l == SlcanReply::Refused && m == SlcanReply::Refused) {
            SlcanRecordFailure(dev, CMD_FAIL_REFUSED, "L, M1");
            return -1;
        }
        return l == SlcanReply::LinkFailed || m == SlcanReply::LinkFailed || o == SlcanReply::LinkFailed ? -1 : 0;
    }
    if (use != LISTEN_M1) {
        SlcanReply reply;
        if (SlcanCommandLine(dev, "L", &reply) == 0) {
            d.ListenFound = LISTEN_L;
            SetFound(dev, "ListenOnlyCommandFound", LISTEN_L);
            return 0;
        }
        if (reply != SlcanReply::Refused || use == LISTEN_L) {
            SlcanRecordFailure(dev, Failure(reply), "L");
            return -1;
        }
    }
    SlcanReply reply;
    if (SlcanCommandLine(dev, "M1", &reply) != 0) {
        SlcanRecordFailure(dev, Failure(reply), use == LISTEN_M1 ? "M1" : "L, M1");
        return -1;
    }
    d.ModeM1 = true;
    d.ListenFound = LISTEN_M1;
    SetFound(dev, "ListenOnlyCommandFound", LISTEN_M1);
    return Step(dev, "O");
}

// A normal open. An adapter that opens listen-only with "M1" keeps that
// mode, across closes and across the opens of other programs: unless this
// link has shown that listen-only is "L" here, "M0" goes first. An adapter
// that does not know "M0" refuses it or says nothing, which changes nothing,
// and is not asked again until the next open.
int32_t OpenNormal(SlcanDevice *dev) {
    SlcanDialect &d = dev->Dialect;
    uint32_t forced = VarGetAsULong("ListenOnlyCommand", VAR_MASK_DRIVER, dev->Vars);
    bool knownL = forced == LISTEN_L || (forced == DIALECT_LEARN && d.ListenFound == LISTEN_L);
    if (d.ModeM1 || (!knownL && !d.NoModeCommand)) {
        SlcanReply reply;
        int32_t r = SlcanCommandLine(dev, "M0", &reply);
        if (reply == SlcanReply::LinkFailed)
            return -1;
        if (d.ModeM1 && r != 0) {
            SlcanRecordFailure(dev, Failure(reply), "M0");
            return -1;
        }
        d.ModeM1 = false;
        d.NoModeCommand = reply != SlcanReply::Accepted && reply != SlcanReply::Answered &&
                          dev->Traits.AnswersCommands;
    }
    return Step(dev, "O");
}

}  // namespace

int32_t SlcanStartChannel(SlcanDevice *dev, bool listen) {
    // The "C" before closed the channel, whatever came of the rest.
    SlcanSetDrvStatus(dev, DRV_CAN_OPEN);
    int32_t r = SetBitRate(dev);
    if (r == 0)
        r = SetTimeStamps(dev);
    if (r == 0) {
        dev->Rx.Ts = SlcanTsState{};
        r = listen ? OpenListening(dev) : OpenNormal(dev);
    }
    if (r == 0) {
        dev->Traits.ListenOnly = listen;
        SlcanSetDrvStatus(dev, DRV_CAN_RUN);
        dev->Dialect.PollIntervalMs = VarGetAsULong("StatusPollInterval", VAR_MASK_DRIVER, dev->Vars);
        dev->Dialect.NextPollMs = PlatTickMs();
    }
    SlcanDescribeDialect(dev);
    return r;
}

uint32_t SlcanBitRateOfLine(const char *line) {
    size_t len = std::strlen(line);
    if (len == 2 && line[0] == 'S' && line[1] >= '0' && line[1] <= '8')
        return kBitRateKbit[line[1] - '0'] * 1000;
    if (len != 5 || line[0] != 's')
        return 0;
    uint32_t regs = 0;
    for (size_t i = 1; i < len; ++i) {
        uint32_t v = HexDigitValue(line[i]);
        if (v > 15)
            return 0;
        regs = regs << 4 | v;
    }
    uint32_t prescaler = ((regs >> 8) & 0x3F) + 1;  // BTR0 bits 0-5
    uint32_t tseg1 = (regs & 0x0F) + 1;             // BTR1 bits 0-3
    uint32_t tseg2 = ((regs >> 4) & 0x07) + 1;      // BTR1 bits 4-6
    return kSja1000ClockHz / (2 * prescaler * (1 + tseg1 + tseg2));
}

bool SlcanBitTimingTextValid(const char *text) {
    size_t len = text != nullptr ? std::strlen(text) : 0;
    if (len == 0 || len > SLCAN_BIT_TIMING_TEXT_MAX)
        return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x21 || c > 0x7E)
            return false;
    }
    return true;
}

void SlcanApplyTsMode(SlcanDevice *dev) {
    uint32_t mode = VarGetAsULong("TimeStampMode", VAR_MASK_DRIVER, dev->Vars);
    uint8_t low = static_cast<uint8_t>(mode & 0xFF);
    if (dev->Dialect.PcStamps.load() && low >= TS_ADAPTER)
        low = TS_PC;
    dev->Rx.TsMode.store(low);
}
