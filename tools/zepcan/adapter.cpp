#include "zepcan/adapter.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zepcan/driver_text.h"
#include "zepcan/filter_plan.h"
#include "zepcan/os.h"

namespace {

// Bits of our event object.
constexpr uint32_t kEvRx = 0x1;
constexpr uint32_t kEvStatus = 0x2;
constexpr uint32_t kEvWake = 0x4;

// Any binding source other than the device status (1) and plug-and-play (2)
// names the FIFO or filter object given by the index.
constexpr uint32_t kSourceObject = 0;

// AdapterAnswersFound: 1 the adapter answers commands, 2 it answers none.
constexpr uint32_t kAnswersNone = 2;

// Status is looked at when it signals a change, and at least this often.
constexpr uint64_t kStatusCheckMs = 500;

// The event object belongs to the application, and no call of the API
// destroys it: it is made once and kept for the life of the process.
std::atomic<CanEventObj *> g_event{nullptr};

// Several adapters of one command share the driver: the first open starts
// it, the last close takes it down.
int g_driverUsers = 0;
// Status signals counted as they are consumed: one wait takes the bits of
// every adapter, so each compares the count with the one it saw last.
uint64_t g_statusSignals = 0;

std::string LinkHint(const AdapterChoice &c)
{
    if (c.link == AdapterChoice::Link::Tty) {
        return os::TtyHint(c.tty);
    }
    if (CanExGetDeviceCount(0) == 0)
        return " (no USB adapter is attached; a serial adapter is opened with -d PATH)";
    return "";
}

// Strings go through the typed setters: a path may hold characters that an
// option string would take as separators.
int32_t ChooseLink(uint32_t dev, const AdapterChoice &choice)
{
    int32_t r = 0;
    switch (choice.link) {
    case AdapterChoice::Link::Tty:
        r = CanExSetAsLong(dev, "ComDrvType", 0);
        if (r == 0)
            r = CanExSetAsString(dev, "DeviceName", choice.tty.c_str());
        break;
    case AdapterChoice::Link::UsbSerial:
        r = CanExSetAsLong(dev, "ComDrvType", 1);
        if (r == 0)
            r = CanExSetAsString(dev, "Snr", choice.serial.c_str());
        break;
    case AdapterChoice::Link::UsbLocation:
        r = CanExSetAsLong(dev, "ComDrvType", 1);
        if (r == 0)
            r = CanExSetAsULong(dev, "UsbLocId", choice.location);
        break;
    case AdapterChoice::Link::FirstUsb:
        r = CanExSetAsLong(dev, "ComDrvType", 1);
        break;
    }
    if (r == 0 && choice.linkBaud != 0)
        r = CanExSetAsULong(dev, "BaudRate", choice.linkBaud);
    return r;
}

}  // namespace

bool ProbeLogFile(const std::string &path, std::string &error)
{
    // Only a regular file (or a new one) is opened here: opening a FIFO
    // would block until a reader came, and closing it again would end that
    // reader's input before the driver opened it.
    os::PathKind kind = os::KindOf(path);
    if (kind != os::PathKind::Missing && kind != os::PathKind::Regular)
        return true;
    std::string reason;
    if (!os::CheckAppendable(path, reason)) {
        error = "cannot write the log file " + path + ": " + reason;
        return false;
    }
    return true;
}

bool DriverLogOpen(const std::string &path)
{
    // The driver keeps its log open; the API tells nothing else about it.
    return os::HoldsOpen(path);
}

std::string DriverLogRefusedText(const std::string &path)
{
    std::string kind;
    switch (os::KindOf(path)) {
    case os::PathKind::Missing:
    case os::PathKind::Regular:
        break;
    case os::PathKind::Fifo:
        kind = " (a FIFO: does a process read it?)";
        break;
    case os::PathKind::CharDevice:
        kind = " (a character device)";
        break;
    case os::PathKind::Directory:
        kind = " (a directory)";
        break;
    case os::PathKind::Other:
        kind = " (not a regular file)";
        break;
    }
    return "--log " + path + ": the driver could not open or write its log there" + kind;
}

