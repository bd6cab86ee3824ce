// One adapter opened through the public API the way an application should:
// the extended driver without its callback thread, one device with its own
// receive FIFO, and an event object on which the application's thread waits
// for received frames and status changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zepcan/frame_text.h"
#include "zepcan/options.h"
#include "zepslcan.h"

// The device's TimeStampMode values.
constexpr uint32_t kStampsNone = 0;
constexpr uint32_t kStampsPc = 1;
constexpr uint32_t kStampsAdapter = 2;
// TimeStampSource: the adapter's clock where "Z" is taken, else PC time; and
// TimeStampSourceFound's value for PC time.
constexpr uint32_t kStampsAdapterOrPc = 3;
constexpr uint32_t kStampSourcePc = 2;

struct AdapterSetup {
    uint32_t timeStampMode = kStampsPc;
    std::vector<IdFilter> accept;  // receive only frames matching one of these (all when empty)
    uint32_t rxFifoFrames = 16384;
    uint32_t txFifoFrames = 2048;
    bool warnSilent = true;  // warn when the adapter answers no command
};

// What became of the frames the device wrote to the adapter.
struct TxTally {
    uint32_t sent = 0;        // taken by the adapter
    uint32_t refused = 0;     // refused by it (bus off, listen-only, full queue)
    uint32_t unanswered = 0;  // never answered: not known to be sent
};

// What Wait and Transmit report besides counts.
enum class LinkState { Running, Lost };

class Adapter {
public:
    Adapter() = default;
    ~Adapter();
    Adapter(const Adapter &) = delete;
    Adapter &operator=(const Adapter &) = delete;

    // Starts the driver, opens the adapter and starts the CAN bus. On failure
    // everything is taken down again and error holds one line for the user.
    bool Open(const AdapterChoice &choice, const AdapterSetup &setup, std::string &error);
    // The two halves of Open: the driver, the device and the link to the
    // adapter (which the driver asks who it is); then the bit rate, the
    // filters and the start of the bus.
    bool OpenLink(const AdapterChoice &choice, const AdapterSetup &setup, std::string &error);
    bool StartBus(std::string &error);

    // A device variable of the open adapter ("" or 0 when it cannot be read).
    std::string Text(const char *name) const;
    uint32_t Number(const char *name) const;

    // Waits up to ms for frames or a status change (of any open adapter:
    // they share one event object).
    void Idle(uint32_t ms) { Wait(ms); }
    // Ends the wait of Idle or Receive early; any thread may call it.
    static void Wake();

    // The bus state (CanStatus) when it changed since the last call, else -1;
    // CheckStatus notices the changes.
    int TakeBusStateChange();
    // Stops the bus (the driver first lets every queued frame out), closes
    // the adapter and takes the driver down.
    void Close();
    // The device's transmit counts: now, or as they were when Close stopped
    // the bus.
    TxTally TxCounts() const;

    // Takes up to max received frames; when none are waiting, first waits up
    // to waitMs for frames or a status change. Negative: a driver error.
    int32_t Receive(CanMsg *out, int32_t max, uint32_t waitMs);
    // Queues frames for sending: the number queued (0 when the transmit FIFO
    // is full), or a negative driver error.
    int32_t Transmit(const CanMsg *msgs, int32_t count);
    // Frames still waiting in the transmit FIFO.
    int32_t TxWaiting();
    // Empties the transmit FIFO; returns how many frames were in it.
    int32_t TxDiscard();

    // Looks at the device status (when it changed, and now and then anyway):
    // warns about overruns and bus-state changes; false with error set when
    // the bus no longer runs (link lost).
    bool CheckStatus(std::string &error);

    // Receive overruns: reported by the adapter, plus the times the receive
    // FIFO was found full (frames arriving then are lost).
    uint64_t Overruns() const { return adapterOverruns_ + fifoFull_; }
    uint32_t Index() const { return dev_; }

private:
    void Wait(uint32_t ms);
    bool Fail(std::string &error, const std::string &what, int32_t code);

    AdapterChoice choice_;
    AdapterSetup setup_;
    bool driverUp_ = false;
    uint32_t dev_ = CAN_INDEX_INVALID;
    bool statusDue_ = true;
    uint64_t statusSignalsSeen_ = 0;
    uint64_t lastStatusCheckMs_ = 0;
    int lastCanStatus_ = -1;
    int busStateChange_ = -1;
    bool fifoWasFull_ = false;
    uint64_t adapterOverruns_ = 0;
    uint64_t fifoFull_ = 0;
    TxTally txFinal_;
};

// Before the driver opens its log: that path can be written (a new or
// regular file; anything else is left to the driver). False with error set.
bool ProbeLogFile(const std::string &path, std::string &error);
// After the driver started: whether it holds its log at path open.
bool DriverLogOpen(const std::string &path);
// The message for a log the driver did not open.
std::string DriverLogRefusedText(const std::string &path);

// Monotonic milliseconds.
uint64_t NowMs();
// Prints "zepcan: warning: text" on standard error.
void Warn(const std::string &text);
