// Black-box rig for the exports: simulated adapters on pseudo-terminals, a
// log file in a fresh directory, and a recorder for the three callbacks.
// Everything goes through the public header; the driver is taken down after
// every test.
#pragma once

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "unit/mode_lines.h"
#include "unit/wait_until.h"
#include "zepslcan.h"

// What the callbacks were called with, in order. The callbacks run on the
// driver's call thread; the tests read under the same lock.
struct CallbackLog {
    struct Rx {
        uint32_t Index;
        bool WithFrames;
        std::vector<CanMsg> Frames;
        int32_t Count;
    };
    struct Status {
        uint32_t Index;
        CanDeviceStatus Value;
    };
    struct Pnp {
        uint32_t Index;
        int32_t Value;
    };

    std::mutex Lock;
    std::vector<Rx> RxCalls;
    std::vector<Status> StatusCalls;
    std::vector<Pnp> PnpCalls;

    void Clear()
    {
        std::lock_guard<std::mutex> g(Lock);
        RxCalls.clear();
        StatusCalls.clear();
        PnpCalls.clear();
    }
    size_t RxCount()
    {
        std::lock_guard<std::mutex> g(Lock);
        return RxCalls.size();
    }
    // Frames handed over through all receive callbacks so far.
    std::vector<CanMsg> RxFrames()
    {
        std::lock_guard<std::mutex> g(Lock);
        std::vector<CanMsg> all;
        for (const Rx &call : RxCalls)
            all.insert(all.end(), call.Frames.begin(), call.Frames.end());
        return all;
    }
    std::vector<Rx> RxSnapshot()
    {
        std::lock_guard<std::mutex> g(Lock);
        return RxCalls;
    }
    std::vector<Status> StatusSnapshot()
    {
        std::lock_guard<std::mutex> g(Lock);
        return StatusCalls;
    }
    std::vector<Pnp> PnpSnapshot()
    {
        std::lock_guard<std::mutex> g(Lock);
        return PnpCalls;
    }
};

// Never destroyed: a process that exits with the driver up gets its
// callbacks until the library's unload, after static destructors have run.
inline CallbackLog &Recorded()
{
    static CallbackLog *log = new CallbackLog;
    return *log;
}

inline void ZEP_CALL RecordRx(uint32_t index, CanMsg *msgs, int32_t count)
{
    CallbackLog &log = Recorded();
    std::lock_guard<std::mutex> g(log.Lock);
    CallbackLog::Rx call{index, msgs != nullptr, {}, count};
    if (msgs != nullptr && count > 0)
        call.Frames.assign(msgs, msgs + count);
    log.RxCalls.push_back(std::move(call));
}

inline void ZEP_CALL RecordStatus(uint32_t index, CanDeviceStatus *status)
{
    CallbackLog &log = Recorded();
    std::lock_guard<std::mutex> g(log.Lock);
    log.StatusCalls.push_back({index, *status});
}

inline void ZEP_CALL RecordPnp(uint32_t index, int32_t status)
{
    CallbackLog &log = Recorded();
    std::lock_guard<std::mutex> g(log.Lock);
    log.PnpCalls.push_back({index, status});
}

// A frame line of the adapter for a standard frame with the given bytes.
inline std::string FrameLine(uint32_t id, const std::vector<uint8_t> &data)
{
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "t%03X%zu", id, data.size());
    std::string line(buf, static_cast<size_t>(n));
    for (uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        line += buf;
    }
    return line;
}

// The lines an adapter received, without the driver's own ones.
inline std::vector<std::string> ModeLines(const SimAdapter &sim)
{
    return WithoutDriverLines(sim.Lines());
}

inline CanMsg StdFrame(uint32_t id, const std::vector<uint8_t> &data)
{
    CanMsg m{};
    m.Id = id;
    m.Flags = static_cast<uint32_t>(data.size());
    if (!data.empty())
        std::memcpy(m.Data, data.data(), data.size());
    return m;
}

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "zepapiXXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        logPath_ = dir_ + "/trace.log";
        Recorded().Clear();
    }

    void TearDown() override
    {
        CanDownDriver();
        CanSetRxEventCallback(nullptr);
        CanSetStatusEventCallback(nullptr);
        CanSetPnPEventCallback(nullptr);
        for (auto &sim : sims_)
            sim->Stop();
        std::filesystem::remove_all(dir_);
    }

    // Starts one more simulated adapter; its index in sims_.
    SimAdapter &StartSim(SimOptions options = {})
    {
        sims_.push_back(std::make_unique<SimAdapter>(options));
        SimAdapter &sim = *sims_.back();
        EXPECT_TRUE(sim.Start()) << sim.Error();
        return sim;
    }

    // CanInitDriver for one more simulated adapter, plus extra option items.
    SimAdapter &InitLegacy(const std::string &extra = "", SimOptions options = {})
    {
        SimAdapter &sim = StartSim(options);
        std::string text = SimOptionsFor(sim);
        if (!extra.empty())
            text += ";" + extra;
        EXPECT_EQ(CanInitDriver(text.c_str()), 0);
        return sim;
    }

    // The option items that point a device at a simulated adapter.
    static std::string SimOptionsFor(const SimAdapter &sim)
    {
        return "ComDrvType=0;DeviceName=" + sim.TtyPath();
    }

    std::string LogOptions(uint32_t flags) const
    {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%#x", flags);
        return "LogFile=" + logPath_ + ";LogFlags=" + buf;
    }

    // Opens the device and starts its bus; the adapter then has its channel open.
    void OpenAndStart(uint32_t index, SimAdapter &sim)
    {
        ASSERT_EQ(CanDeviceOpen(index, ""), 0);
        ASSERT_EQ(CanSetMode(index, OP_CAN_START, CAN_CMD_NONE), 0) << CommandFailure(index);
        ASSERT_EQ(sim.Channel(), SimChannel::Open);
    }

    // Why the last mode command failed, for a failure message: the line and
    // whether it was refused (1), not answered (2), the link failed (3).
    static std::string CommandFailure(uint32_t index)
    {
        uint32_t why = 0;
        char *line = nullptr;
        CanExGetAsULong(index, "LastCommandFailure", &why);
        CanExGetAsString(index, "LastCommandLine", &line);
        std::string text = "LastCommandFailure " + std::to_string(why) + " at " + (line != nullptr ? line : "");
        CanExDataFree(reinterpret_cast<void **>(&line));
        return text;
    }

    static CanDeviceStatus StatusOf(uint32_t index)
    {
        CanDeviceStatus st{};
        CanGetDeviceStatus(index, &st);
        return st;
    }

    std::string LogContents() const
    {
        std::ifstream in(logPath_, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(LogContents());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::string dir_;
    std::string logPath_;
    std::vector<std::unique_ptr<SimAdapter>> sims_;
};

inline std::string HexAddr(const void *p)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08" PRIXPTR, reinterpret_cast<uintptr_t>(p));
    return buf;
}