uint64_t NowMs()
{
    return os::MonotonicMs();
}

void Warn(const std::string &text)
{
    std::fflush(stdout);
    std::fprintf(stderr, "zepcan: warning: %s\n", text.c_str());
}

Adapter::~Adapter()
{
    Close();
}

bool Adapter::Fail(std::string &error, const std::string &what, int32_t code)
{
    error = what + ": " + DriverErrorText(code);
    Close();
    return false;
}

bool Adapter::Open(const AdapterChoice &choice, const AdapterSetup &setup, std::string &error)
{
    return OpenLink(choice, setup, error) && StartBus(error);
}

bool Adapter::OpenLink(const AdapterChoice &choice, const AdapterSetup &setup, std::string &error)
{
    Close();
    choice_ = choice;
    setup_ = setup;

    // The callbacks' thread is not needed: this application waits on its own
    // event object.
    std::string driverOptions = "CanCallThread=0";
    if (!choice.logFile.empty()) {
        if (!ProbeLogFile(choice.logFile, error))
            return false;
        driverOptions += ";" + LogOptions(choice.logFile);
    }
    driverOptions += UsbIdsDriverOption(choice.usbIds);
    if (g_driverUsers == 0) {
        int32_t started = CanExInitDriver(driverOptions.c_str());
        if (started < 0)
            return Fail(error, "cannot start the driver", started);
    }
    ++g_driverUsers;
    driverUp_ = true;
    if (!choice.logFile.empty() && !DriverLogOpen(choice.logFile)) {
        error = DriverLogRefusedText(choice.logFile);
        Close();
        return false;
    }

    if (!g_event)
        g_event = CanExCreateEvent();
    if (!g_event)
        return Fail(error, "cannot create an event object", ERR_NO_RESOURCES);

    char fifoOptions[96];
    std::snprintf(fifoOptions, sizeof fifoOptions, "CanRxDFifoSize=%u;CanTxDFifoSize=%u", setup.rxFifoFrames,
                  setup.txFifoFrames);
    int32_t r = CanExCreateDevice(&dev_, fifoOptions);
    if (r < 0 || dev_ == CAN_INDEX_INVALID)
        return Fail(error, "cannot create a device", r < 0 ? r : ERR_NO_RESOURCES);

    r = ChooseLink(dev_, choice);
    if (r == 0)
        r = CanExSetAsULong(dev_, "TimeStampMode", setup.timeStampMode);
    // The tool asks for the adapter's clock where there is one; an adapter
    // that gives none gets PC time, which the tool says, instead of a failed
    // start.
    if (r == 0 && setup.timeStampMode == kStampsAdapter)
        r = CanExSetAsULong(dev_, "TimeStampSource", kStampsAdapterOrPc);
    if (r < 0)
        return Fail(error, "cannot set up the device", r);

    r = CanDeviceOpen(dev_, "");
    if (r < 0) {
        // What the path is tells more than the driver's code for it.
        std::string problem = choice.link == AdapterChoice::Link::Tty ? TtyPathProblem(choice.tty) : "";
        error = "cannot open " + AdapterWords(choice) + ": " +
                (problem.empty() ? OpenFailureWords(Number("LinkOpenFailure"), r) + LinkHint(choice)
                                 : problem + " (error " + std::to_string(r) + ")");
        Close();
        return false;
    }
    return true;
}

