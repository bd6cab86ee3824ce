// zepcan list on a fake USB bus: one line per adapter channel with its
// serial number, tty and location id; --usb-ids adds ids and is checked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "unit/wait_until.h"
#include "usb/usb_testbed.h"

#ifndef ZEPCAN_PATH
#error "ZEPCAN_PATH names the built zepcan program"
#endif

namespace {

// `code` stays -1 when popen fails or the program does not exit normally.
struct ListRun {
    int code;
    std::string out;  // stdout and stderr
};

// The program inherits the umockdev environment, so it sees the fake bus.
ListRun RunList(const std::string &args)
{
    // `args` is spliced unquoted into a shell command. "2>&1" puts error messages into `out` too.
    std::string command = std::string(ZEPCAN_PATH) + " list " + args + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ListRun run{-1, ""};
    if (pipe == nullptr)
        return run;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        run.out.append(buf, n);
    int status = pclose(pipe);
    // `pclose` returns a wait status, so the exit code is decoded from it.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The line of the listing that starts with this serial number.
std::string LineOf(const std::string &out, const std::string &serial)
{
    // Searching for a newline, the serial and a space means a serial matches only at the start of
    // a line other than the first. The trailing space keeps "DUAL" from matching "DUALA".
    size_t at = out.find("\n" + serial + " ");
    if (at == std::string::npos)
        return "";
    size_t end = out.find('\n', at + 1);
    // When the last line has no newline, `end` is npos and `substr` simply takes the rest of the
    // output.
    return out.substr(at + 1, end - at - 1);
}

TEST(ZepcanList, ShowsEveryChannelWithTtyAndLocation)
{
    UsbTestbed bed;
    ASSERT_TRUE(UsbTestbed::InMockEnvironment()) << "run under umockdev-wrapper";
    FakeUsbDevice dual;
    dual.Product = 0x6010;
    dual.Serial = "DUAL";
    dual.ProductText = "Dual RS232";
    dual.Ports = "2";
    dual.Channels = 2;
    std::string dualPath = bed.Add(dual);
    // The CDC-ACM device has one channel, so one ttyACM node hangs off its communication
    // interface. It sits on bus 18, port 3.
    FakeUsbDevice acm;
    acm.Vendor = 0x16d0;
    acm.Product = 0x117e;
    acm.Serial = "ACM1";
    acm.Acm = true;
    acm.Bus = 18;
    acm.Ports = "3";
    std::string acmPath = bed.Add(acm);
    // `own` copies the ACM setup but carries ids that the default listing must leave out.
    FakeUsbDevice own = acm;
    own.Vendor = 0x1234;
    own.Product = 0x5678;
    own.Serial = "OWN1";
    own.Bus = 1;
    own.Ports = "4";
    bed.Add(own);

    ListRun run = RunList("");
    ASSERT_EQ(run.code, 0) << run.out;
    struct Row {
        const char *serial;
        std::string tty;
        const char *location;
    };
    // Both channels of the dual chip share location 0x12. The expected location of the bus-18
    // device is 0x81230000.
    const Row rows[] = {
        {"DUALA", bed.Tty(dualPath, 0), "0x12"},
        {"DUALB", bed.Tty(dualPath, 1), "0x12"},
        {"ACM1", bed.Tty(acmPath), "0x81230000"},
    };
    for (const Row &r : rows) {
        std::string line = LineOf(run.out, r.serial);
        ASSERT_FALSE(line.empty()) << r.serial << " in\n" << run.out;
        EXPECT_NE(line.find(" " + r.tty + " "), std::string::npos) << line;
        EXPECT_NE(line.find(std::string(" ") + r.location + " "), std::string::npos) << line;
        // Each expected line must also mark the port as "free".
        EXPECT_NE(line.find("free"), std::string::npos) << line;
    }
    EXPECT_EQ(LineOf(run.out, "OWN1"), "") << run.out;

    run = RunList("--usb-ids 1234:5678");
    ASSERT_EQ(run.code, 0) << run.out;
    EXPECT_NE(LineOf(run.out, "OWN1"), "") << run.out;

    // Five hex digits, a missing colon and a trailing comma must each end the program with exit
    // code 2 and a message naming the option.
    for (const char *bad : {"12345:1", "1234", "1234:5678,"}) {
        run = RunList(std::string("--usb-ids ") + bad);
        EXPECT_EQ(run.code, 2) << bad << ": " << run.out;
        EXPECT_NE(run.out.find("--usb-ids"), std::string::npos) << run.out;
    }
}

// An unreadable or missing file gives an empty string.
std::string FileText(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// list --watch tells of each adapter plugged in and out, and ends with 130
// after Ctrl-C.
TEST(ZepcanList, WatchShowsAdaptersComingAndGoing)
{
    UsbTestbed bed;
    ASSERT_TRUE(UsbTestbed::InMockEnvironment()) << "run under umockdev-wrapper";
    FakeUsbDevice first;
    first.Serial = "FIRST1";
    first.Ports = "2";
    bed.Add(first);
    // The child's output goes to a temporary file so the parent can poll it while the program
    // keeps running.
    char tmpl[] = "/tmp/zepcan-watch-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    const std::string out = tmpl;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        execl(ZEPCAN_PATH, ZEPCAN_PATH, "list", "--watch", static_cast<char *>(nullptr));
        // `_exit` ends a child whose exec failed without running the test process's exit handlers.
        _exit(127);
    }
    // The parent drops its copy of the descriptor. The child's redirected streams keep the file
    // open.
    close(fd);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitUntil([&] { return FileText(out).find("\nFIRST1 ") != std::string::npos; })) << FileText(out);
    FakeUsbDevice second = first;
    second.Serial = "SECOND2";
    second.Ports = "3";
    std::string secondPath = bed.Add(second);
    bed.Uevent(secondPath, "add");
    // Adapters that arrive are printed with a "+ " prefix, and ones that leave with "- ".
    EXPECT_TRUE(WaitUntil([&] { return FileText(out).find("\n+ SECOND2 ") != std::string::npos; }))
        << FileText(out);
    bed.Remove(secondPath);
    EXPECT_TRUE(WaitUntil([&] { return FileText(out).find("\n- SECOND2 ") != std::string::npos; }))
        << FileText(out);
    // SIGINT stands in for Ctrl-C. The program must then exit with code 130.
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << FileText(out);
    // A second "FIRST1" found after the first one would mean the adapter that stayed was listed
    // twice.
    EXPECT_EQ(FileText(out).find("FIRST1", FileText(out).find("FIRST1") + 1), std::string::npos)
        << "an adapter that stayed is not reported again\n" << FileText(out);
    // This cleanup is skipped when an earlier ASSERT returns.
    unlink(out.c_str());
}

}  // namespace
