// The adapter's byte stream through a device's whole receive step: a
// stand-in transport hands the bytes over in reads whose sizes the input
// chooses, and at points the input chooses the device sends a command line
// and waits for its answer among them. After every input:
//  - every frame that reached the receive FIFO is one a CAN bus can carry
//    (Len <= 8, identifier within 11 or 29 bits, no data beyond Len, no
//    stray flag bits, the device as Source), with a time its mode can give;
//  - the frames, the adapter status and every command's answer do not
//    depend on where the reads cut the stream: the same bytes handed to the
//    line assembly in one piece give the same, and so do they with an LF
//    behind every CR (CR LF line ends);
//  - a full receive FIFO is reported as a software overrun;
//  - a filter object counts exactly the frames that fall in its range;
//  - no read asks the transport for more than the device's read buffer.
//
// Input: [TimeStampMode] [flags] [n] [n read sizes] [stream ...]
//   flags 0x01: the adapter clock's millisecond sum starts just below 2^32
//   flags 0x02: a read delivers less than the count reported before it
//   flags 0x04: every write to the transport fails
//   flags 0x08: the link fails when the stream is used up
//   flags 0x10: every received frame is written to the frame log
// A read size: bits 0-6 the bytes of this read (0: nothing has arrived at
// this poll; 127: everything left), bit 7: the device sends a command first.
// Reads beyond the n sizes take everything left.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "api/records.h"
#include "config/varlist.h"
#include "core/event.h"
#include "core/filter.h"
#include "core/fifo.h"
#include "core/objlist.h"
#include "core/route.h"
#include "core/thread.h"
#include "fuzz_check.h"
#include "log/log.h"
#include "slcan/codec.h"
#include "slcan/comdrv.h"
#include "slcan/device.h"
#include "slcan/dialect.h"
#include "slcan/engine.h"
#include "slcan/framepath.h"
#include "slcan/receive.h"