bool Adapter::StartBus(std::string &error)
{
    int32_t r = 0;
    if (!choice_.btrText.empty()) {
        r = CanExSetAsString(dev_, "CanBitTimingText", choice_.btrText.c_str());
    } else if (choice_.btrGiven) {
        r = CanSetSpeed(dev_, 0);
        if (r == 0)
            r = CanSetSpeedUser(dev_, choice_.btr);
    } else if (choice_.kbit != 0) {
        r = CanSetSpeed(dev_, choice_.kbit);
    }
    if (r < 0)
        return Fail(error, "cannot set the bit rate", r);

    std::vector<CanFilter> reject;
    if (RejectFilters(setup_.accept, reject)) {
        for (size_t k = 0; k < reject.size(); ++k) {
            uint32_t index = (dev_ & ~CAN_INDEX_SUB_MASK) | INDEX_FILTER | static_cast<uint32_t>(k + 1);
            r = CanSetFilter(index, &reject[k]);
            if (r < 0)
                return Fail(error, "cannot set a receive filter", r);
        }
    }  // else: too many driver filters; the frames are filtered here instead

    r = CanExSetObjEvent(dev_, kSourceObject, g_event, kEvRx);
    if (r == 0)
        r = CanExSetObjEvent(dev_, CAN_SOURCE_STATUS, g_event, kEvStatus);
    if (r < 0)
        return Fail(error, "cannot bind the receive FIFO to the event object", r);

    // The FIFOs are new and empty; clearing them now could only throw away
    // frames that arrive while the bus starts.
    const std::string words = AdapterWords(choice_);
    r = CanSetMode(dev_, choice_.listen ? OP_CAN_START_LOM : OP_CAN_START, CAN_CMD_NONE);
    if (r < 0) {
        bool nothingHeard = Number("AdapterAnswersFound") == 0 && Text("AdapterVersion").empty() &&
                            Text("AdapterSerial").empty();
        error = "cannot start the CAN bus on " + words + ": " +
                StartFailureWords(Number("LastCommandFailure"), Text("LastCommandLine"), r, nothingHeard);
        Close();
        return false;
    }
    CanDeviceStatus st{};
    CanGetDeviceStatus(dev_, &st);
    if (st.DrvStatus != CAN_DRV_CAN_RUN) {
        error = "cannot start the CAN bus on " + words + ": the device is in state " + DeviceStateName(st.DrvStatus);
        Close();
        return false;
    }
    // An adapter that answers no command gets its commands paced instead;
    // nothing then tells whether it took them, and the user should know.
    if (setup_.warnSilent && Number("AdapterAnswersFound") == kAnswersNone)
        Warn(words + " answers no command: the driver paces its commands and cannot tell whether the adapter "
                     "took them or the frames sent (check its wiring and serial speed, --link-baud; zepcan info " +
             (choice_.link == AdapterChoice::Link::Tty ? "-d " + choice_.tty : std::string("-s SERIAL")) +
             " shows what the driver found)");
    if (setup_.timeStampMode == kStampsAdapter && Number("TimeStampSourceFound") == kStampSourcePc)
        Warn(words + " gives no time stamps of its own: PC time is used");
    lastStatusCheckMs_ = NowMs();
    return true;
}

std::string Adapter::Text(const char *name) const
{
    char *value = nullptr;
    if (dev_ == CAN_INDEX_INVALID || CanExGetAsString(dev_, name, &value) < 0 || value == nullptr)
        return "";
    std::string text = Latin1ToUtf8(value);
    CanExDataFree(reinterpret_cast<void **>(&value));
    return text;
}

uint32_t Adapter::Number(const char *name) const
{
    uint32_t value = 0;
    if (dev_ == CAN_INDEX_INVALID || CanExGetAsULong(dev_, name, &value) < 0)
        return 0;
    return value;
}

int Adapter::TakeBusStateChange()
{
    int change = busStateChange_;
    busStateChange_ = -1;
    return change;
}

void Adapter::Close()
{
    if (dev_ != CAN_INDEX_INVALID) {
        CanSetMode(dev_, OP_CAN_STOP, CAN_CMD_NONE);
        txFinal_ = TxCounts();
        CanDeviceClose(dev_);
        CanExDestroyDevice(&dev_);
        dev_ = CAN_INDEX_INVALID;
    }
    if (driverUp_) {
        if (--g_driverUsers == 0)
            CanDownDriver();
        driverUp_ = false;
    }
    statusDue_ = true;
    lastCanStatus_ = -1;
    fifoWasFull_ = false;
}

