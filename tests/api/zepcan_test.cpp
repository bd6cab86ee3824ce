// zepcan end to end: the built program run as a user runs it, against the
// simulated adapter, checked by its output, its exit code and what the
// adapter received.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"
#include "unit/wait_until.h"
#include "zepslcan.h"

#ifndef ZEPCAN_PATH
#error "ZEPCAN_PATH names the built zepcan program"
#endif
#ifndef ZEPSLCAN_SIM_PATH
#error "ZEPSLCAN_SIM_PATH names the built zepslcan-sim program"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRunMs = 30000;  // generous: sanitizer builds are slow

// A running zepcan: its output is collected on a thread of its own.
class Child {
public:
    explicit Child(std::vector<std::string> args, bool withStdin = false, const std::string &cwd = "",
                   const std::string &program = ZEPCAN_PATH)
    {
        int out[2], err[2], in[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || (withStdin && pipe2(in, O_CLOEXEC) != 0))
            return;
        pid_ = fork();
        if (pid_ == 0) {
            int devnull = open("/dev/null", O_RDONLY);
            dup2(withStdin ? in[0] : devnull, STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                _exit(126);
            std::vector<char *> argv;
            std::string path = program;
            argv.push_back(path.data());
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        if (withStdin) {
            close(in[0]);
            stdin_ = in[1];
        }
        reader_ = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
    }

    ~Child()
    {
        CloseStdin();
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            Finish(kRunMs);
        }
        if (reader_.joinable())
            reader_.join();
    }

    bool Started() const { return pid_ > 0; }

    void Write(const std::string &text)
    {
        ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    void CloseStdin()
    {
        if (stdin_ >= 0)
            close(stdin_);
        stdin_ = -1;
    }

    void Signal(int sig) { kill(pid_, sig); }

    // True as soon as the output so far satisfies pred.
    bool WaitFor(const std::function<bool(const std::string &out, const std::string &err)> &pred, int ms)
    {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return pred(out_, err_); });
    }

    bool WaitForOutput(const std::string &text, int ms)
    {
        return WaitFor([&](const std::string &o, const std::string &) { return o.find(text) != std::string::npos; },
                       ms);
    }

    // Waits for the end; the exit code, or -1 when it had to be killed.
    int Finish(int ms)
    {
        if (exited_ || pid_ <= 0)
            return code_;
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        int status = 0;
        bool killed = false;
        for (;;) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_)
                break;
            if (!killed && Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                killed = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        exited_ = true;
        if (reader_.joinable())
            reader_.join();
        code_ = killed ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        return code_;
    }

    std::string Out()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return out_;
    }
    std::string Err()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return err_;
    }

private:
    void Read(int o, int e)
    {
        pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            if (poll(fds, 2, -1) < 0)
                continue;
            for (pollfd &p : fds) {
                if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[4096];
                ssize_t n = read(p.fd, buf, sizeof buf);
                if (n <= 0) {
                    close(p.fd);
                    p.fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard<std::mutex> lk(mu_);
                (p.fd == o ? out_ : err_).append(buf, static_cast<size_t>(n));
                cv_.notify_all();
            }
        }
        std::lock_guard<std::mutex> lk(mu_);
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    bool exited_ = false;
    int code_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string out_, err_;
};

struct RunResult {
    int code;
    std::string out, err;
};

RunResult RunZepcan(std::vector<std::string> args, int ms = kRunMs)
{
    Child c(std::move(args));
    int code = c.Finish(ms);
    return {code, c.Out(), c.Err()};
}

std::vector<std::string> FrameLines(const SimAdapter &sim)
{
    std::vector<std::string> out;
    for (const std::string &l : sim.Lines())
        if (!l.empty() && (l[0] == 't' || l[0] == 'T' || l[0] == 'r' || l[0] == 'R'))
            out.push_back(l);
    return out;
}

// ---- Runs that need no adapter ---------------------------------------------

struct UsageCase {
    std::vector<std::string> args;
    int code;
    const char *stderrHas;  // nullptr: nothing checked
};

TEST(ZepcanUsage, ExitCodesAndMessages)
{
    const UsageCase cases[] = {
        {{}, 2, "usage: zepcan COMMAND"},
        {{"bogus"}, 2, "unknown command \"bogus\""},
        {{"dump", "--bogus"}, 2, "zepcan dump: unknown option --bogus (see zepcan dump --help)"},
        {{"dump", "-n"}, 2, "-n needs a value"},
        {{"dump", "-n", "0"}, 2, "COUNT is a positive number"},
        {{"dump", "-t", "gps"}, 2, "adapter, pc or none"},
        {{"dump", "--clock", "a"}, 2, "adapter, pc or none"},
        {{"dump", "--filter", "123"}, 2, "ID:MASK"},
        {{"dump", "-f", "100:700"}, 2, "a filter ID:MASK is --filter 100:700"},
        {{"dump", "-d", "/dev/a,123"}, 2, "ID:MASK, ID~MASK, #ERRMASK or j"},
        {{"dump", "-d", "/dev/a,#xyz"}, 2, "#HEX"},
        {{"dump", "-l", "-f", "x.log"}, 2, "-l and -f FILE exclude each other"},
        {{"dump", "extra"}, 2, "unexpected argument"},
        {{"dump", "-b", "33"}, 2, "bit rate"},
        {{"dump", "-b", "500", "--btr", "1C"}, 2, "give the bit rate once"},
        {{"dump", "--btr", "1C", "--btr-text", "s001C"}, 2, "give the bit rate once"},
        {{"dump", "--btr-text", "s0 1C"}, 2, "printable characters without blanks"},
        {{"info", "-d", "/dev/a", "-s", "X"}, 2, "choose the adapter once"},
        {{"send", "-d", "/dev/a", "-d", "/dev/b", "123#11"}, 2, "choose the adapter once"},
        {{"send"}, 2, "give at least one frame"},
        {{"send", "--listen", "123#11"}, 2, "listen-only"},
        {{"gen", "-L", "9"}, 2, "the length is 0 to 8"},
        {{"gen", "-D", "xyz"}, 2, "data is i, r or"},
        {{"gen", "-I", "800"}, 2, "a standard identifier is at most 7FF"},
        {{"replay", "-l", "0"}, 2, "positive number, or i"},
        {{"replay", "-g", "1", "-t"}, 2, "-g and -t exclude each other"},
        {{"replay", "-d", "/dev/ttyX", "can0=can1"}, 2, "the adapter is called ttyX"},
        {{"replay", "a.log", "b.log"}, 2, "give one log file"},
        {{"list", "--watch", "x"}, 2, "unexpected argument"},
        {{"sim", "--count", "5"}, 2, "--count goes with --traffic"},
        {{"sim", "--dialect", "bogus"}, 2,
         "--dialect bogus: no such dialect; the dialects are ideal, mute, no-timestamps, listen-m1, polled, usb, "
         "usb-slow, canable2 (see zepcan sim --help)\n"},
        {{"dump", "-H"}, 2, "unknown option -H: candump's -H (hardware time stamps) is --clock adapter here"},
        {{"gen", "-f"}, 2, "SLCAN adapters send classic CAN only"},
        // A tty with a slash in its name is mapped, not taken for a file.
        {{"replay", "-d", "/dev/pts/0", "pts/0=can0", "pts/1=can2"}, 2, "\"pts/1=can2\": the adapter is called pts0"},
        {{"info", "x"}, 2, "unexpected argument"},
    };
    for (const UsageCase &c : cases) {
        RunResult r = RunZepcan(c.args);
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        EXPECT_EQ(r.code, c.code) << joined << "\n" << r.err;
        if (c.stderrHas) {
            EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << joined << "\n" << r.err;
        }
    }
}

