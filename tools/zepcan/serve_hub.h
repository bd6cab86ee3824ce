// The state zepcan serve shares between its two threads: the network thread
// (sockets, commands, answers) and the bus thread (adapters, transmit,
// receive, cyclic sends). Everything in Hub is guarded by Hub::mu, except
// what is marked as the bus thread's own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zepcan/adapter.h"
#include "zepcan/serve_client.h"
#include "zepcan/serve_net.h"
#include "zepcan/serve_proto.h"

enum class ClientMode { NoBus, Bcm, Raw, Control };

struct ServeClient {
    uint64_t id = 0;
    NetHandle fd = kNoHandle;
    std::string who;  // "client 3 (127.0.0.1:40522)"
    int bus = -1;
    ClientMode mode = ClientMode::NoBus;
    ElementReader in;
    uint64_t partialSinceMs = 0;
    OutQueue out;
    uint64_t holdUntilMs = 0;  // frames wait until then after rawmode's "< ok >"
    std::deque<CanMsg> tx;     // its frames not yet in the adapter's FIFO, in order
    BcmState bcm;
    uint32_t statMs = 0;
    uint64_t nextStatMs = 0;
    bool closing = false;  // close once the answers are out
    uint64_t closingSinceMs = 0;
    bool gone = false;  // socket closed; kept while its frames still go out
    // What became of it, for the log line at its end.
    uint64_t framesIn = 0;   // frames it gave to send
    uint64_t notSent = 0;    // refused, unanswered, not known to be sent, or lost with the adapter
};

// A frame written to the adapter and not yet answered, with whom it came from.
struct Inflight {
    uint64_t client;
    CanMsg msg;
};

struct ServeBus {
    std::string name;
    AdapterChoice choice;
    AdapterSetup setup;
    bool up = false;  // the adapter runs (guarded)
    uint64_t rxFrames = 0, rxBytes = 0, txFrames = 0, txBytes = 0;  // guarded
    size_t turn = 0;  // the client whose frames go first next time (guarded)
    // The bus thread's own:
    Adapter adapter;
    std::deque<Inflight> inflight;
    TxTally last;
    uint64_t overruns = 0;
    uint64_t nextReopenMs = 0;
};

struct Hub {
    std::mutex mu;
    std::vector<std::unique_ptr<ServeClient>> clients;
    std::vector<std::unique_ptr<ServeBus>> buses;
    NetWaker waker;
    std::atomic<bool> wakePending{false};
    std::atomic<bool> stopping{false};
    uint64_t dropped = 0;  // frames dropped for slow clients, in all (guarded)

    // Wakes the network thread after output was queued (at most one byte in flight).
    void WakeNet()
    {
        if (!wakePending.exchange(true))
            waker.Wake();
    }
};

inline uint64_t MonoUs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The wall-clock time now, as frame time stamps carry it.
inline void WallNow(uint32_t &sec, uint32_t &usec)
{
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    sec = static_cast<uint32_t>(us / 1000000);
    usec = static_cast<uint32_t>(us % 1000000);
}

// A line on standard error: "zepcan serve: text".
void ServeLog(const std::string &text);

// Runs the adapters until hub.stopping: then lets the queued frames out (as
// the other commands do) and closes them.
void RunBusThread(Hub &hub);
// Pushes a text element to a client; an answer, never dropped.
void TellClient(ServeClient &c, const std::string &element);
