// zepcan's pure parts: the frame syntax, the candump lines, the acceptance
// filters and their translation into driver filters, the option parser.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "unit/can_frame.h"
#include "unit/usb_ids_cases.h"
#include "zepcan/driver_text.h"
#include "zepcan/filter_plan.h"
#include "zepcan/frame_text.h"
#include "zepcan/options.h"

namespace {

struct GoodFrame {
    const char *text;
    uint32_t id;
    uint32_t flags;
    std::vector<uint8_t> data;
    // Uppercase hex, dots removed, R for a remote request.
    const char *canonical;  // FrameText of the result
};

TEST(ZepcanFrameText, ParsesTheSocketCanSyntax)
{
    // Three identifier digits make a standard frame and eight make an extended one, whatever the
    // value. R takes an optional single length digit, and dots may separate data bytes.
    const GoodFrame cases[] = {
        {"123#1122", 0x123, 2, {0x11, 0x22}, "123#1122"},
        {"7FF#", 0x7FF, 0, {}, "7FF#"},
        {"000#0001020304050607", 0, 8, {0, 1, 2, 3, 4, 5, 6, 7}, "000#0001020304050607"},
        {"12345678#AABB", 0x12345678, CAN_FLAG_EFF | 2, {0xAA, 0xBB}, "12345678#AABB"},
        {"1FFFFFFF#", 0x1FFFFFFF, CAN_FLAG_EFF, {}, "1FFFFFFF#"},
        {"00000123#ff", 0x123, CAN_FLAG_EFF | 1, {0xFF}, "00000123#FF"},
        {"123#R", 0x123, CAN_FLAG_RTR, {}, "123#R"},
        {"123#r3", 0x123, CAN_FLAG_RTR | 3, {}, "123#R3"},
        {"12345678#R8", 0x12345678, CAN_FLAG_EFF | CAN_FLAG_RTR | 8, {}, "12345678#R8"},
        {"1ab#de.ad.be.ef", 0x1AB, 4, {0xDE, 0xAD, 0xBE, 0xEF}, "1AB#DEADBEEF"},
    };
    for (const GoodFrame &c : cases) {
        CanMsg m;
        std::string err;
        std::string text = c.text;
        ASSERT_TRUE(ParseFrameText(text, m, err)) << text << ": " << err;
        EXPECT_EQ(m.Id, c.id) << text;
        EXPECT_EQ(m.Flags, c.flags) << text;
        for (size_t i = 0; i < c.data.size(); ++i)
            EXPECT_EQ(m.Data[i], c.data[i]) << text << " byte " << i;
        // Parsing and printing back must give the canonical text.
        EXPECT_EQ(FrameText(m), c.canonical);
    }
}

TEST(ZepcanFrameText, RefusesMalformedFrames)
{
    // The identifier must have exactly 3 or 8 hex digits: at most 7FF for standard and 1FFFFFFF
    // for extended, so "ABC#11.22" fails. Data must be whole bytes, at most eight. The R length is
    // one digit up to 8, and dots may stand only between two bytes.
    const char *bad[] = {
        "",            "123",          "#11",          "12#11",       "1234#11",      "123456789#",
        "800#",        "20000000#",    "12G#",         "123#1",       "123#112",      "123#1G",
        "123#001122334455667788",      "123#R9",       "123#RR",      "123#R12",      "123#.11",
        "123#11.",     "123#11 22",    "-23#",         "123#11#22",    "ABC#11.22",
    };
    for (const char *text : bad) {
        CanMsg m;
        std::string err;
        EXPECT_FALSE(ParseFrameText(text, m, err)) << "\"" << text << "\" was taken";
        EXPECT_FALSE(err.empty()) << text;
    }
}

TEST(ZepcanFrameText, CandumpLinesByteExact)
{
    // Layout: two blanks, name, two blanks, identifier, three blanks, [length], two blanks, then
    // blank-separated bytes. A remote request prints "remote request" instead of data, and empty
    // data leaves a trailing blank.
    EXPECT_EQ(CandumpLine("can0", Frame(0x123, 2, {0x11, 0x22})), "  can0  123   [2]  11 22");
    EXPECT_EQ(CandumpLine("can0", Frame(0x12345678, CAN_FLAG_EFF | 2, {0x11, 0xAB})),
              "  can0  12345678   [2]  11 AB");
    EXPECT_EQ(CandumpLine("can0", Frame(0x123, CAN_FLAG_RTR)), "  can0  123   [0]  remote request");
    EXPECT_EQ(CandumpLine("pts5", Frame(0x5, CAN_FLAG_RTR | 3)), "  pts5  005   [3]  remote request");
    EXPECT_EQ(CandumpLine("x", Frame(0x7FF, 0)), "  x  7FF   [0] ");
    // A length beyond 8 never reads past the data.
    EXPECT_EQ(CandumpLine("x", Frame(0x1, 15, {1, 2, 3, 4, 5, 6, 7, 8})),
              "  x  001   [8]  01 02 03 04 05 06 07 08");
}

TEST(ZepcanFrameText, CandumpLogLinesByteExact)
{
    CanMsg m = Frame(0x123, 2, {0x11, 0x22});
    m.TimeSec = 1702651234;
    m.TimeUSec = 123456;
    // Seconds are zero-padded to ten digits and microseconds to six, followed by the frame in the
    // # syntax.
    EXPECT_EQ(CandumpLogLine("can0", m), "(1702651234.123456) can0 123#1122");
    CanMsg e = Frame(0x12345678, CAN_FLAG_EFF | 1, {0x0A});
    e.TimeSec = 59;
    e.TimeUSec = 999000;
    EXPECT_EQ(CandumpLogLine("can0", e), "(0000000059.999000) can0 12345678#0A");
    EXPECT_EQ(CandumpLogLine("can0", Frame(0x123, CAN_FLAG_RTR)), "(0000000000.000000) can0 123#R");
    EXPECT_EQ(CandumpLogLine("can0", Frame(0x1, CAN_FLAG_EFF | CAN_FLAG_RTR | 2)),
              "(0000000000.000000) can0 00000001#R2");
}

TEST(ZepcanFrameText, SlcanLines)
{
    // t and T are standard and extended data frames, r and R are remote requests. The identifier
    // uses 3 or 8 digits ("000ABCDE"), followed by one length digit and then the data bytes.
    EXPECT_EQ(SlcanLine(Frame(0x123, 2, {0x11, 0xAB})), "t123211AB");
    EXPECT_EQ(SlcanLine(Frame(0xABCDE, CAN_FLAG_EFF | CAN_FLAG_RTR | 4)), "R000ABCDE4");
    EXPECT_EQ(SlcanLine(Frame(0x123, 0)), "t1230");
    EXPECT_EQ(SlcanLine(Frame(0x12345678, CAN_FLAG_EFF | 2, {0xAA, 0xBB})), "T123456782AABB");
    EXPECT_EQ(SlcanLine(Frame(0x123, CAN_FLAG_RTR)), "r1230");
}

TEST(ZepcanFrameText, InterfaceNames)
{
    // A path under /dev/ keeps its remainder without slashes ("pts/5" gives "pts5"). Other paths
    // keep their last component.
    EXPECT_EQ(NameForPath("/dev/ttyACM0"), "ttyACM0");
    EXPECT_EQ(NameForPath("/dev/pts/5"), "pts5");
    EXPECT_EQ(NameForPath("/tmp/sim/can7"), "can7");
    EXPECT_EQ(NameForPath("can7"), "can7");
    // The trailing slash is dropped, and the blank and brackets become underscores. An empty name
    // falls back to "can".
    EXPECT_EQ(NameForPath("/tmp/a b(c)/"), "a_b_c_");
    EXPECT_EQ(SafeName(""), "can");
}

TEST(ZepcanFilters, ParsesIdAndMask)
{
    // Both identifier and mask are hex. A 3-digit identifier is standard with a mask up to 7FF,
    // and an 8-digit one is extended with a mask up to 1FFFFFFF. Seven digits, a missing half, or
    // an over-range value is refused.
    IdFilter f;
    std::string err;
    ASSERT_TRUE(ParseIdFilter("123:7FF", f, err));
    EXPECT_FALSE(f.extended);
    EXPECT_EQ(f.id, 0x123u);
    EXPECT_EQ(f.mask, 0x7FFu);
    ASSERT_TRUE(ParseIdFilter("1:0", f, err));
    EXPECT_EQ(f.mask, 0u);
    ASSERT_TRUE(ParseIdFilter("12345678:1FFFFF00", f, err));
    EXPECT_TRUE(f.extended);
    for (const char *bad : {"123", "123:", ":7FF", "1234:7FF", "800:7FF", "123:800", "20000000:0", "1234567:1",
                            "123:G", "12345678:20000000"})
        EXPECT_FALSE(ParseIdFilter(bad, f, err)) << bad;
}

// Whether the driver would let the frame through to the receive FIFO: no
// filter object takes it.
bool ReachesFifo(const std::vector<CanFilter> &reject, const CanMsg &m)
{
    // The driver filters reject frames, so one match keeps the frame out.
    for (const CanFilter &f : reject)
        if (DriverFilterMatches(f, m))
            return false;
    return true;
}

std::vector<IdFilter> Filters(std::initializer_list<const char *> texts)
{
    std::vector<IdFilter> out;
    // A text that fails to parse fails the test, but its default IdFilter is still added.
    for (const char *t : texts) {
        IdFilter f;
        std::string err;
        EXPECT_TRUE(ParseIdFilter(t, f, err)) << t;
        out.push_back(f);
    }
    return out;
}

// Exactly the accepted frames reach the FIFO: every standard identifier, and
// extended ones around the filters' own and at random.
TEST(ZepcanFilters, RejectFiltersPassExactlyTheAcceptedFrames)
{
    // The sets include a zero mask that accepts everything, both alone and beside other filters,
    // and mixes of standard and extended filters.
    const std::vector<std::vector<IdFilter>> sets = {
        Filters({"123:7FF"}),
        Filters({"100:700"}),
        Filters({"100:7FF", "101:7FF"}),
        Filters({"120:7F0", "300:700", "7FF:7FF"}),
        Filters({"000:000"}),
        Filters({"12345678:1FFFFFFF"}),
        Filters({"12345600:1FFFFF00", "0AB:7FF"}),
        Filters({"00000000:00000000", "123:7FF"}),
    };
    // A fixed seed keeps the random identifiers the same on every run.
    std::mt19937 rng(7);
    for (size_t s = 0; s < sets.size(); ++s) {
        std::vector<CanFilter> reject;
        ASSERT_TRUE(RejectFilters(sets[s], reject)) << "set " << s;
        EXPECT_LE(reject.size(), kMaxRejectFilters);
        std::vector<CanMsg> frames;
        for (uint32_t id = 0; id <= 0x7FF; ++id)
            frames.push_back(Frame(id, 0));
        for (int i = 0; i < 4000; ++i)
            frames.push_back(Frame(rng() & 0x1FFFFFFF, CAN_FLAG_EFF));
        // For each filter, the 512 identifiers of its own kind that share all but the low nine
        // bits, so its mask boundaries are probed densely.
        for (const IdFilter &f : sets[s])
            for (uint32_t low = 0; low < 0x200; ++low)
                frames.push_back(Frame((f.id & ~0x1FFu) | low, f.extended ? CAN_FLAG_EFF : 0));
        for (CanMsg m : frames) {
            // Each frame is tried as data and as remote request, so both verdicts must agree for
            // either.
            for (uint32_t rtr : {0u, CAN_FLAG_RTR}) {
                m.Flags = (m.Flags & ~CAN_FLAG_RTR) | rtr;
                ASSERT_EQ(ReachesFifo(reject, m), AcceptedBy(sets[s], m))
                    << "set " << s << " id 0x" << std::hex << m.Id << " flags 0x" << m.Flags;
            }
        }
    }
}

TEST(ZepcanFilters, NoFiltersNoRejection)
{
    std::vector<CanFilter> reject;
    // An empty filter list needs no reject filter, and every frame is accepted.
    ASSERT_TRUE(RejectFilters({}, reject));
    EXPECT_TRUE(reject.empty());
    EXPECT_TRUE(AcceptedBy({}, Frame(0x123, 0)));
}

TEST(ZepcanFilters, TooManyDriverFiltersLeaveItToTheTool)
{
    // Four filters on disjoint single identifiers multiply out past the limit.
    std::vector<CanFilter> reject;
    EXPECT_FALSE(RejectFilters(Filters({"12345678:1FFFFFFF", "00000001:1FFFFFFF", "0ABCDEF0:1FFFFFFF",
                                        "10000000:1FFFFFFF", "01010101:1FFFFFFF"}),
                               reject));
    // On failure the list is left empty rather than holding a partial set.
    EXPECT_TRUE(reject.empty());
}

TEST(ZepcanDriverText, CodesInEnglishAndDriverTextsInUtf8)
{
    // Each text ends with the code. -29 is past the known codes and reads as unknown.
    EXPECT_EQ(DriverErrorText(-1), "driver not initialised, or no such device (error -1)");
    EXPECT_EQ(DriverErrorText(-21), "no connection to the adapter (error -21)");
    EXPECT_EQ(DriverErrorText(-28), "block not handed out by the driver (error -28)");
    EXPECT_EQ(DriverErrorText(-29), "unknown error (error -29)");
    // ASCII is kept, and each byte above 0x7F becomes two bytes: 0xDF gives C3 9F, and 0xFC gives
    // C3 BC.
    EXPECT_EQ(Latin1ToUtf8("gro\xDF \xFC" "ber"), "gro\xC3\x9F \xC3\xBC" "ber");
    EXPECT_STREQ(DeviceStateName(8), "CAN_RUN");
    EXPECT_STREQ(DeviceStateName(9), "UNKNOWN");
    EXPECT_STREQ(BusStateName(3), "PASSIVE");
    EXPECT_STREQ(BusStateName(CAN_STATUS_UNBEKANNT), "UNKNOWN");
    // What the user reads of a failed open or start is English, with the code.
    EXPECT_EQ(OpenFailureWords(2, -21), "in use by another process (error -21)");
    // The result text shows ERR_NO_HARDWARE equal to -21.
    EXPECT_EQ(OpenFailureWords(0, ERR_NO_HARDWARE), "the adapter cannot be reached (error -21)");
    EXPECT_EQ(StartFailureWords(2, "S6", -22), "the adapter did not answer \"S6\" (error -22)");
}

// The python-can package words the driver's codes as the tool does; its
// tables are read from its source, so a text changed on one side only fails
// here.
class PythonErrorTexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, so a missing file fails both tests at
        // once.
        std::ifstream in(ZEP_PYTHON_ERRORS_PATH);
        ASSERT_TRUE(in) << ZEP_PYTHON_ERRORS_PATH;
        std::stringstream all;
        all << in.rdbuf();
        source_ = all.str();
    }

    // The double-quoted strings of the python expression that starts with
    // `opening` and ends with the first `closing` after it.
    std::vector<std::string> Strings(const std::string &opening, char closing) const
    {
        std::vector<std::string> out;
        size_t start = source_.find(opening);
        // If opening is absent, end stays npos, and both the missing opening and a missing closing
        // give an empty list.
        size_t end = start == std::string::npos ? start : source_.find(closing, start + opening.size());
        if (end == std::string::npos)
            return out;
        // body runs from the opening up to, but not including, the closing character.
        const std::string body = source_.substr(start, end - start);
        // Strings without escapes: each from one quote to the next.
        for (size_t open = body.find('"'); open != std::string::npos;) {
            size_t close = body.find('"', open + 1);
            if (close == std::string::npos)
                break;
            out.push_back(body.substr(open + 1, close - open - 1));
            open = body.find('"', close + 1);
        }
        return out;
    }

    // The value of a module-level `NAME = number`, or nullopt.
    std::optional<int32_t> Constant(const std::string &name) const
    {
        // The leading line end matches the name only at the start of a line, so a longer name
        // ending in it is not taken. A name on the file's first line is not found.
        const std::string head = "\n" + name + " = ";
        size_t at = source_.find(head);
        if (at == std::string::npos)
            return std::nullopt;
        size_t from = at + head.size();
        size_t to = source_.find('\n', from);
        const std::string digits = source_.substr(from, to == std::string::npos ? std::string::npos : to - from);
        // Anything but a plain signed integer, such as an expression or a trailing comment, gives
        // nullopt, so the comparison fails instead of reading a wrong number.
        if (digits.empty() || digits.find_first_not_of("-0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoi(digits);
    }

    std::string source_;
};

TEST_F(PythonErrorTexts, CodeTextsAreTheToolsOnes)
{
    // Entry i must equal the text for code -i, so the first string belongs to code 0.
    const std::vector<std::string> texts = Strings("_CODE_TEXTS = (", ')');
    ASSERT_GT(texts.size(), 1u);
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(texts[i], DriverErrorMeaning(-static_cast<int32_t>(i))) << "code -" << i;
    // Both know the same codes: the first past the table is unknown to both.
    EXPECT_STREQ(DriverErrorMeaning(-static_cast<int32_t>(texts.size())), "unknown error");
}

TEST_F(PythonErrorTexts, OpenFailuresAndCodesAreTheToolsOnes)
{
    const std::vector<std::string> open = Strings("_OPEN_FAILURES = {", '}');
    ASSERT_EQ(open.size(), 3u);
    // The three texts are numbered from 1, and OpenFailureWords appends " (error -21)" to each.
    for (uint32_t failure = 1; failure <= open.size(); ++failure)
        EXPECT_EQ(open[failure - 1] + " (error -21)", OpenFailureWords(failure, -21)) << failure;
    // The python constants of these names must hold the same values as the C++ ones.
    const std::pair<const char *, int32_t> codes[] = {{"ERR_PARAM", ERR_PARAM},
                                                      {"ERR_NO_HARDWARE", ERR_NO_HARDWARE},
                                                      {"ERR_SYSCALL", ERR_SYSCALL},
                                                      {"ERR_MAIN_THREAD_BUSY", ERR_MAIN_THREAD_BUSY}};
    for (const auto &[name, value] : codes)
        EXPECT_EQ(Constant(name), value) << name;
}

// The cases the driver's UsbIds reader runs too: what the tool lets through
// the driver takes, and what the driver would drop the tool refuses.
TEST(ZepcanUsbIds, SameVerdictsAsTheDriver)
{
    for (const UsbIdsCase &c : UsbIdsCases()) {
        // ids starts as "unchanged" so the check can see whether a refused value was written
        // anyway. An accepted value replaces it, a refused one leaves it and sets err.
        std::string ids = "unchanged", err;
        EXPECT_EQ(UsbIdsOption(ids).apply(c.text, err), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(ids, c.ok ? c.text : "unchanged") << '"' << c.text << '"';
        EXPECT_EQ(err.empty(), c.ok) << '"' << c.text << '"';
    }
    // A blank value is no list: the option was given without one.
    for (const char *blank : {"", "  "}) {
        std::string ids, err;
        EXPECT_FALSE(UsbIdsOption(ids).apply(blank, err)) << '"' << blank << '"';
    }
}

// One command line, whether it parses, what the two options received, and how many positional
// arguments are left.
struct ParseCase {
    std::vector<std::string> args;
    bool ok;
    std::string n;     // value seen by -n
    bool flag;         // -L seen
    size_t positional;
};

// What a tty path is, when it is none, or who may open it, in words.
TEST(ZepcanDriverText, TtyPathProblems)
{
    char tmpl[] = "/tmp/zepcan-tty-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // A directory holding a regular file and a FIFO, one path of each kind that is not a tty.
    const std::string dir = tmpl, file = dir + "/file", fifo = dir + "/fifo";
    ASSERT_EQ(close(creat(file.c_str(), 0600)), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char *problem;
    };
    const Case cases[] = {
        {dir, "not a tty (a directory)"},
        {file, "not a tty (a regular file)"},
        {fifo, "not a tty (a FIFO)"},
        {"/dev/null", "not a tty (a character device that is no terminal)"},
        {dir + "/none", ""},  // the driver's own words say it is missing
    };
    // A missing path gives an empty problem.
    for (const Case &c : cases)
        EXPECT_EQ(TtyPathProblem(c.path), c.problem) << c.path;

    // A terminal of group dialout that the user may not open: the message
    // names the group. Needs root to make the node and to drop to nobody.
    const group *dialout = getgrnam("dialout");
    const std::string node = dir + "/ttyX";
    // This part runs only as root on a system with a dialout group; otherwise it is skipped
    // without failing.
    if (geteuid() == 0 && dialout != nullptr && chmod(dir.c_str(), 0755) == 0 &&
        mknod(node.c_str(), S_IFCHR | 0660, makedev(5, 0)) == 0 && chown(node.c_str(), 0, dialout->gr_gid) == 0) {
        // The privileges are dropped in a child, so the test process keeps its own. The child
        // reports through its exit status: 0 when the message starts with the text, 1 when not,
        // and 2 when dropping failed.
        pid_t child = fork();
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            _exit(TtyPathProblem(node).find("permission denied: the tty belongs to group dialout; add your user to "
                                            "it (sudo usermod -aG dialout $USER)") == 0
                      ? 0
                      : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(child, &st, 0), child);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the permission message lacks the group";
    }
    // Removes the directory tree, including the node when it was made.
    std::system(("rm -rf " + dir).c_str());
}

TEST(ZepcanOptions, ParsesShortLongAndAttachedValues)
{
    // The value may be separate, attached ("-n5") or after '=' ("--count=7"). "--" ends the
    // options, so "-L" after it is positional, and a lone "-" is positional too. A missing value
    // is refused, as is an unknown option, a value given to -L ("-Lx", "--flag=1"), or a value
    // that the option's callback refuses.
    const ParseCase cases[] = {
        {{"-n", "5"}, true, "5", false, 0},
        {{"-n5"}, true, "5", false, 0},
        {{"--count", "7"}, true, "7", false, 0},
        {{"--count=7"}, true, "7", false, 0},
        {{"-L", "a", "b"}, true, "", true, 2},
        {{"a", "--", "-L"}, true, "", false, 2},
        {{"-"}, true, "", false, 1},
        {{"-n"}, false, "", false, 0},
        {{"-x"}, false, "", false, 0},
        {{"--nope"}, false, "", false, 0},
        {{"-Lx"}, false, "", false, 0},
        {{"--flag=1"}, false, "", false, 0},
        {{"-n", "bad"}, false, "", false, 0},
    };
    for (const ParseCase &c : cases) {
        std::string n;
        bool flag = false;
        // The definitions are rebuilt per case, so the lambdas capture this case's fresh n and
        // flag.
        std::vector<OptionDef> opts = {
            {"count", 'n', true,
             [&](const std::string &v, std::string &err) {
                 n = v;
                 err = "not a number";
                 return v != "bad";
             }},
            {"flag", 'L', false, [&](const std::string &, std::string &) { return flag = true; }},
        };
        ParsedArgs parsed;
        std::string err;
        bool ok = ParseArgs(c.args, opts, parsed, err);
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        EXPECT_EQ(ok, c.ok) << joined << err;
        if (!ok) {
            EXPECT_FALSE(err.empty()) << joined;
            continue;
        }
        EXPECT_EQ(n, c.n) << joined;
        EXPECT_EQ(flag, c.flag) << joined;
        EXPECT_EQ(parsed.positional.size(), c.positional) << joined;
    }
}

TEST(ZepcanOptions, Numbers)
{
    uint64_t v = 0;
    // The limit is inclusive. Empty input, exponents and signs are refused.
    EXPECT_TRUE(ParseDecimal("1000", 1000, v));
    EXPECT_FALSE(ParseDecimal("1001", 1000, v));
    EXPECT_FALSE(ParseDecimal("", 1000, v));
    EXPECT_FALSE(ParseDecimal("1e3", 1000, v));
    EXPECT_FALSE(ParseDecimal("-1", 1000, v));
    // A 0x prefix is optional, but "0x" with no digits is refused, and a value past the limit is
    // too.
    EXPECT_TRUE(ParseHexNumber("0x031C", 0xFFFFFFFF, v));
    EXPECT_EQ(v, 0x31Cu);
    EXPECT_TRUE(ParseHexNumber("ffffffff", 0xFFFFFFFF, v));
    EXPECT_FALSE(ParseHexNumber("100000000", 0xFFFFFFFF, v));
    EXPECT_FALSE(ParseHexNumber("0x", 0xFFFFFFFF, v));
    double ms = 0;
    EXPECT_TRUE(ParseMillis("0.5", ms));
    EXPECT_DOUBLE_EQ(ms, 0.5);
    EXPECT_FALSE(ParseMillis("-1", ms));
    EXPECT_FALSE(ParseMillis("5ms", ms));
    // Rates are in kbit/s. Only the listed set is known, so neighbours such as 1001 or 33 fail.
    for (uint64_t k : {10, 20, 50, 100, 125, 250, 500, 800, 1000})
        EXPECT_TRUE(IsKnownBitRate(k)) << k;
    for (uint64_t k : {0, 33, 83, 1001})
        EXPECT_FALSE(IsKnownBitRate(k)) << k;
}

bool ParseAdapter(std::vector<std::string> args, AdapterChoice &c, std::string &err)
{
    std::vector<OptionDef> opts;
    AddAdapterOptions(opts, c);
    ParsedArgs parsed;
    // && runs the cross-check only when the arguments themselves parsed.
    return ParseArgs(args, opts, parsed, err) && CheckAdapterChoice(c, err);
}

TEST(ZepcanOptions, AdapterChoice)
{
    {
        AdapterChoice c;
        std::string err;
        ASSERT_TRUE(ParseAdapter({"-d", "/dev/ttyACM0", "-b", "500", "--listen", "--log", "x.log"}, c, err)) << err;
        EXPECT_EQ(c.link, AdapterChoice::Link::Tty);
        EXPECT_EQ(c.kbit, 500);
        EXPECT_TRUE(c.listen);
        EXPECT_EQ(AdapterName(c), "ttyACM0");
        // The relative log name is prefixed with "./" and quoted, and the flags are fixed at 0x3F.
        EXPECT_EQ(LogOptions(c.logFile), "LogFile=\"./x.log\";LogFlags=0x3F");
    }
    {
        AdapterChoice c;
        std::string err;
        // --location and --btr are read as hex: "123" is 0x123 and "031C" is 0x31C. --btr works
        // both separately and attached with '='.
        ASSERT_TRUE(ParseAdapter({"--location", "123", "--btr=031C", "--link-baud", "115200"}, c, err)) << err;
        EXPECT_EQ(c.link, AdapterChoice::Link::UsbLocation);
        EXPECT_EQ(c.location, 0x123u);
        EXPECT_TRUE(c.btrGiven);
        EXPECT_EQ(c.btr, 0x31Cu);
        EXPECT_EQ(c.linkBaud, 115200u);
        EXPECT_EQ(AdapterName(c), "usb-123");
    }
    {
        AdapterChoice c;
        std::string err;
        ASSERT_TRUE(ParseAdapter({}, c, err));
        EXPECT_EQ(c.link, AdapterChoice::Link::FirstUsb);
        EXPECT_EQ(AdapterWords(c), "the first USB adapter");
    }
    // Among the refused rows are unknown rates (33, 2000), a rate given together with --btr, a
    // location of 0, a log name holding a quote or ending in a blank, and a link speed of 0.
    const std::vector<std::vector<std::string>> bad = {
        {"-d", "/dev/a", "-s", "X"},     {"-b", "33"},         {"-b", "2000"},     {"-b", "500", "--btr", "1C"},
        {"--btr", "XYZ"},                {"--location", "0"},  {"-s", "0123456789ABCDEF"},
        {"--log", "a\"b"},               {"--log", "a.log "},  {"--link-baud", "0"},
    };
    for (const auto &args : bad) {
        AdapterChoice c;
        std::string err;
        // Every bad row has at least two arguments, so args[1] exists.
        EXPECT_FALSE(ParseAdapter(args, c, err)) << args[0] << " " << args[1];
        EXPECT_FALSE(err.empty());
    }
}

}  // namespace