TEST(ZepcanUsage, SendRefusesMalformedFramesBeforeTouchingAnAdapter)
{
    for (const char *bad : {"12#11", "123#1", "800#", "123#001122334455667788", "123#R9", "123", "20000000#",
                            "1234#11", "123#XY"}) {
        // The adapter named does not exist: a syntax error must come first.
        RunResult r = RunZepcan({"send", "-d", "/nonexistent/tty", "123#11", bad});
        EXPECT_EQ(r.code, 2) << bad << "\n" << r.err;
        EXPECT_NE(r.err.find(std::string("bad frame \"") + bad + "\""), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Treiber"), std::string::npos) << r.err;
    }
}

TEST(ZepcanUsage, HelpOnEveryCommand)
{
    for (const char *cmd : {"list", "dump", "send", "gen", "info", "sim", "demo"}) {
        RunResult r = RunZepcan({cmd, "--help"});
        EXPECT_EQ(r.code, 0) << cmd;
        EXPECT_EQ(r.out.find(std::string("usage: zepcan ") + cmd), 0u) << cmd << "\n" << r.out;
        RunResult h = RunZepcan({"help", cmd});
        EXPECT_EQ(h.code, 0) << cmd;
        EXPECT_EQ(h.out, r.out) << cmd;
    }
    RunResult top = RunZepcan({"--help"});
    EXPECT_EQ(top.code, 0);
    EXPECT_NE(top.out.find("demo"), std::string::npos);
}

// Every option a command takes is in its help, and none it refuses: a
// command that sends lists no --listen.
TEST(ZepcanUsage, HelpShowsEveryOption)
{
    const std::vector<std::string> adapter = {"-d PATH", "-s SERIAL", "--location", "--usb-ids", "--link-baud",
                                              "-b KBIT", "--btr ", "--btr-text", "--log FILE"};
    struct Case {
        const char *command;
        std::vector<std::string> options;
        bool adapterOptions;
        bool listen;
    };
    const Case cases[] = {
        {"dump", {"-L ", "-l ", "-f FILE", "-n COUNT", "-t a|d|z|A", "--clock", "-e ", "-x ", "--filter"}, true, true},
        {"send", {"FRAME", " - "}, true, false},
        {"gen", {"-g MS", "-n COUNT", "-I ", "-e ", "-L ", "-D ", "-R "}, true, false},
        {"replay", {"-I FILE", "-l N|i", "-g MS", "-t ", "--skip", "-v ", "NAME=LOGIF"}, true, false},
        {"info", {}, true, true},
        {"list", {"--watch", "--usb-ids", "--log FILE"}, false, false},
        {"demo", {"--log FILE"}, false, false},
    };
    for (const Case &c : cases) {
        RunResult r = RunZepcan({c.command, "--help"});
        ASSERT_EQ(r.code, 0) << c.command;
        std::vector<std::string> want = c.options;
        if (c.adapterOptions)
            want.insert(want.end(), adapter.begin(), adapter.end());
        for (const std::string &o : want)
            EXPECT_NE(r.out.find(o), std::string::npos) << c.command << " --help lacks \"" << o << "\"\n" << r.out;
        EXPECT_EQ(r.out.find("--listen") != std::string::npos, c.listen) << c.command << "\n" << r.out;
    }
    for (const char *sending : {"send", "gen", "replay"}) {
        RunResult r = RunZepcan({sending, "--listen", "-d", "/dev/null"});
        EXPECT_EQ(r.code, 2) << sending;
        EXPECT_NE(r.err.find("--listen: a listen-only adapter sends nothing"), std::string::npos) << r.err;
    }
}

// Without an adapter attached, list --watch prints the list, then waits for
// adapters until Ctrl-C, and ends as shells expect after it.
TEST(ZepcanUsage, ListWatchRunsUntilCtrlC)
{
    Child watch({"list", "--watch"});
    ASSERT_TRUE(watch.WaitFor([](const std::string &o, const std::string &) { return !o.empty(); }, kRunMs))
        << watch.Err();
    watch.Signal(SIGINT);
    EXPECT_EQ(watch.Finish(kRunMs), 130) << watch.Err();
    Child term({"list", "--watch"});
    ASSERT_TRUE(term.WaitFor([](const std::string &o, const std::string &) { return !o.empty(); }, kRunMs));
    term.Signal(SIGTERM);
    EXPECT_EQ(term.Finish(kRunMs), 143) << term.Err();
}

TEST(ZepcanUsage, InfoShowsTheDriverInformation)
{
    RunResult r = RunZepcan({"info"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("zepcan "), std::string::npos);
    EXPECT_NE(r.out.find("API Version: 2.03"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Version: 1.11"), std::string::npos) << r.out;
    // English labels, and no address made up for an example.
    EXPECT_EQ(r.out.find("Autor:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("example."), std::string::npos) << r.out;
}

// ---- Runs against the simulated adapter ---------------------------------------

// The device calls of the API must work for these runs; until they do, the
// runs are skipped with this reason.
bool ApiWorks(std::string &why)
{
    uint32_t index = CAN_INDEX_INVALID;
    int32_t r = CanExInitDriver("CanCallThread=0");
    if (r == 0)
        r = CanExCreateDevice(&index, "");
    bool ok = r == 0 && index != CAN_INDEX_INVALID;
    if (ok)
        CanExDestroyDevice(&index);
    CanDownDriver();
    if (!ok)
        why = "the driver cannot create a device yet (result " + std::to_string(r) +
              "): zepcan's runs against an adapter wait for the API";
    return ok;
}

class ZepcanSim : public ::testing::Test {
protected:
    // From now on the adapter is bus-off and says so only when polled with
    // "f"; its flag byte shows the bus errors on the way there.
    void ReportBusOffWhenAsked()
    {
        sim_->SetStatusOnPoll(true);
        sim_->SetBusOff(true);
    }

    void SetUp() override
    {
        std::string why;
        if (!ApiWorks(why))
            GTEST_SKIP() << why;
        char tmpl[] = "/tmp/zepcan-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        link_ = dir_ + "/can7";
        SimOptions o;
        o.ack = true;  // as real adapters do; the driver sends on at each answer
        o.link = link_;
        sim_ = std::make_unique<SimAdapter>(o);
        ASSERT_TRUE(sim_->Start()) << sim_->Error();
    }

    void TearDown() override
    {
        if (sim_)
            sim_->Stop();
        if (!dir_.empty())
            std::system(("rm -rf " + dir_).c_str());
    }

    // Until the program has opened the channel (normal or listen-only).
    bool BusStarted(int ms = kRunMs)
    {
        return WaitUntil([&] { return sim_->Channel() != SimChannel::Closed; }, std::chrono::milliseconds(ms));
    }

    std::string dir_, link_;
    std::unique_ptr<SimAdapter> sim_;
};

TEST_F(ZepcanSim, DumpDefaultFormatByteExact)
{
    Child dump({"dump", "-d", link_, "-n", "4", "-b", "500", "--listen"});
    ASSERT_TRUE(BusStarted()) << dump.Err();
    EXPECT_EQ(sim_->Channel(), SimChannel::ListenOnly);
    EXPECT_EQ(sim_->BitRate(), "S6");
    sim_->Inject("t12321122");
    sim_->Inject("T123456782AABB");
    sim_->Inject("r1230");
    sim_->Inject("R000ABCDE3");
    ASSERT_EQ(dump.Finish(kRunMs), 0) << dump.Err();
    EXPECT_EQ(dump.Out(),
              "  can7  123   [2]  11 22\n"
              "  can7  12345678   [2]  AA BB\n"
              "  can7  123   [0]  remote request\n"
              "  can7  000ABCDE   [3]  remote request\n");
    EXPECT_NE(dump.Err().find("zepcan dump: 4 frames"), std::string::npos) << dump.Err();
}

// The adapter's own time stamps make the log lines exact to the microsecond.
const char kInjectedLog[] =
    "(0000000001.234000) can7 123#1122\n"
    "(0000000001.500000) can7 12345678#AABB\n"
    "(0000000002.000000) can7 123#R\n"
    "(0000000059.999000) can7 000ABCDE#R3\n";

void InjectStamped(SimAdapter &sim)
{
    sim.InjectStamped("t12321122", 1234);
    sim.InjectStamped("T123456782AABB", 1500);
    sim.InjectStamped("r1230", 2000);
    sim.InjectStamped("R000ABCDE3", 59999);
}

TEST_F(ZepcanSim, DumpLogFormatByteExact)
{
    Child dump({"dump", "-d", link_, "-L", "-t", "adapter", "-n", "4", "--btr", "031C"});
    ASSERT_TRUE(BusStarted()) << dump.Err();
    EXPECT_EQ(sim_->BitRate(), "s031C");
    EXPECT_EQ(sim_->TimeStampSetting(), 1);
    InjectStamped(*sim_);
    ASSERT_EQ(dump.Finish(kRunMs), 0) << dump.Err();
    EXPECT_EQ(dump.Out(), kInjectedLog);
}

// The python interpreter that has python-can, or "" when none has.
std::string PythonWithCan()
{
    for (const char *py : {"/usr/bin/python3", "python3"}) {
        std::string cmd = std::string(py) + " -c 'import can' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0)
            return py;
    }
    return "";
}

TEST_F(ZepcanSim, DumpLogReadBackByPythonCan)
{
    std::string py = PythonWithCan();
    if (py.empty())
        GTEST_SKIP() << "python-can is not installed (Debian package python3-can; make test installs it)";
    Child dump({"dump", "-d", link_, "-L", "-t", "adapter", "-n", "4"});
    ASSERT_TRUE(BusStarted()) << dump.Err();
    InjectStamped(*sim_);
    ASSERT_EQ(dump.Finish(kRunMs), 0) << dump.Err();
    std::string log = dir_ + "/dump.log";
    std::ofstream(log) << dump.Out();
    std::string script = dir_ + "/read.py";
    std::ofstream(script) << "import can, sys\n"
                             "for m in can.CanutilsLogReader(sys.argv[1]):\n"
                             "    print('%.6f %s %X %s %s %d %s' % (m.timestamp, m.channel, m.arbitration_id,\n"
                             "          int(m.is_extended_id), int(m.is_remote_frame), m.dlc,\n"
                             "          bytes(m.data or b'').hex()))\n";
    std::string outFile = dir_ + "/read.out";
    ASSERT_EQ(std::system((py + " " + script + " " + log + " > " + outFile + " 2>&1").c_str()), 0);
    std::ifstream in(outFile);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got,
              "1.234000 can7 123 0 0 2 1122\n"
              "1.500000 can7 12345678 1 0 2 aabb\n"
              "2.000000 can7 123 0 1 0 \n"
              "59.999000 can7 ABCDE 1 1 3 \n");
}

TEST_F(ZepcanSim, DumpStopsAfterCountFrames)
{
    Child dump({"dump", "-d", link_, "-n", "3"});
    ASSERT_TRUE(BusStarted()) << dump.Err();
    for (int i = 0; i < 5; ++i)
        sim_->Inject("t10" + std::to_string(i) + "1" + "0" + std::to_string(i));
    ASSERT_EQ(dump.Finish(kRunMs), 0) << dump.Err();
    EXPECT_EQ(dump.Out(),
              "  can7  100   [1]  00\n"
              "  can7  101   [1]  01\n"
              "  can7  102   [1]  02\n");
}

TEST_F(ZepcanSim, DumpFiltersById)
{
    Child dump({"dump", "-d", link_, "-n", "3", "--filter", "100:700", "--filter", "12345678:1FFFFFFF"});
    ASSERT_TRUE(BusStarted()) << dump.Err();
    for (const char *line : {"t1230", "t2340", "T123456780", "t7FF0", "T123456790", "r1AB0", "t0FF0", "t1FF0"})
        sim_->Inject(line);
    ASSERT_EQ(dump.Finish(kRunMs), 0) << dump.Err();
    EXPECT_EQ(dump.Out(),
              "  can7  123   [0] \n"
              "  can7  12345678   [0] \n"
              "  can7  1AB   [0]  remote request\n");
}

// --filter and a filter after the adapter mean the same: candump's rule,
// where 123:7FF takes identifier 123 of both kinds.
TEST_F(ZepcanSim, DumpFilterOptionAndAdapterFiltersAgree)
{
    const char *const lines[] = {"t1230", "T000001230", "r1230", "t1240", "T123456780", "t7FF0"};
    for (const char *filter : {"123:7FF", "123:C00007FF", "12345678:1FFFFFFF", "124~7FF"}) {
        std::string outputs[2];
        for (int form = 0; form < 2; ++form) {
            std::vector<std::string> args = {"dump"};
            if (form == 0) {
                args.insert(args.end(), {"-d", link_, "--filter", filter});
            } else {
                args.insert(args.end(), {"-d", link_ + "," + filter});
            }
            // A marker that passes: once it is out, every frame before it was judged.
            args.insert(args.end(), {"--filter", "7FF:7FF"});
            Child dump(args);
            ASSERT_TRUE(BusStarted()) << dump.Err();
            for (const char *line : lines)
                sim_->Inject(line);
            ASSERT_TRUE(dump.WaitForOutput("7FF", kRunMs)) << dump.Err();
            dump.Signal(SIGINT);
            EXPECT_EQ(dump.Finish(kRunMs), 130) << dump.Err();
            outputs[form] = dump.Out();
            ASSERT_TRUE(WaitUntil([&] { return sim_->Channel() == SimChannel::Closed; },
                                  std::chrono::milliseconds(kRunMs)));
        }
        EXPECT_EQ(outputs[0], outputs[1]) << filter;
        if (std::string(filter) == "123:7FF") {
            EXPECT_EQ(outputs[0], "  can7  123   [0] \n  can7  00000123   [0] \n  can7  123   [0]  remote request\n"
                                  "  can7  7FF   [0] \n");
        }
    }
}

TEST_F(ZepcanSim, CtrlCEndsDumpWithASummary)
{
    Child dump({"dump", "-d", link_});
    ASSERT_TRUE(BusStarted()) << dump.Err();
    sim_->Inject("t1231AA");
    sim_->Inject("t1231BB");
    ASSERT_TRUE(dump.WaitForOutput("BB\n", kRunMs)) << dump.Out() << dump.Err();
    dump.Signal(SIGINT);
    EXPECT_EQ(dump.Finish(kRunMs), 130) << dump.Err();
    EXPECT_NE(dump.Err().find("zepcan dump: 2 frames in "), std::string::npos) << dump.Err();
    EXPECT_NE(dump.Err().find("0 overruns"), std::string::npos) << dump.Err();
    // The program closed the channel on its way out.
    EXPECT_TRUE(WaitUntil([&] { return sim_->Channel() == SimChannel::Closed; }, std::chrono::milliseconds(kRunMs)));
}

// Frames the adapter lost are counted and reported, never passed over.
TEST_F(ZepcanSim, AdapterOverrunIsReported)
{
    Child dump({"dump", "-d", link_});
    ASSERT_TRUE(BusStarted()) << dump.Err();
    // The adapter tells of its overrun when asked, once, as adapters clear
    // the flag they have told. The hook goes in before the rule that keeps
    // the simulator's own answer back: the other way round, a poll arriving
    // between the two got no answer at all, and a first poll without answer
    // ends the polling for good.
    sim_->SetLineHook([this, told = false](const std::string &line) mutable {
        if (line == "F")
            sim_->SendLine(told ? "F00" : "F08");
        told = told || line == "F";
    });
    sim_->SetAnswer("F", SimAnswer::Ignore);
    ASSERT_TRUE(dump.WaitFor([](const std::string &, const std::string &e) {
        return e.find("the adapter reports a receive overrun") != std::string::npos;
    }, kRunMs)) << dump.Err();
    sim_->Inject("t1231AA");
    ASSERT_TRUE(dump.WaitForOutput("AA\n", kRunMs)) << dump.Err();
    dump.Signal(SIGINT);
    EXPECT_EQ(dump.Finish(kRunMs), 130) << dump.Err();
    EXPECT_NE(dump.Err().find("1 frame in "), std::string::npos) << dump.Err();
    EXPECT_NE(dump.Err().find("1 overrun\n"), std::string::npos) << dump.Err();
}

TEST_F(ZepcanSim, SendWritesTheFramesInOrder)
{
    RunResult r = RunZepcan({"send", "-d", link_, "123#1122", "12345678#AABB", "123#R", "7FF#", "000#R2"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(FrameLines(*sim_),
              (std::vector<std::string>{"t12321122", "T123456782AABB", "r1230", "t7FF0", "r0002"}));
}

TEST_F(ZepcanSim, GenSendsCountingFrames)
{
    RunResult r = RunZepcan({"gen", "-d", link_, "-n", "20", "-g", "0", "-I", "321", "-L", "2"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "t3212%04X", i);
        expected.push_back(line);
    }
    EXPECT_EQ(FrameLines(*sim_), expected);
    EXPECT_NE(r.err.find("zepcan gen: 20 frames sent"), std::string::npos) << r.err;
}

// An adapter that empties its transmit queue when "C" closes the channel:
// twenty sends of one frame each put twenty frames on the bus, because a
// stop lets the queue drain first.
TEST_F(ZepcanSim, TwentySingleFrameSendsPutTwentyFramesOnTheBus)
{
    sim_->SetTxQueue(16);
    sim_->SetTickMs(1);
    for (int i = 0; i < 20; ++i) {
        RunResult r = RunZepcan({"send", "-d", link_, "123#11"});
        ASSERT_EQ(r.code, 0) << r.err;
    }
    EXPECT_EQ(sim_->FramesOnBus(), 20u);
    EXPECT_EQ(sim_->FramesDropped(), 0u);
}

// Frames the adapter refuses (BEL) are reported, never counted as sent, and
// fail the command.
TEST_F(ZepcanSim, RefusedFramesAreReportedAndFailTheCommand)
{
    sim_->SetAnswer("t2", SimAnswer::Refuse);
    RunResult send = RunZepcan({"send", "-d", link_, "123#11", "223#22", "323#33"});
    EXPECT_EQ(send.code, 1) << send.err;
    EXPECT_NE(send.err.find("1 of 3 frames refused by the adapter"), std::string::npos) << send.err;

    // Refusals that stop (a queue that was full) only delay the frames.
    sim_->ClearAnswers();
    sim_->SetAnswer("t321", SimAnswer::Refuse, 5);
    RunResult gen = RunZepcan({"gen", "-d", link_, "-n", "20", "-g", "0", "-I", "321", "-L", "2"});
    EXPECT_EQ(gen.code, 0) << gen.err;
    EXPECT_NE(gen.err.find("zepcan gen: 20 frames sent"), std::string::npos) << gen.err;
}

// A path that is no terminal is called so, not "cannot be reached".
TEST_F(ZepcanSim, APathThatIsNoTtyIsCalledSo)
{
    std::ofstream(dir_ + "/file") << "x";
    for (const std::string &path : {std::string("/dev/null"), dir_, dir_ + "/file"}) {
        RunResult r = RunZepcan({"dump", "-d", path});
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find("cannot open " + path + ": not a tty ("), std::string::npos) << r.err;
    }
}

TEST_F(ZepcanSim, UnreachableAdapterIsARuntimeError)
{
    RunResult r = RunZepcan({"dump", "-d", dir_ + "/no-such-tty"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("cannot open " + dir_ + "/no-such-tty"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": no such adapter"), std::string::npos) << r.err;
    // One line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// info -d asks the adapter who it is and shows how the driver found it,
// starting the bus listen-only: nothing reaches the bus.
TEST_F(ZepcanSim, InfoShowsTheAdaptersAnswersAndItsDialect)
{
    RunResult r = RunZepcan({"info", "-d", link_});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char *line : {"Adapter: ", "Firmware/hardware version: 1011\n", "Serial number: SIM1\n",
                             "Answers commands: yes\n", "Time stamps: adapter\n", "Listen-only command: L\n",
                             "Bus state: polled with F\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(sim_->Channel(), SimChannel::Closed);
    EXPECT_TRUE(FrameLines(*sim_).empty());
}

// A port where nothing answers is no adapter: the command fails and says so.
TEST_F(ZepcanSim, InfoOfAPortWhereNothingAnswers)
{
    sim_->SetSilent(true);
    RunResult r = RunZepcan({"info", "-d", link_});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("nothing answers on this port"), std::string::npos) << r.err;
}

// The "mute" dialect: commands unanswered, but "V", "N" and "F" answered.
TEST_F(ZepcanSim, InfoOfAMuteAdapter)
{
    sim_->SetMute(true);
    sim_->SetKnowsTimestamps(false);
    sim_->SetListenM1(true);
    sim_->SetStatusOnPoll(true);
    RunResult r = RunZepcan({"info", "-d", link_});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char *line : {"Firmware/hardware version: 1011\n", "Answers commands: no (commands paced)\n",
                             "Time stamps: PC (adapter gives none)\n", "Bus state: polled with F\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// The reasons a person reads are the ones that happened, in English.
TEST_F(ZepcanSim, FailuresSayWhatTheAdapterDid)
{
    struct Case {
        const char *prefix;
        SimAnswer answer;
        const char *text;
    };
    // The texts the README quotes, with the code the library returns.
    for (const Case &c : {Case{"S6", SimAnswer::Refuse, "cannot start the CAN bus on " },
                          Case{"S6", SimAnswer::Refuse, ": the adapter refused \"S6\" (error -1)\n"},
                          Case{"S6", SimAnswer::Ignore, ": the adapter did not answer \"S6\" (error -1)\n"}}) {
        sim_->SetAnswer(c.prefix, c.answer);
        RunResult r = RunZepcan({"dump", "-d", link_, "-b", "500"});
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("driver error"), std::string::npos) << r.err;
    }
    sim_->ClearAnswers();
    Child dump({"dump", "-d", link_});
    ASSERT_TRUE(BusStarted()) << dump.Err();
    RunResult r = RunZepcan({"info", "-d", link_});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("cannot open " + link_ + ": in use by another process"), std::string::npos) << r.err;
    dump.Signal(SIGINT);
    EXPECT_EQ(dump.Finish(kRunMs), 130) << dump.Err();
}

// A bus-off that the adapter reports only when asked reaches dump's output,
// in the candump log as the error frame a SocketCAN interface would log.
TEST_F(ZepcanSim, DumpShowsBusStateChanges)
{
    Child dump({"dump", "-d", link_, "-L"});
    ASSERT_TRUE(BusStarted()) << dump.Err();
    ReportBusOffWhenAsked();
    EXPECT_TRUE(dump.WaitForOutput(" can7 20000040#0000000000000000\n", kRunMs)) << dump.Out();
    dump.Signal(SIGINT);
    EXPECT_EQ(dump.Finish(kRunMs), 130) << dump.Err();
    EXPECT_NE(dump.Err().find("CAN controller state BUS_OFF"), std::string::npos) << dump.Err();
}

TEST_F(ZepcanSim, LinkLossEndsDumpWithAnError)
{
    Child dump({"dump", "-d", link_});
    ASSERT_TRUE(BusStarted()) << dump.Err();
    // The channel opens before the adapter's answer reaches the tool: a frame
    // printed shows the start is complete, so the loss hits the receive loop.
    sim_->Inject("t1230");
    ASSERT_TRUE(dump.WaitForOutput("123", kRunMs)) << dump.Err();
    sim_->Disconnect();
    EXPECT_EQ(dump.Finish(kRunMs), 1) << dump.Err();
    EXPECT_NE(dump.Err().find("lost the connection"), std::string::npos) << dump.Err();
}

// A FIFO nobody reads must not make a run deaf to Ctrl-C: it ends by
// itself with a clear error, or at the stop signal, never only by SIGKILL.
TEST_F(ZepcanSim, FifoTargetsLeaveTheStopSignalsWorking)
{
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        bool input;
    };
    const Case cases[] = {
        {{"dump", "-d", link_, "-f", fifo}, false},
        {{"dump", "-d", link_, "--log", fifo}, false},
        {{"send", "-d", link_, "--log", fifo, "-"}, true},
        {{"replay", "-d", link_, "-I", fifo}, false},
    };
    for (const Case &c : cases) {
        Child run(c.args, c.input);
        // Whatever it does, it has said so on standard error by now.
        run.WaitFor([](const std::string &, const std::string &e) { return !e.empty(); }, 3000);
        run.Signal(SIGINT);
        int code = run.Finish(kRunMs);
        EXPECT_TRUE(code == 1 || code == 130) << c.args[0] << " " << c.args[3] << ": " << code << "\n" << run.Err();
        if (code == 1) {
            EXPECT_NE(run.Err().find("--log " + fifo), std::string::npos) << run.Err();
        }
    }
}

// Whether the library, asked for a log at path, holds it open: the driver
// keeps its log open, so one of this process's descriptors is then that file.
bool LibraryOpensLog(const std::string &path)
{
    struct stat want {};
    if (stat(path.c_str(), &want) != 0)
        return false;
    bool open = false;
    // A write it cannot make (/dev/full) ends the log: one call is traced first.
    if (CanExInitDriver(("CanCallThread=0;LogFile=\"" + path + "\";LogFlags=0x3F").c_str()) == 0 &&
        CanExGetDeviceCount(0) >= 0)
        for (int fd = 3; fd < 1024 && !open; ++fd) {
            struct stat st {};
            open = fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino;
        }
    CanDownDriver();
    return open;
}

// A log the driver did not open is an error, not a run without a log; one
// it opened (whatever kinds of file the library takes) is used.
TEST_F(ZepcanSim, LogTheDriverDidNotOpenIsAnError)
{
    const std::string sub = dir_ + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    struct Case {
        std::string path;
        const char *kind;
    };
    size_t sent = 0;
    for (const Case &c : {Case{sub, "(a directory)"}, Case{"/dev/full", "(a character device)"}}) {
        const bool opens = LibraryOpensLog(c.path);
        sent += opens ? 1 : 0;
        for (std::vector<std::string> args : {std::vector<std::string>{"send", "-d", link_, "--log", c.path, "123#11"},
                                              std::vector<std::string>{"list", "--log", c.path}}) {
            RunResult r = RunZepcan(args);
            EXPECT_EQ(r.code, opens ? 0 : 1) << args[0] << " --log " << c.path << "\n" << r.err;
            if (!opens) {
                EXPECT_NE(r.err.find("--log " + c.path + ": the driver could not open or write its log there " + c.kind),
                          std::string::npos)
                    << r.err;
            }
        }
    }
    EXPECT_EQ(FrameLines(*sim_).size(), sent);
    RunResult ok = RunZepcan({"send", "-d", link_, "--log", dir_ + "/trace.log", "123#11"});
    EXPECT_EQ(ok.code, 0) << ok.err;
}

// ---- The simulated adapter in its two forms ---------------------------------------

struct SimForm {
    const char *name;
    std::vector<std::string> prefix;  // the arguments before the options
    std::string program;
};

const SimForm kSimForms[] = {
    {"zepcan sim", {"sim"}, ZEPCAN_PATH},
    {"zepslcan-sim", {}, ZEPSLCAN_SIM_PATH},
};

std::vector<std::string> SimArgs(const SimForm &form, const std::vector<std::string> &options)
{
    std::vector<std::string> args = form.prefix;
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

// A raw view of a tty the test plays the host on.
class HostSide {
public:
    explicit HostSide(const std::string &tty)
    {
        fd_ = open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~HostSide()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool Ok() const { return fd_ >= 0; }
    // Writes line + CR (nothing for "") and collects what comes until
    // `until` is in it.
    std::string Ask(const std::string &line, const std::string &until, int ms = kRunMs)
    {
        std::string text = line + "\r", got;
        if (!line.empty() && write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return "(write failed)";
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (got.find(until) == std::string::npos && Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[256];
                ssize_t n = read(fd_, buf, sizeof buf);
                if (n > 0)
                    got.append(buf, static_cast<size_t>(n));
            }
        }
        return got;
    }

private:
    int fd_ = -1;
};

std::string FirstLine(Child &c)
{
    if (!c.WaitForOutput("\n", kRunMs))
        return "";
    std::string out = c.Out();
    return out.substr(0, out.find('\n'));
}

// Both forms take the same options, acknowledge frames by default, and take
// frames in both syntaxes, as a line of their own or after inject.
TEST(ZepcanSimForms, SameOptionsDefaultsAndFrameSyntax)
{
    const std::vector<std::vector<std::string>> optionSets = {
        {"--ack"}, {"--no-ack"}, {"--crlf"}, {"--refuse", "S9"}, {"--ignore=S9"}, {"--silent"},
        {"--no-timestamps"}, {"--timestamps", "--echo"}, {"--dialect", "usb", "--tick", "0"},
        {"--traffic", "1", "--count", "1"}, {"-v", "--mute", "--version", "V1"},
    };
    for (const SimForm &form : kSimForms) {
        for (const auto &options : optionSets) {
            Child sim(SimArgs(form, options), true, "", form.program);
            EXPECT_EQ(FirstLine(sim).rfind("/dev/pts/", 0), 0u) << form.name << " " << options[0] << sim.Err();
            sim.Write("quit\n");
            EXPECT_EQ(sim.Finish(kRunMs), 0) << form.name << " " << options[0] << "\n" << sim.Err();
        }
        for (const char *bad : {"--bogus", "--dialect=bogus"}) {
            Child sim(SimArgs(form, {bad}), true, "", form.program);
            EXPECT_EQ(sim.Finish(kRunMs), 2) << form.name << " " << bad;
        }

        Child sim(SimArgs(form, {}), true, "", form.program);
        const std::string tty = FirstLine(sim);
        ASSERT_EQ(tty.rfind("/dev/pts/", 0), 0u) << form.name << sim.Err();
        HostSide host(tty);
        ASSERT_TRUE(host.Ok()) << tty;
        EXPECT_EQ(host.Ask("S6", "\r"), "\r") << form.name;
        EXPECT_EQ(host.Ask("O", "\r"), "\r") << form.name;
        EXPECT_EQ(host.Ask("t1230", "z\r"), "z\r") << form.name << ": frames are acknowledged by default";
        sim.Write("123#1122\nt4561AA\ninject 12345678#R2\ninject r7FF0\nbogus#1\n");
        const std::string frames = "t12321122\rt4561AA\rR123456782\rr7FF0\r";
        EXPECT_EQ(host.Ask("", frames), frames) << form.name;
        sim.Write("quit\n");
        EXPECT_EQ(sim.Finish(kRunMs), 0) << form.name;
        EXPECT_NE(sim.Err().find("\"bogus#1\""), std::string::npos) << form.name << "\n" << sim.Err();
    }
}

// Started in the background of an interactive shell, the simulator must
// serve on: reading the terminal from there would stop it (SIGTTIN) at the
// user's next command.
TEST(ZepcanSimForms, InTheBackgroundOfATerminalItServesOn)
{
    for (const SimForm &form : kSimForms) {
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        pid_t shell = fork();
        if (shell == 0) {
            // A session with the terminal, as a shell has; the simulator in
            // a process group of its own, as "&" starts it.
            close(master);
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            pid_t job = fork();
            if (job == 0) {
                setpgid(0, 0);
                dup2(slave, 0);
                dup2(slave, 1);
                dup2(slave, 2);
                std::vector<std::string> args = SimArgs(form, {"--echo"});
                std::string path = form.program;
                std::vector<char *> argv{path.data()};
                for (std::string &a : args)
                    argv.push_back(a.data());
                argv.push_back(nullptr);
                execv(path.c_str(), argv.data());
                _exit(127);
            }
            setpgid(job, job);
            // Stopped: 3. Still serving after a while: 0 when SIGTERM then ends it.
            for (int i = 0; i < 300; ++i) {
                int st = 0;
                if (waitpid(job, &st, WUNTRACED | WNOHANG) == job) {
                    if (WIFSTOPPED(st)) {
                        kill(job, SIGKILL);
                        _exit(3);
                    }
                    _exit(4);  // ended by itself
                }
                usleep(10000);
            }
            kill(job, SIGTERM);
            int st = 0;
            waitpid(job, &st, 0);
            _exit(WIFEXITED(st) && (WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == 143) ? 0 : 5);
        }
        close(slave);
        // Once it has printed its tty, the user types the next command.
        std::string out;
        auto end = Clock::now() + std::chrono::milliseconds(kRunMs);
        while (out.find("/dev/pts/") == std::string::npos && Clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[256];
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0)
                    out.append(buf, static_cast<size_t>(n));
            }
        }
        EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << form.name << ": " << out;
        ASSERT_EQ(write(master, "ls\n", 3), 3);
        int st = 0;
        ASSERT_EQ(waitpid(shell, &st, 0), shell);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
            << form.name << ": " << (WIFEXITED(st) && WEXITSTATUS(st) == 3 ? "stopped itself" : "ended otherwise");
        close(master);
    }
}

// zepcan sim serves a second zepcan: a frame typed into the simulation
// arrives at the dump.
TEST_F(ZepcanSim, SimServesAnotherZepcan)
{
    Child sim({"sim", "-v"}, true);
    ASSERT_TRUE(sim.WaitForOutput("\n", kRunMs)) << sim.Err();
    std::string out = sim.Out();
    std::string tty = out.substr(0, out.find('\n'));
    ASSERT_EQ(tty.rfind("/dev/pts/", 0), 0u) << out;
    Child dump({"dump", "-d", tty, "-n", "1"});
    ASSERT_TRUE(sim.WaitForOutput("< O\n", kRunMs)) << sim.Out() << dump.Err();
    sim.Write("123#1122\n");
    ASSERT_EQ(dump.Finish(kRunMs), 0) << dump.Err();
    std::string name = "pts" + tty.substr(9);
    EXPECT_EQ(dump.Out(), "  " + name + "  123   [2]  11 22\n");
    sim.CloseStdin();
    EXPECT_EQ(sim.Finish(kRunMs), 0) << sim.Err();
}

TEST_F(ZepcanSim, DemoFinishesInBoundedTime)
{
    auto start = Clock::now();
    RunResult r = RunZepcan({"demo"}, 60000);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("summary: received 200 of 200 frames (200 in order)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sent 20 of 20 frames"), std::string::npos) << r.out;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
}

// ---- can-utils habits against the simulated adapter ----------------------------

// candump's time column from the adapter's own stamps: exact to the microsecond.
TEST_F(ZepcanSim, DumpTimeColumnModes)
{
    struct Case {
        const char *mode;
        const char *out;
    };
    const Case cases[] = {
        {"a", "(0000000001.234000)   can7  123   [2]  11 22\n(0000000001.500000)   can7  12345678   [2]  AA BB\n"
              "(0000000002.000000)   can7  123   [0]  remote request\n"},
        {"z", "(000.000000)   can7  123   [2]  11 22\n(000.266000)   can7  12345678   [2]  AA BB\n"
              "(000.766000)   can7  123   [0]  remote request\n"},
        {"d", "(000.000000)   can7  123   [2]  11 22\n(000.266000)   can7  12345678   [2]  AA BB\n"
              "(000.500000)   can7  123   [0]  remote request\n"},
    };
    for (const Case &c : cases) {
        Child dump({"dump", "-d", link_, "--clock", "adapter", "-t", c.mode, "-n", "3"});
        ASSERT_TRUE(BusStarted()) << dump.Err();
        sim_->InjectStamped("t12321122", 1234);
        sim_->InjectStamped("T123456782AABB", 1500);
        sim_->InjectStamped("r1230", 2000);
        ASSERT_EQ(dump.Finish(kRunMs), 0) << dump.Err();
        EXPECT_EQ(dump.Out(), c.out) << c.mode;
        ASSERT_TRUE(WaitUntil([&] { return sim_->Channel() == SimChannel::Closed; }, std::chrono::milliseconds(kRunMs)));
    }
}

// candump's filter syntax on the adapter argument, a name for the adapter,
// and -x's direction column.
TEST_F(ZepcanSim, DumpCandumpFiltersAndNames)
{
    Child dump({"dump", "-x", "-n", "3", "-d", "bus=" + link_ + ",100:700,12345678:DFFFFFFF,1F0~7F0"});
    ASSERT_TRUE(BusStarted()) << dump.Err();
    for (const char *line : {"t2340", "t1230", "T123456780", "R123456780", "t1F10", "t1F50", "T000001230"})
        sim_->Inject(line);
    ASSERT_EQ(dump.Finish(kRunMs), 0) << dump.Err();
    EXPECT_EQ(dump.Out(),
              "  bus  RX - -  234   [0] \n"  // 1F0~7F0 passes everything outside 1F0..1FF
              "  bus  RX - -  123   [0] \n"
              "  bus  RX - -  12345678   [0] \n");
}

// Two adapters in one dump, each line naming its adapter.
TEST_F(ZepcanSim, DumpTwoAdaptersNamesEach)
{
    SimOptions o;
    o.ack = true;
    o.link = dir_ + "/can8";
    SimAdapter second(o);
    ASSERT_TRUE(second.Start()) << second.Error();
    Child dump({"dump", "-n", "3", "-d", link_, "-d", "long-name=" + o.link + ",456:7FF"});
    ASSERT_TRUE(BusStarted()) << dump.Err();
    ASSERT_TRUE(WaitUntil([&] { return second.Channel() != SimChannel::Closed; }, std::chrono::milliseconds(kRunMs)))
        << dump.Err();
    sim_->Inject("t123101");
    ASSERT_TRUE(dump.WaitForOutput("01\n", kRunMs)) << dump.Err();
    second.Inject("t123102");  // filtered out on this adapter
    second.Inject("t456102");
    ASSERT_TRUE(dump.WaitForOutput("02\n", kRunMs)) << dump.Err();
    sim_->Inject("t789103");
    ASSERT_EQ(dump.Finish(kRunMs), 0) << dump.Err();
    EXPECT_EQ(dump.Out(),
              "  can7       123   [1]  01\n"
              "  long-name  456   [1]  02\n"
              "  can7       789   [1]  03\n");
    second.Stop();
}

// -f FILE and -l write the candump log into a file and nothing on standard output.
TEST_F(ZepcanSim, DumpLogsIntoFiles)
{
    {
        Child dump({"dump", "-d", link_, "--clock", "adapter", "-f", dir_ + "/named.log", "-n", "4"});
        ASSERT_TRUE(BusStarted()) << dump.Err();
        InjectStamped(*sim_);
        ASSERT_EQ(dump.Finish(kRunMs), 0) << dump.Err();
        EXPECT_EQ(dump.Out(), "");
        std::ifstream in(dir_ + "/named.log");
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), kInjectedLog);
    }
    ASSERT_TRUE(WaitUntil([&] { return sim_->Channel() == SimChannel::Closed; }, std::chrono::milliseconds(kRunMs)));
    std::string sub = dir_ + "/logs";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    Child dump({"dump", "-d", link_, "--clock", "adapter", "-l", "-n", "4"}, false, sub);
    ASSERT_TRUE(BusStarted()) << dump.Err();
    InjectStamped(*sim_);
    ASSERT_EQ(dump.Finish(kRunMs), 0) << dump.Err();
    EXPECT_NE(dump.Err().find("logging to candump-"), std::string::npos) << dump.Err();
    std::string name = dump.Err().substr(dump.Err().find("candump-"));
    name = name.substr(0, name.find('\n'));
    EXPECT_EQ(name.size(), std::string("candump-2026-12-15_133703.log").size()) << name;
    std::ifstream in(sub + "/" + name);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), kInjectedLog);
}

// The exit code tells a failed write from a reader that has gone.
TEST_F(ZepcanSim, DumpExitCodeOnFailedWrites)
{
    struct Case {
        const char *shell;  // how the output is taken; %s: the command
        int code;
        const char *err;
    };
    const Case cases[] = {
        {"%s > /dev/full", 1, "cannot write to standard output: No space left on device"},
        {"%s >&-", 1, "cannot write to standard output"},
        {"%s | true; exit ${PIPESTATUS[0]}", 0, "zepcan dump: "},
    };
    for (const Case &c : cases) {
        std::string cmd = std::string(ZEPCAN_PATH) + " dump -n 5 -d " + link_ + " 2>" + dir_ + "/err";
        char full[1024];
        std::snprintf(full, sizeof full, c.shell, cmd.c_str());
        int status = -1;
        std::thread run([&] { status = std::system(("bash -c '" + std::string(full) + "'").c_str()); });
        ASSERT_TRUE(BusStarted()) << full;
        // The reader of the pipe has surely gone by the time the frames come.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int i = 0; i < 5; ++i)
            sim_->Inject("t1231AA");
        run.join();
        std::ifstream in(dir_ + "/err");
        std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(WIFEXITED(status)) << full;
        EXPECT_EQ(WEXITSTATUS(status), c.code) << full << "\n" << err;
        EXPECT_NE(err.find(c.err), std::string::npos) << full << "\n" << err;
        ASSERT_TRUE(WaitUntil([&] { return sim_->Channel() == SimChannel::Closed; }, std::chrono::milliseconds(kRunMs)));
    }
}

// -e shows a bus state as candump shows an error frame; SIGTERM ends with 143.
TEST_F(ZepcanSim, DumpErrorFramesInCandumpForm)
{
    Child dump({"dump", "-d", link_, "-e"});
    ASSERT_TRUE(BusStarted()) << dump.Err();
    ReportBusOffWhenAsked();
    EXPECT_TRUE(dump.WaitForOutput("  can7  20000040   [8]  00 00 00 00 00 00 00 00   ERRORFRAME\n\tbus-off\n",
                                   kRunMs))
        << dump.Out();
    dump.Signal(SIGTERM);
    EXPECT_EQ(dump.Finish(kRunMs), 143) << dump.Err();
}

// cangen's modes, as the adapter receives them.
TEST_F(ZepcanSim, GenCangenModes)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"-n", "3", "-D", "i", "-L", "2", "-I", "7FF"}, {"t7FF20000", "t7FF20100", "t7FF20200"}},
        {{"-n", "2", "-D", "11223344", "-L", "8"}, {"t12381122334400000000", "t12381122334400000000"}},
        {{"-n", "3", "-I", "i", "-L", "i", "-D", "AABBCCDDEEFF0011"}, {"t0000", "t0011AA", "t0022AABB"}},
        {{"-n", "2", "-I", "42A", "-e", "-L", "1", "-D", "i"}, {"T0000042A100", "T0000042A101"}},
        {{"-n", "1", "-R", "-L", "3"}, {"r1233"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"gen", "-d", link_, "-g", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        size_t before = FrameLines(*sim_).size();
        RunResult r = RunZepcan(args);
        ASSERT_EQ(r.code, 0) << r.err;
        std::vector<std::string> all = FrameLines(*sim_);
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.lines) << c.args[3];
    }
}