namespace {

constexpr uint32_t kFifoFrames = 8192;  // more than any input can hold
constexpr uint32_t kTinyFifoFrames = 2; // overflows on the third frame
constexpr uint32_t kWakeBit = 0x4;      // what an arrival wake-up sets
constexpr uint8_t kSizeRest = 0x7F;
constexpr uint8_t kCommandBit = 0x80;
constexpr uint32_t kFilterIndex = INDEX_FILTER | 1;
// Standard data frames 0x100 to 0x1FF; they pass on to the FIFOs.
constexpr CanFilter kFilter = {0x1FF, 0x100, FILTER_ENABLE | FILTER_PASS | FILTER_MODE_RANGE, 0, 0};

// The transport stand-in: serves the stream in the planned reads.
struct FakeLink {
    const uint8_t *stream = nullptr;
    size_t size = 0;
    size_t pos = 0;                // bytes delivered so far
    const uint8_t *plan = nullptr; // read sizes
    size_t planLen = 0;
    size_t planPos = 0;
    size_t chunkLeft = 0;          // bytes of the current read not yet taken
    bool chunkOpen = false;
    bool shortReads = false;
    bool failWrites = false;
    bool failWhenDry = false;
    bool open = true;
    std::string written;
    size_t lastWriteAt = 0;        // bytes delivered when the last write came
    EventObj *wake = nullptr;
};

FakeLink gLink;
uint32_t gReadBufferSize = 0;

size_t Remaining() { return gLink.size - gLink.pos; }

int32_t FakeRxCount(ComDrv *) {
    if (!gLink.open) return -1;
    if (Remaining() == 0) return gLink.failWhenDry ? -1 : 0;
    // More bytes are on their way: the arrival wake-up keeps a waiting
    // command from sleeping out its time.
    EventSet(gLink.wake, kWakeBit);
    if (!gLink.chunkOpen) {
        uint8_t size = gLink.planPos < gLink.planLen ? gLink.plan[gLink.planPos++] & kSizeRest : kSizeRest;
        gLink.chunkLeft = size == kSizeRest ? Remaining() : size;
        if (gLink.chunkLeft > Remaining()) gLink.chunkLeft = Remaining();
        gLink.chunkOpen = true;
        if (gLink.chunkLeft == 0) {
            gLink.chunkOpen = false;  // an empty poll
            return 0;
        }
    }
    return static_cast<int32_t>(gLink.chunkLeft);
}

int32_t FakeRead(ComDrv *, void *buf, uint32_t len) {
    if (!gLink.open) return -1;
    FUZZ_CHECK(len <= gReadBufferSize);
    size_t n = len < gLink.chunkLeft ? len : gLink.chunkLeft;
    if (gLink.shortReads && n > 1) n /= 2;
    std::memcpy(buf, gLink.stream + gLink.pos, n);
    gLink.pos += n;
    gLink.chunkLeft -= n;
    if (gLink.chunkLeft == 0) gLink.chunkOpen = false;
    return static_cast<int32_t>(n);
}

int32_t FakeWrite(ComDrv *, const void *buf, uint32_t len) {
    if (!gLink.open || gLink.failWrites) return -1;
    gLink.written.append(static_cast<const char *>(buf), len);
    gLink.lastWriteAt = gLink.pos;
    return static_cast<int32_t>(len);
}

void FakeClose(ComDrv *) { gLink.open = false; }
int32_t FakeIsOpen(ComDrv *) { return gLink.open ? 1 : 0; }
ComDrv *FakeCreate(ObjList *) { return nullptr; }
void FakeDestroy(ComDrv **) {}
int32_t FakeOpen(ComDrv *, EventObj *, uint32_t) { return 1; }
void FakePurge(ComDrv *) {}
int32_t FakeModem(ComDrv *) { return 0; }
int32_t FakeLine(ComDrv *, int32_t) { return 0; }

const ComDrvOps kFakeOps = {FakeCreate, FakeDestroy, FakeOpen,   FakeClose,  FakeIsOpen, FakePurge,
                            FakeRxCount, FakeRead,   FakeWrite, FakeModem, FakeLine,   FakeLine};

struct Rig {
    SlcanDevice *dev = nullptr;
    CanFifo *fifo = nullptr;
    CanFifo *tiny = nullptr;
    ComDrv link{};
};

Rig &TheRig() {
    static Rig rig = [] {
        Rig r;
        FUZZ_CHECK(ObjRootCreate() == 0);
        r.dev = SlcanCreate();
        FUZZ_CHECK(r.dev != nullptr);
        r.fifo = FifoCreate(r.dev->Index, kFifoFrames);
        r.tiny = FifoCreate(CAN_INDEX_OF_SLOT(15), kTinyFifoFrames);
        FUZZ_CHECK(r.fifo != nullptr && r.tiny != nullptr);
        FifoSetChannelMask(r.fifo, ChannelMaskOf(r.dev->Index));
        FUZZ_CHECK(FilterSet(kFilterIndex, &kFilter) == 0);
        r.link.Ops = &kFakeOps;
        r.dev->Link = &r.link;
        // An adapter known to answer: a command's result is then its answer
        // alone, whatever earlier inputs would have taught the device.
        FUZZ_CHECK(VarSetAsULong("AdapterAnswers", ANSWERS_YES, VAR_MASK_DRIVER, r.dev->Vars) == 0);
        SlcanDialectRefresh(r.dev);
        LogInitLock();
        gReadBufferSize = sizeof r.dev->RxBuf;
        return r;
    }();
    return rig;
}

// Appends what the FIFO holds to out.
void Drain(CanFifo *fifo, std::vector<CanMsg> &out) {
    CanMsg batch[64];
    int32_t n;
    while ((n = FifoGet(fifo, batch, 64)) > 0) out.insert(out.end(), batch, batch + n);
}

// A file of this process's own in the temporary directory, removed at exit.
struct ScratchFile {
    std::string Path;
    ScratchFile()
    {
        std::random_device seed;
        Path = (std::filesystem::temp_directory_path() /
                ("zep-fuzz-rxlog-" + std::to_string(seed()) + ".log")).string();
    }
    ~ScratchFile()
    {
        LogClose();
        std::error_code ignored;
        std::filesystem::remove(Path, ignored);
    }
};

// The frame log costs a flushed write per frame, so only the inputs that ask
// for it have it; it is opened and closed only when that wish changes. The
// log takes regular files only: a scratch file, emptied by reopening it now
// and then so that a long run does not fill the disk.
void FrameLog(bool wanted) {
    static bool open = false;
    static unsigned logged = 0;
    static const ScratchFile scratch;
    if (wanted && open && ++logged % 4096 == 0) {
        LogClose();
        open = false;
    }
    if (wanted == open) return;
    if (wanted) FUZZ_CHECK(LogOpen(scratch.Path.c_str(), LOG_RX) == 0);
    else LogClose();
    open = wanted;
}

bool IdInRange(const CanMsg &m) {
    return m.Id <= ((m.Flags & CAN_FLAG_EFF) ? SLCAN_EXT_ID_MAX : SLCAN_STD_ID_MAX);
}

void CheckFrame(const CanMsg &m, uint32_t index, uint8_t mode) {
    uint32_t len = m.Flags & CAN_FLAG_LEN_MASK;
    FUZZ_CHECK(len <= 8);
    // Only a line whose every identifier digit is hex and whose identifier
    // fits 11 or 29 bits becomes a frame.
    FUZZ_CHECK(IdInRange(m));
    FUZZ_CHECK((m.Flags & ~(CAN_FLAG_LEN_MASK | CAN_FLAG_RTR | CAN_FLAG_EFF | CAN_FLAG_SOURCE_MASK)) == 0);
    FUZZ_CHECK(((m.Flags & CAN_FLAG_SOURCE_MASK) >> CAN_FLAG_SOURCE_SHIFT) == ((index >> 16) & 0xFF));
    uint32_t carried = (m.Flags & CAN_FLAG_RTR) ? 0 : len;
    for (uint32_t i = carried; i < 8; ++i) FUZZ_CHECK(m.Data[i] == 0);
    switch (mode) {
    case TS_OFF: FUZZ_CHECK(m.TimeSec == 0 && m.TimeUSec == 0); break;
    case TS_ADAPTER_RAW: FUZZ_CHECK(m.TimeSec == 0 && m.TimeUSec <= 0xFFFF); break;
    case TS_PC:
    case TS_ADAPTER_PC: FUZZ_CHECK(m.TimeUSec < 1000000); break;
    default: FUZZ_CHECK(m.TimeUSec < 1000000 && m.TimeUSec % 1000 == 0); break;
    }
    // What was received can be sent on unchanged.
    char line[SLCAN_FRAME_LINE_MAX];
    uint32_t n = SlcanEncodeFrame(&m, line);
    FUZZ_CHECK(n >= 2 && n <= SLCAN_FRAME_LINE_MAX && line[n - 1] == '\r');
    CanMsg again;
    int32_t raw;
    FUZZ_CHECK(SlcanParseFrame(line[0], line + 1, n - 2, &again, &raw) == 0);
    FUZZ_CHECK(again.Id == m.Id && again.Flags == (m.Flags & ~CAN_FLAG_SOURCE_MASK) && raw == -1);
    FUZZ_CHECK(std::memcmp(again.Data, m.Data, 8) == 0);
}

bool SameFrame(const CanMsg &a, const CanMsg &b, bool compareTime) {
    return a.Id == b.Id && a.Flags == b.Flags && std::memcmp(a.Data, b.Data, 8) == 0 &&
           (!compareTime || (a.TimeSec == b.TimeSec && a.TimeUSec == b.TimeUSec));
}

// Every line of the stream once more, each from an exact-size copy, so that
// a parse reading past the line's end is caught.
void ParseLinesAlone(const uint8_t *bytes, size_t n) {
    static SlcanLineAsm lines;
    lines.LineLen = 0;
    lines.Discard = false;
    for (size_t i = 0; i < n; ++i) {
        uint32_t length = 0;
        if (SlcanLineFeed(&lines, bytes[i], &length) != SLCAN_LINE_TEXT) continue;
        FUZZ_CHECK(length >= 1 && length <= SLCAN_LINE_MAX);
        char *exact = length > 1 ? new char[length - 1] : nullptr;
        if (exact) std::memcpy(exact, lines.Line + 1, length - 1);
        CanMsg msg;
        int32_t raw;
        if (SlcanParseFrame(lines.Line[0], exact, length - 1, &msg, &raw) == 0) {
            FUZZ_CHECK(raw <= 0xFFFF);
            FUZZ_CHECK(IdInRange(msg));
        }
        if (lines.Line[0] == 'F' && length == 3) {
            int32_t flags = SlcanStatusFlags(exact);
            FUZZ_CHECK(flags >= -1 && flags <= 0xFF);
            if (flags >= 0) FUZZ_CHECK(SlcanCanStatusOfFlags(static_cast<uint8_t>(flags)) != CAN_STATUS_BUS_OFF);
        }
        if (lines.Line[0] == 'f') {
            char *whole = new char[length];
            std::memcpy(whole, lines.Line, length);
            SlcanNodeStatus node;
            if (SlcanParseNodeStatus(whole, length, &node) == 0)
                FUZZ_CHECK(node.State >= SLCAN_NODE_ACTIVE && node.State <= SLCAN_NODE_BUS_OFF);
            delete[] whole;
        }
        delete[] exact;
    }
}

// A command sent at some point of the stream, and what it saw.
struct CommandRun {
    size_t writtenAt;  // stream bytes delivered when the line was written
    size_t endedAt;    // stream bytes delivered when the command returned
    bool wrote;
    int32_t result;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    Rig &rig = TheRig();
    SlcanDevice *dev = rig.dev;
    uint8_t mode = data[0];
    uint8_t flags = data[1];
    size_t planLen = data[2];
    if (3 + planLen > size) planLen = size - 3;