void Adapter::Wait(uint32_t ms)
{
    uint32_t bits = CanExWaitForEvent(g_event, ms);
    if (bits & kEvStatus)
        ++g_statusSignals;
}

void Adapter::Wake()
{
    if (g_event)
        CanExSetEvent(g_event, kEvWake);
}

int32_t Adapter::Receive(CanMsg *out, int32_t max, uint32_t waitMs)
{
    int32_t waiting = CanReceiveGetCount(dev_);
    if (waiting == 0 && waitMs > 0) {
        Wait(waitMs);
        waiting = CanReceiveGetCount(dev_);
    }
    // A full FIFO drops what arrives; the API does not say how much, so each
    // time it is found full counts as one overrun.
    bool full = waiting > 0 && static_cast<uint32_t>(waiting) >= setup_.rxFifoFrames;
    if (full && !fifoWasFull_) {
        ++fifoFull_;
        Warn("the receive FIFO is full: frames arriving now are lost");
    }
    fifoWasFull_ = full;
    if (waiting == 0)
        return 0;
    return CanReceive(dev_, out, max);
}

int32_t Adapter::Transmit(const CanMsg *msgs, int32_t count)
{
    int32_t r = CanTransmit(dev_, const_cast<CanMsg *>(msgs), count);
    // The device exists, so -1 can only mean the transmit FIFO is full.
    return r == ERR_DRV_NOT_INIT ? 0 : r;
}

int32_t Adapter::TxWaiting()
{
    return CanTransmitGetCount(dev_);
}

TxTally Adapter::TxCounts() const
{
    if (dev_ == CAN_INDEX_INVALID)
        return txFinal_;
    TxTally t;
    CanExGetAsULong(dev_, "TxSent", &t.sent);
    CanExGetAsULong(dev_, "TxRefused", &t.refused);
    CanExGetAsULong(dev_, "TxUnanswered", &t.unanswered);
    return t;
}

int32_t Adapter::TxDiscard()
{
    int32_t left = CanTransmitGetCount(dev_);
    CanTransmitClear(dev_);
    return left;
}

bool Adapter::CheckStatus(std::string &error)
{
    uint64_t now = NowMs();
    if (!statusDue_ && statusSignalsSeen_ == g_statusSignals && now - lastStatusCheckMs_ < kStatusCheckMs)
        return true;
    statusDue_ = false;
    statusSignalsSeen_ = g_statusSignals;
    lastStatusCheckMs_ = now;
    CanDeviceStatus st{};
    CanGetDeviceStatus(dev_, &st);
    if (st.DrvStatus != CAN_DRV_CAN_RUN) {
        error = "lost the connection to " + AdapterWords(choice_) + " (device state " + DeviceStateName(st.DrvStatus) +
                ")";
        return false;
    }
    if (st.FifoStatus >= CAN_FIFO_HW_OVERRUN && st.FifoStatus <= CAN_FIFO_HW_SW_OVERRUN) {
        ++adapterOverruns_;
        Warn("the adapter reports a receive overrun: it lost frames");
        // The adapter's flag stays until the next mode command; this one
        // changes nothing on the bus and lets the next overrun show.
        CanSetMode(dev_, OP_CAN_NO_CHANGE, CAN_CMD_RXD_OVR_CLEAR);
    }
    if (st.CanStatus != lastCanStatus_) {
        if (lastCanStatus_ >= 0 || st.CanStatus != CAN_STATUS_OK) {
            std::string counts;
            // Adapters that tell the controller's state ("f") also tell its
            // error counters and the bus load.
            if (Number("CanNodeState") != 0)
                counts = " (tx errors " + std::to_string(Number("TxErrorCount")) + ", rx errors " +
                         std::to_string(Number("RxErrorCount")) + ", bus load " +
                         std::to_string(Number("BusLoad")) + " %)";
            Warn(std::string("CAN controller state ") + BusStateName(st.CanStatus) + counts);
            busStateChange_ = st.CanStatus;
        }
        lastCanStatus_ = st.CanStatus;
    }
    return true;
}