// gen after Ctrl-C: what was queued goes out, the summary comes, status 130.
TEST_F(ZepcanSim, GenEndsWith130AfterCtrlC)
{
    Child gen({"gen", "-d", link_, "-g", "1"});
    ASSERT_TRUE(BusStarted()) << gen.Err();
    ASSERT_TRUE(WaitUntil([&] { return FrameLines(*sim_).size() >= 3; }, std::chrono::milliseconds(kRunMs)));
    gen.Signal(SIGINT);
    EXPECT_EQ(gen.Finish(kRunMs), 130) << gen.Err();
    EXPECT_NE(gen.Err().find("zepcan gen: "), std::string::npos) << gen.Err();
}

// send - takes cansend's frames and candump log lines from standard input.
TEST_F(ZepcanSim, SendReadsStandardInput)
{
    Child send({"send", "-d", link_, "-"}, true);
    send.Write("123#DEADBEEF\n\n(1600000000.123456) can0 12345678#AABB\n");
    ASSERT_TRUE(WaitUntil([&] { return FrameLines(*sim_).size() == 2; }, std::chrono::milliseconds(kRunMs)))
        << send.Err();
    send.Write("(1600000000.2) can0 20000040#0000000000000000\n7FF#R2");
    send.CloseStdin();
    ASSERT_EQ(send.Finish(kRunMs), 0) << send.Err();
    EXPECT_EQ(FrameLines(*sim_), (std::vector<std::string>{"t1234DEADBEEF", "T123456782AABB", "r7FF2"}));
    EXPECT_NE(send.Err().find("line 4: an error frame"), std::string::npos) << send.Err();

    Child bad({"send", "-d", link_, "-"}, true);
    bad.Write("123#11\nnonsense\n456#22\n");
    bad.CloseStdin();
    EXPECT_EQ(bad.Finish(kRunMs), 1) << bad.Err();
    EXPECT_NE(bad.Err().find("line 2: bad frame \"nonsense\""), std::string::npos) << bad.Err();
    EXPECT_NE(bad.Err().find("1 malformed line not sent"), std::string::npos) << bad.Err();
    std::vector<std::string> all = FrameLines(*sim_);
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()), (std::vector<std::string>{"t123111", "t456122"}));
}