    // The containers keep their memory from input to input: allocating it
    // anew each time costs more than the receive step itself.
    std::string written = std::move(gLink.written);
    written.clear();
    gLink = FakeLink{};
    gLink.written = std::move(written);
    gLink.plan = data + 3;
    gLink.planLen = planLen;
    gLink.stream = data + 3 + planLen;
    gLink.size = size - 3 - planLen;
    gLink.shortReads = (flags & 0x02) != 0;
    gLink.failWrites = (flags & 0x04) != 0;
    gLink.wake = dev->MainThread;

    // The state of a channel that has just been started.
    VarSetAsULong("TimeStampMode", mode, VAR_MASK_DRIVER, dev->Vars);
    FUZZ_CHECK(dev->Rx.TsMode.load() == mode);
    const SlcanTsState start{0, (flags & 0x01) ? 0xFFFFFFFFu - 2 * SLCAN_TS_WRAP_MS : 0};
    dev->Rx.Ts = start;
    dev->Rx.Reply = 0;
    dev->Rx.Lines.LineLen = 0;
    dev->Rx.Lines.Discard = false;
    const CanDeviceStatus initial{CAN_DRV_CAN_RUN, CAN_STATUS_OK, CAN_FIFO_OK};
    dev->Status = initial;
    FifoClear(rig.fifo);
    FifoClear(rig.tiny);
    FifoSetChannelMask(rig.tiny, ChannelMaskOf(dev->Index));
    EventReset(dev->MainThread, 0xFFFFFFFFu & ~EV_TERMINATE);
    CanObjClear(kFilterIndex);
    FrameLog((flags & 0x10) != 0);

    static std::vector<CanMsg> frames, once, crlfFrames;
    static std::vector<CommandRun> commands;
    static std::vector<uint8_t> crlf;
    frames.clear();
    once.clear();
    crlfFrames.clear();
    commands.clear();
    crlf.clear();
    while (gLink.open && Remaining() > 0) {
        bool command = gLink.planPos < gLink.planLen && !gLink.chunkOpen &&
                       (gLink.plan[gLink.planPos] & kCommandBit) != 0;
        if (command) {
            // A waiting command must never sleep out its 100 ms: once the
            // stream runs dry the adapter is gone.
            gLink.failWhenDry = true;
            size_t writesBefore = gLink.written.size();
            CommandRun run{};
            run.result = SlcanCommand(dev, 'Z', "1");
            run.wrote = gLink.written.size() > writesBefore;
            if (run.wrote) FUZZ_CHECK(gLink.written.compare(writesBefore, std::string::npos, "Z1\r") == 0);
            run.writtenAt = gLink.lastWriteAt;
            run.endedAt = gLink.pos;
            commands.push_back(run);
            // The command's first read took its plan entry, so the next
            // turn moves on.
        } else {
            gLink.failWhenDry = false;
            int32_t r = SlcanReceive(dev);
            FUZZ_CHECK(r >= -1 && r <= 1);
            FUZZ_CHECK((r == -1) == !gLink.open);
        }
        Drain(rig.fifo, frames);
    }
    if (gLink.open) {
        // The stream is used up: nothing more has arrived, or the link is gone.
        gLink.failWhenDry = (flags & 0x08) != 0;
        int32_t r = SlcanReceive(dev);
        FUZZ_CHECK(r == (gLink.failWhenDry ? -1 : 0));
        FUZZ_CHECK(gLink.open == !gLink.failWhenDry);
    }
    int32_t inRange = 0;
    for (const CanMsg &m : frames) {
        CheckFrame(m, dev->Index, mode);
        if (!(m.Flags & (CAN_FLAG_EFF | CAN_FLAG_RTR)) && m.Id >= kFilter.Code && m.Id <= kFilter.Mask) ++inRange;
    }
    FUZZ_CHECK(CanObjCount(kFilterIndex) ==
               (inRange < static_cast<int32_t>(FILTER_RX_COUNT_MAX) ? inRange : static_cast<int32_t>(FILTER_RX_COUNT_MAX)));
    CanDeviceStatus status;
    SlcanGetStatus(dev, &status);
    // Status lines alone set it: warning, passive, or bus-off (flag 0x80).
    FUZZ_CHECK(status.CanStatus == CAN_STATUS_OK || status.CanStatus == CAN_STATUS_WARNING ||
               status.CanStatus == CAN_STATUS_PASSIV || status.CanStatus == CAN_STATUS_BUS_OFF);
    FUZZ_CHECK((status.FifoStatus & ~CAN_FIFO_HW_SW_OVERRUN) == 0);
    FUZZ_CHECK(((status.FifoStatus & CAN_FIFO_SW_OVERRUN) != 0) == (frames.size() > kTinyFifoFrames));
    FUZZ_CHECK(dev->Rx.Reply >= -1 && dev->Rx.Reply <= 1);