// Garbage on standard input is dropped whole and shown harmless: no frame
// hidden at the end of an over-long line reaches the bus, no escape
// sequence or NUL reaches the terminal, and the warnings stay few.
TEST_F(ZepcanSim, SendDropsGarbageWholeAndShowsItEscaped)
{
    Child send({"send", "-d", link_, "-"}, true);
    send.Write(std::string(5000, 'x') + "7FF#DEADBEEF\n");
    send.Write(std::string("\x1b]0;owned\x07\x1b[2J") + std::string(3, '\0') + "\n");
    send.Write(std::string(300000, '\0') + "\n");
    for (int i = 0; i < 100; ++i)
        send.Write("nonsense\n");
    send.Write("123#11\n");
    send.CloseStdin();
    EXPECT_EQ(send.Finish(kRunMs), 1) << send.Err();
    EXPECT_EQ(FrameLines(*sim_), std::vector<std::string>{"t123111"});
    const std::string err = send.Err();
    EXPECT_NE(err.find("line 1: longer than 4096 characters, not sent: xxxx"), std::string::npos) << err;
    EXPECT_NE(err.find("line 2: bad frame \"\\x1b]0;owned\\x07\\x1b[2J\\x00\\x00\\x00\""), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_EQ(err.find('\0'), std::string::npos);
    EXPECT_NE(err.find("more warnings about input lines not shown"), std::string::npos) << err;
    EXPECT_LT(std::count(err.begin(), err.end(), '\n'), 30) << err;
    EXPECT_NE(err.find("103 malformed lines not sent"), std::string::npos) << err;
}

// replay sends a candump log in order, keeping its gaps (a lower bound is
// all a test can say about time), loops, and maps interfaces.
TEST_F(ZepcanSim, ReplayPlaysACandumpLog)
{
    const std::string log = dir_ + "/in.log";
    std::ofstream(log) << "(1600000000.000000) can0 123#01\n"
                          "some text canplayer skips\n"
                          "(1600000000.250000) can1 456#02\n"
                          "(1600000000.500000) can0 12345678#03\n";
    auto start = Clock::now();
    RunResult r = RunZepcan({"replay", "-d", link_, log});
    auto took = Clock::now() - start;
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(FrameLines(*sim_), (std::vector<std::string>{"t123101", "t456102", "T12345678103"}));
    EXPECT_GE(took, std::chrono::milliseconds(450));
    EXPECT_NE(r.err.find("zepcan replay: 3 frames sent"), std::string::npos) << r.err;

    size_t before = FrameLines(*sim_).size();
    r = RunZepcan({"replay", "-d", link_, "-t", "-l", "2", "-I", log, "can7=can0", "stdout=can1"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> all = FrameLines(*sim_);
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              (std::vector<std::string>{"t123101", "T12345678103", "t123101", "T12345678103"}));
    EXPECT_EQ(r.out, "(1600000000.250000) can1 456#02\n(1600000000.250000) can1 456#02\n");

    r = RunZepcan({"replay", "-d", link_, "-t", log, "can7=can0"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("frames of interface can1 are skipped"), std::string::npos) << r.err;

    std::ofstream(log) << "(1600000000.000000) can0 123#01\n(1600000000.1) can0 12#01\n";
    r = RunZepcan({"replay", "-d", link_, log});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("line 2: "), std::string::npos) << r.err;
}

// A log python-can wrote (direction suffix, remote frames without length,
// an error frame) replays as candump's would.
TEST_F(ZepcanSim, ReplayPlaysAPythonCanLog)
{
    std::string py = PythonWithCan();
    if (py.empty())
        GTEST_SKIP() << "python-can is not installed (Debian package python3-can; make test installs it)";
    const std::string log = dir_ + "/py.log", script = dir_ + "/write.py";
    std::ofstream(script) << "import can, sys\n"
                             "w = can.CanutilsLogWriter(sys.argv[1], channel='vcan0')\n"
                             "for m in [can.Message(timestamp=1.0, arbitration_id=0x123, data=b'\\xde\\xad',\n"
                             "                      is_extended_id=False),\n"
                             "          can.Message(timestamp=1.1, arbitration_id=0x12345678, data=b'\\x01'),\n"
                             "          can.Message(timestamp=1.2, arbitration_id=0x7FF, is_remote_frame=True,\n"
                             "                      is_extended_id=False),\n"
                             "          can.Message(timestamp=1.3, arbitration_id=0x4, is_error_frame=True)]:\n"
                             "    w.on_message_received(m)\n"
                             "w.stop()\n";
    ASSERT_EQ(std::system((py + " " + script + " " + log).c_str()), 0);
    RunResult r = RunZepcan({"replay", "-d", link_, "-t", log});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(FrameLines(*sim_), (std::vector<std::string>{"t1232DEAD", "T12345678101", "r7FF0"}));
    EXPECT_NE(r.err.find("error frames and CAN FD frames are skipped"), std::string::npos) << r.err;
}

// A log whose clock steps back plays as canplayer plays it: the step is no
// gap, and the frame after it is timed from the log's first stamp, not
// from the step (which would wait 50 s here).
TEST_F(ZepcanSim, ReplayOfAClockThatStepsBack)
{
    const std::string log = dir_ + "/back.log";
    std::ofstream(log) << "(100.000000) can0 123#01\n(99.000000) can0 123#02\n"
                          "(50.000000) can0 123#03\n(100.500000) can0 123#04\n";
    auto start = Clock::now();
    RunResult r = RunZepcan({"replay", "-d", link_, log});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(FrameLines(*sim_), (std::vector<std::string>{"t123101", "t123102", "t123103", "t123104"}));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(450));
}

// --skip is in seconds: a gap of 0.5 s is kept under --skip 1, one of
// 1000 s dropped (a run that mixed the units waits the 1000 s, or none).
TEST_F(ZepcanSim, ReplaySkipTakesSeconds)
{
    const std::string log = dir_ + "/skip.log";
    std::ofstream(log) << "(1.000000) can0 123#01\n(1.500000) can0 123#02\n(1001.500000) can0 123#03\n";
    auto start = Clock::now();
    RunResult r = RunZepcan({"replay", "-d", link_, "--skip", "1", log});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(FrameLines(*sim_).size(), 3u);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(450));
}

// replay - plays a log as it comes in: the first frame is on the bus while
// standard input is still open.
TEST_F(ZepcanSim, ReplayStreamsStandardInput)
{
    Child replay({"replay", "-d", link_, "-"}, true);
    replay.Write("(1600000000.000000) can0 123#01\n");
    ASSERT_TRUE(WaitUntil([&] { return FrameLines(*sim_).size() == 1; }, std::chrono::milliseconds(kRunMs)))
        << replay.Err();
    replay.Write("(1600000000.010000) can0 123#02\n");
    ASSERT_TRUE(WaitUntil([&] { return FrameLines(*sim_).size() == 2; }, std::chrono::milliseconds(kRunMs)))
        << replay.Err();
    replay.CloseStdin();
    EXPECT_EQ(replay.Finish(kRunMs), 0) << replay.Err();
    EXPECT_NE(replay.Err().find("zepcan replay: 2 frames sent"), std::string::npos) << replay.Err();
}

// replay -l i goes on until Ctrl-C, then stops with 130.
TEST_F(ZepcanSim, ReplayLoopsUntilCtrlC)
{
    const std::string log = dir_ + "/loop.log";
    std::ofstream(log) << "(1.000000) can0 123#01\n(1.010000) can0 123#02\n";
    Child replay({"replay", "-d", link_, "-l", "i", log});
    ASSERT_TRUE(WaitUntil([&] { return FrameLines(*sim_).size() >= 6; }, std::chrono::milliseconds(kRunMs)))
        << replay.Err();
    replay.Signal(SIGINT);
    EXPECT_EQ(replay.Finish(kRunMs), 130) << replay.Err();
}

// Whatever goes wrong, the user reads English.
TEST_F(ZepcanSim, NoGermanReachesTheUser)
{
    sim_->SetSilent(true);
    std::vector<RunResult> runs;
    runs.push_back(RunZepcan({"send", "-d", link_, "123#11"}, 20000));
    runs.push_back(RunZepcan({"info", "-d", link_}, 20000));
    runs.push_back(RunZepcan({"dump", "-d", dir_ + "/none"}));
    runs.push_back(RunZepcan({"gen", "-d", dir_ + "/none"}));
    // A silent port is explained, not passed over.
    EXPECT_NE(runs[0].err.find("nothing answers on this port"), std::string::npos) << runs[0].err;
    for (const RunResult &r : runs)
        for (const char *german : {"Keine", "Treiber", "nicht", "Verbindung", "UNBEKANNT", "Fehler"})
            EXPECT_EQ(r.err.find(german) == std::string::npos && r.out.find(german) == std::string::npos, true)
                << german << "\n" << r.out << r.err;
}

}  // namespace