    ParseLinesAlone(gLink.stream, gLink.pos);

    // The same bytes in one piece (the small FIFO left out, so only the
    // adapter's own overrun can show).
    FifoSetChannelMask(rig.tiny, 0);
    SlcanRx whole{};
    whole.Index = dev->Index;
    whole.TsMode.store(mode);
    whole.Ts = start;
    CanDeviceStatus wholeStatus = initial;
    size_t fed = 0;
    auto feed = [&](size_t upTo) {
        SlcanRxBytes(&whole, &wholeStatus, gLink.stream + fed, static_cast<uint32_t>(upTo - fed));
        fed = upTo;
    };
    for (const CommandRun &run : commands) {
        // The answer counts from the write on; before it, SlcanCommand drains.
        if (run.wrote) {
            feed(run.writtenAt);
            whole.Reply = 0;
            feed(run.endedAt);
            FUZZ_CHECK(run.result == (whole.Reply == 1 ? 0 : -1));
        } else {
            FUZZ_CHECK(run.result == -1);
        }
    }
    feed(gLink.pos);
    Drain(rig.fifo, once);
    FUZZ_CHECK(once.size() == frames.size());
    bool pcTime = mode == TS_PC || mode == TS_ADAPTER_PC;
    for (size_t i = 0; i < once.size(); ++i) FUZZ_CHECK(SameFrame(once[i], frames[i], !pcTime));
    FUZZ_CHECK(wholeStatus.CanStatus == status.CanStatus);
    FUZZ_CHECK((wholeStatus.FifoStatus & CAN_FIFO_HW_OVERRUN) == (status.FifoStatus & CAN_FIFO_HW_OVERRUN));
    if (commands.empty()) FUZZ_CHECK(whole.Reply == dev->Rx.Reply);

    for (size_t i = 0; i < gLink.pos; ++i) {
        crlf.push_back(gLink.stream[i]);
        if (gLink.stream[i] == SLCAN_CR) crlf.push_back(SLCAN_LF);
    }
    SlcanRx crlfRx{};
    crlfRx.Index = dev->Index;
    crlfRx.TsMode.store(mode);
    crlfRx.Ts = start;
    CanDeviceStatus crlfStatus = initial;
    SlcanRxBytes(&crlfRx, &crlfStatus, crlf.data(), static_cast<uint32_t>(crlf.size()));
    Drain(rig.fifo, crlfFrames);
    FUZZ_CHECK(crlfFrames.size() == frames.size());
    for (size_t i = 0; i < crlfFrames.size(); ++i) FUZZ_CHECK(SameFrame(crlfFrames[i], frames[i], !pcTime));
    FUZZ_CHECK(crlfStatus.CanStatus == status.CanStatus && crlfStatus.FifoStatus == wholeStatus.FifoStatus);
    if (commands.empty()) FUZZ_CHECK(crlfRx.Reply == dev->Rx.Reply);
    return 0;
}
