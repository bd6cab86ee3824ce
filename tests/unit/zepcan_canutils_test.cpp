// zepcan's can-utils habits without an adapter: candump's interface and
// filter arguments, its time column, the log lines replay and send read,
// cangen's generation modes, and the files dump logs into.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "unit/can_frame.h"
#include "zepcan/candump_filter.h"
#include "zepcan/dump_output.h"
#include "zepcan/frame_text.h"
#include "zepcan/gen_plan.h"
#include "zepcan/input_warnings.h"
#include "zepcan/line_reader.h"
#include "zepcan/log_line.h"
#include "zepcan/replay_timing.h"
#include "zepcan/time_display.h"

namespace {

// Builds a frame whose flags hold the data length ORed with the extended and remote bits; at most
// 8 data bytes are copied.
CanMsg Msg(uint32_t id, bool extended, bool remote = false, std::vector<uint8_t> data = {})
{
    CanMsg m{};
    m.Id = id;
    // The length goes into the low flag bits, the same bits that CAN_FLAG_LEN_MASK reads in the
    // generator test below.
    m.Flags = static_cast<uint32_t>(data.size()) | (extended ? CAN_FLAG_EFF : 0u) | (remote ? CAN_FLAG_RTR : 0u);
    for (size_t i = 0; i < data.size() && i < 8; ++i)
        m.Data[i] = data[i];
    return m;
}

// ---- Interface arguments and filters -------------------------------------

struct SpecCase {
    const char *text;
    const char *name;
    const char *target;
    size_t filters;
    bool join;
    // kAllErrorClasses unless a "#" item sets it; "#0" clears it entirely.
    uint32_t errorMask;
};

// ParseInterfaceArg splits an optional "name=" prefix from the target, then reads comma-separated
// filter items, "#" error masks and the "j" join flag.
TEST(ZepcanCandumpSpec, NamesTargetsAndFilterItems)
{
    // The "./a=b" case is kept as a whole path with no name; filter counts include only id
    // filters, not "#" or "j" items.
    const SpecCase cases[] = {
        {"/dev/ttyACM0", "", "/dev/ttyACM0", 0, false, kAllErrorClasses},
        {"can0=/dev/ttyACM0", "can0", "/dev/ttyACM0", 0, false, kAllErrorClasses},
        {"/dev/ttyACM0,123:7FF,400:700", "", "/dev/ttyACM0", 2, false, kAllErrorClasses},
        {"bus=/dev/pts/5,123~7FF,#40,j", "bus", "/dev/pts/5", 1, true, 0x40},
        {"./a=b", "", "./a=b", 0, false, kAllErrorClasses},  // a path with '=' stays a path
        {"A1B2C3,#0", "", "A1B2C3", 0, false, 0},
    };
    // A parse failure stops the case with the error text shown.
    for (const SpecCase &c : cases) {
        InterfaceArg arg;
        std::string err;
        ASSERT_TRUE(ParseInterfaceArg(c.text, arg, err)) << c.text << ": " << err;
        EXPECT_EQ(arg.name, c.name) << c.text;
        EXPECT_EQ(arg.target, c.target) << c.text;
        EXPECT_EQ(arg.filters.filters.size(), c.filters) << c.text;
        EXPECT_EQ(arg.filters.join, c.join) << c.text;
        EXPECT_EQ(arg.filters.errorMask, c.errorMask) << c.text;
    }
    // Refused: empty text, empty target, filters without a target, an item without ":" or "~",
    // non-hex digits, a mask longer than eight digits and a trailing comma. Each must also leave
    // an error message.
    for (const char *bad : {"", "can0=", ",123:7FF", "/dev/x,123", "/dev/x,12G:7FF", "/dev/x,#XYZ",
                            "/dev/x,123:123456789", "/dev/x,"}) {
        InterfaceArg arg;
        std::string err;
        EXPECT_FALSE(ParseInterfaceArg(bad, arg, err)) << bad;
        EXPECT_FALSE(err.empty()) << bad;
    }
}

struct PassCase {
    std::vector<const char *> items;
    CanMsg msg;
    bool passes;
};

// candump's own examples, and the corners of inversion and join.
TEST(ZepcanCandumpSpec, FiltersPassAsCandumpDescribes)
{
    // With join, every filter must pass; without it, one is enough. For 0x105 under join: 0x105 &
    // 0x700 = 0x100 passes the first, and 0x105 & 0x7F0 = 0x100 differs from 0x120, so the
    // inverted second passes too. For 0x125, 0x125 & 0x7F0 = 0x120 matches, so the inverted filter
    // fails. Without join, 0x225 fails the first (0x200) but passes the inverted one.
    const PassCase cases[] = {
        {{}, Msg(0x123, false), true},
        {{"123:7FF"}, Msg(0x123, false), true},
        {{"123:7FF"}, Msg(0x123, true), true},         // "including EFF ..."
        {{"123:7FF"}, Msg(0x123, false, true), true},  // "... and RTR frames"
        {{"123:7FF"}, Msg(0x124, false), false},
        {{"123:C00007FF"}, Msg(0x123, false), true},
        {{"123:C00007FF"}, Msg(0x123, true), false},
        {{"123:C00007FF"}, Msg(0x123, false, true), false},
        {{"12345678:DFFFFFFF"}, Msg(0x12345678, true), true},
        {{"12345678:DFFFFFFF"}, Msg(0x12345678, true, true), false},
        {{"00000123:1FFFFFFF"}, Msg(0x123, false), true},  // the mask leaves the kind open
        {{"400:700", "123:7FF"}, Msg(0x4AB, false), true},
        {{"400:700", "123:7FF"}, Msg(0x3AB, false), false},
        {{"123~7FF"}, Msg(0x123, false), false},
        {{"123~7FF"}, Msg(0x124, false), true},
        {{"0~0"}, Msg(0x124, false), false},  // candump's "only error frames"
        {{"100:700", "120~7F0", "j"}, Msg(0x105, false), true},
        {{"100:700", "120~7F0", "j"}, Msg(0x125, false), false},
        {{"100:700", "120~7F0"}, Msg(0x225, false), true},  // without join either one suffices
    };
    // Each case starts from an empty set; the items' text is collected only for the failure
    // message.
    for (const PassCase &c : cases) {
        FilterSet set;
        std::string err, joined;
        for (const char *item : c.items) {
            ASSERT_TRUE(AddFilterItem(item, set, err)) << item << ": " << err;
            joined += std::string(item) + " ";
        }
        EXPECT_EQ(set.Passes(c.msg), c.passes) << joined << "id " << std::hex << c.msg.Id << " flags " << c.msg.Flags;
    }
}

// Bus-state error classes pass by default, a "#" mask limits them, and a later "#0" replaces the
// earlier mask instead of adding to it.
TEST(ZepcanCandumpSpec, ErrorMasksChooseTheBusStatesShown)
{
    FilterSet set;
    std::string err;
    EXPECT_TRUE(set.PassesError(BusStateErrorClass(CAN_STATUS_BUS_OFF)));  // shown unless told otherwise
    ASSERT_TRUE(AddFilterItem("#40", set, err));
    EXPECT_TRUE(set.PassesError(BusStateErrorClass(CAN_STATUS_BUS_OFF)));
    EXPECT_FALSE(set.PassesError(BusStateErrorClass(CAN_STATUS_PASSIV)));
    ASSERT_TRUE(AddFilterItem("#0", set, err));
    EXPECT_FALSE(set.PassesError(BusStateErrorClass(CAN_STATUS_BUS_OFF)));
}

// The driver's filters may only narrow what reaches the tool: every frame a
// set passes must also pass its prefilter.
TEST(ZepcanCandumpSpec, DriverPrefilterNeverLosesAFrameTheSetPasses)
{
    // Sets that the driver can prefilter; "0:0" passes every frame.
    const std::vector<std::vector<const char *>> sets = {
        {"123:7FF"}, {"123:C00007FF"}, {"12345678:DFFFFFFF"}, {"400:700", "00000123:1FFFFFFF"}, {"0:0"},
    };
    // A fixed seed, so a failing id shows up again on every run.
    std::mt19937 rng(7);
    for (const auto &items : sets) {
        FilterSet set;
        std::string err;
        for (const char *item : items)
            ASSERT_TRUE(AddFilterItem(item, set, err));
        std::vector<IdFilter> pre;
        ASSERT_TRUE(DriverPrefilter(set, pre)) << items[0];
        for (int i = 0; i < 20000; ++i) {
            bool extended = rng() & 1;
            // The first 4096 draws walk ids from 0 upward, masked to the frame kind's width, so
            // every standard id is covered; later draws are random.
            uint32_t id = (i < 4096 ? static_cast<uint32_t>(i) : rng()) & (extended ? 0x1FFFFFFFu : 0x7FFu);
            CanMsg m = Msg(id, extended, rng() & 1);
            // Only frames the set passes are checked: at least one prefilter must match each of
            // them, so the driver never drops a frame the tool would show.
            if (set.Passes(m)) {
                bool anyPre = false;
                for (const IdFilter &f : pre)
                    anyPre = anyPre || IdFilterMatches(f, m);
                ASSERT_TRUE(anyPre) << items[0] << " id " << std::hex << id;
            }
        }
    }
    // An inverted filter, a joined set and an empty set have no prefilter; DriverPrefilter returns
    // false and the driver then takes every frame.
    for (const std::vector<const char *> &items :
         std::vector<std::vector<const char *>>{{"123~7FF"}, {"100:700", "j"}, {}}) {
        FilterSet set;
        std::string err;
        for (const char *item : items)
            ASSERT_TRUE(AddFilterItem(item, set, err));
        std::vector<IdFilter> pre;
        EXPECT_FALSE(DriverPrefilter(set, pre));  // the driver takes every frame then
    }
}

// candump's rule: without the extended flag in the mask a filter takes
// both kinds; the flag in the mask (or bit 30 for remote) narrows it.
TEST(ZepcanCandumpSpec, FiltersFollowCandumpsRule)
{
    struct Case {
        const char *filter;
        bool standard, standardRemote, extended;  // frames with identifier 123
    };
    // Judging by the expectations: the extended bit (31) in the mask limits a three-digit id to
    // standard frames, and bit 30 also excludes remote frames. The eight-digit id with 9FFFFFFF
    // passes only the extended frame, while 1FFFFFFF leaves both kinds open.
    const Case cases[] = {
        {"123:7FF", true, true, true},
        {"123:C00007FF", true, false, false},
        {"123:800007FF", true, true, false},
        {"00000123:1FFFFFFF", true, true, true},
        {"00000123:9FFFFFFF", false, false, true},
        {"123~7FF", false, false, false},
    };
    // ParseRawFilter reads a single item, pushed straight into the set without AddFilterItem.
    for (const Case &c : cases) {
        RawFilter f;
        std::string err;
        ASSERT_TRUE(ParseRawFilter(c.filter, f, err)) << c.filter;
        FilterSet set;
        set.filters.push_back(f);
        EXPECT_EQ(set.Passes(Msg(0x123, false)), c.standard) << c.filter;
        EXPECT_EQ(set.Passes(Msg(0x123, false, true)), c.standardRemote) << c.filter;
        EXPECT_EQ(set.Passes(Msg(0x123, true)), c.extended) << c.filter;
    }
}

// ---- Time column ------------------------------------------------------------

TEST(ZepcanTimeColumn, CandumpModes)
{
    // A fixed zone so the date mode's text does not depend on the host.
    setenv("TZ", "UTC", 1);
    struct Case {
        const char *mode;
        std::vector<std::string> want;
    };
    // "a" prints the stamp as given. "d" prints the time since the previous frame:
    // 1702651236.000001 - 1702651234.223456 = 1.776545. "z" prints the time since the first frame,
    // 1.876545 here. "A" prints a date in the zone above.
    const Case cases[] = {
        {"a", {"(1702651234.123456) ", "(1702651234.223456) ", "(1702651236.000001) "}},
        {"d", {"(000.000000) ", "(000.100000) ", "(001.776545) "}},
        {"z", {"(000.000000) ", "(000.100000) ", "(001.876545) "}},
        {"A", {"(2023-12-15 14:40:34.123456) ", "(2023-12-15 14:40:34.223456) ", "(2023-12-15 14:40:36.000001) "}},
    };
    const uint32_t stamps[][2] = {{1702651234, 123456}, {1702651234, 223456}, {1702651236, 1}};
    for (const Case &c : cases) {
        TimeDisplay mode;
        ASSERT_TRUE(ParseTimeDisplay(c.mode, mode)) << c.mode;
        // A column keeps the previous and first stamps, so each mode gets a fresh one.
        TimeColumn column(mode);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(column.Next(stamps[i][0], stamps[i][1]), c.want[i]) << c.mode << " " << i;
    }
    TimeColumn none(TimeDisplay::None);
    EXPECT_EQ(none.Next(1, 2), "");
    TimeDisplay mode;
    // Refused: empty text, unknown letters, whole words, repeated letters and "D", since mode
    // letters are case-sensitive.
    for (const char *bad : {"", "x", "adapter", "aa", "D"})
        EXPECT_FALSE(ParseTimeDisplay(bad, mode)) << bad;
    // A stamp that steps back (another adapter's) shows no wrapped delta.
    TimeColumn delta(TimeDisplay::Delta);
    // A stamp 100 µs earlier shows a delta of zero, not a wrapped unsigned difference.
    delta.Next(10, 500);
    EXPECT_EQ(delta.Next(10, 400), "(000.000000) ");
}

// ---- Log lines ----------------------------------------------------------------

struct LogCase {
    const char *line;
    LogLineKind kind;
    uint64_t us;
    const char *iface;
    // Compared against FrameText of the parsed frame, so the id and data are checked in one
    // string.
    const char *frame;  // FrameText of the frame, for Frame
};

TEST(ZepcanLogLine, CandumpAndPythonCanLines)
{
    // Frames give microseconds from the bracketed stamp; "(1.5)" reads as 1500000. A trailing "
    // R", dots between data bytes, a trailing \r and surrounding spaces are all accepted. Id
    // 20000040 is classed as an error frame and "##" as an FD frame. Comments, blank lines and
    // lines without a bracketed stamp are ignored. Bad lines have an odd number of hex digits, id
    // 800 with three digits, extra words, or a broken or missing stamp.
    const LogCase cases[] = {
        {"(1600000000.123456) can0 123#DEAD", LogLineKind::Frame, 1600000000123456u, "can0", "123#DEAD"},
        {"(0000000001.234000) can7 12345678#AABB", LogLineKind::Frame, 1234000u, "can7", "12345678#AABB"},
        {"(1.5) vcan0 123#R", LogLineKind::Frame, 1500000u, "vcan0", "123#R"},
        {"(1600000000.123456) can0 123#DEAD R", LogLineKind::Frame, 1600000000123456u, "can0", "123#DEAD"},
        {"(1600000000.123456) can0 123#11.22\r", LogLineKind::Frame, 1600000000123456u, "can0", "123#1122"},
        {"  (2.000000) can1 000#  ", LogLineKind::Frame, 2000000u, "can1", "000#"},
        {"(1600000000.123456) can0 20000040#0000000000000000", LogLineKind::ErrorFrame, 0, "", nullptr},
        {"(1600000000.123456) can0 123##1112233", LogLineKind::FdFrame, 0, "", nullptr},
        {"# a comment", LogLineKind::Ignored, 0, "", nullptr},
        {"", LogLineKind::Ignored, 0, "", nullptr},
        {"  can0  123   [2]  11 22", LogLineKind::Ignored, 0, "", nullptr},
        {"(1600000000.123456) can0", LogLineKind::Bad, 0, "", nullptr},
        {"(16000x0000.1) can0 123#11", LogLineKind::Bad, 0, "", nullptr},
        {"(1600000000.123456 can0 123#11", LogLineKind::Bad, 0, "", nullptr},
        {"(1.0) can0 123#1", LogLineKind::Bad, 0, "", nullptr},
        {"(1.0) can0 800#11", LogLineKind::Bad, 0, "", nullptr},
        {"(1.0) can0 123#11 extra words", LogLineKind::Bad, 0, "", nullptr},
    };
    for (const LogCase &c : cases) {
        LogRecord rec;
        std::string err;
        LogLineKind kind = ParseLogLine(c.line, rec, err);
        // Kinds are compared as ints so a mismatch prints as a number.
        ASSERT_EQ(static_cast<int>(kind), static_cast<int>(c.kind)) << c.line << ": " << err;
        if (kind == LogLineKind::Bad) {
            EXPECT_FALSE(err.empty()) << c.line;
        }
        // Only plain frames carry a time, interface and message to check.
        if (kind != LogLineKind::Frame)
            continue;
        EXPECT_EQ(rec.timeUs, c.us) << c.line;
        EXPECT_EQ(rec.iface, c.iface) << c.line;
        EXPECT_EQ(FrameText(rec.msg), c.frame) << c.line;
    }
}

TEST(ZepcanLogLine, SendReadsFramesAndLogLines)
{
    struct Case {
        const char *line;
        LogLineKind kind;
        const char *frame;
    };
    // Send takes a bare "id#data" line as well as a full log line, whose stamp and interface are
    // skipped. "7FF#R2" is a remote frame of length 2. A lone id or a word is Bad, and blank lines
    // are Ignored.
    const Case cases[] = {
        {"123#DEADBEEF", LogLineKind::Frame, "123#DEADBEEF"},
        {"  12345678#11 \n", LogLineKind::Frame, "12345678#11"},
        {"(1600000000.123456) can0 7FF#R2", LogLineKind::Frame, "7FF#R2"},
        {"", LogLineKind::Ignored, nullptr},
        {"   ", LogLineKind::Ignored, nullptr},
        {"123##1AA", LogLineKind::FdFrame, nullptr},
        {"123", LogLineKind::Bad, nullptr},
        {"hello", LogLineKind::Bad, nullptr},
    };
    for (const Case &c : cases) {
        CanMsg msg;
        std::string err;
        LogLineKind kind = ParseSendLine(c.line, msg, err);
        ASSERT_EQ(static_cast<int>(kind), static_cast<int>(c.kind)) << c.line << ": " << err;
        if (c.frame) {
            EXPECT_EQ(FrameText(msg), c.frame) << c.line;
        }
    }
}

// ---- Generation modes -------------------------------------------------------

struct GenCase {
    std::vector<std::pair<char, const char *>> options;
    // FrameText of frames made with indexes 0, 1, 2 and so on.
    std::vector<const char *> frames;  // FrameText of frames 0, 1, 2, ...
};

// Applies cangen-style options in order: I, L and D go to their parsers, while e and R only set a
// flag (the assignment yields true). The first failure returns the plan unfinished; otherwise
// FinishGenPlan settles the options against each other.
GenPlan PlanOf(const std::vector<std::pair<char, const char *>> &options, std::string &err)
{
    GenPlan plan;
    for (const auto &[opt, value] : options) {
        bool ok = opt == 'I'   ? ParseGenId(value, plan, err)
                  : opt == 'L' ? ParseGenLen(value, plan, err)
                  : opt == 'D' ? ParseGenData(value, plan, err)
                               : false;
        // Any letter other than I, L and D first yields false; these two tests then replace that
        // result.
        if (opt == 'e')
            ok = plan.extended = true;
        if (opt == 'R')
            ok = plan.remote = true;
        if (!ok)
            return plan;
    }
    FinishGenPlan(plan, err);
    return plan;
}

TEST(ZepcanGenPlan, CangenModesMakeTheseFrames)
{
    const GenCase cases[] = {
        {{{'L', "2"}}, {"123#0000", "123#0001", "123#0002"}},  // the default: the number, MSB first
        {{{'L', "2"}, {'D', "i"}}, {"123#0000", "123#0100", "123#0200"}},  // cangen: LSB first
        {{{'D', "i"}, {'L', "0"}}, {"123#00", "123#01"}},  // a counter needs a byte
        {{{'I', "i"}, {'L', "0"}}, {"000#", "001#", "002#"}},
        {{{'I', "42A"}, {'e', ""}, {'L', "0"}}, {"0000042A#"}},  // -e makes a fixed id extended
        {{{'I', "12345678"}, {'L', "1"}, {'D', "AB"}}, {"12345678#AB"}},
        {{{'D', "11223344DEADBEEF"}, {'L', "8"}}, {"123#11223344DEADBEEF"}},
        {{{'D', "1122"}, {'L', "4"}}, {"123#11220000"}},  // padded
        {{{'D', "11223344"}, {'L', "2"}}, {"123#1122"}},  // cut
        {{{'D', "1122"}}, {"123#1122"}},                  // its own length
        {{{'L', "i"}, {'D', "AABBCCDDEEFF0011"}}, {"123#", "123#AA", "123#AABB"}},
        {{{'R', ""}, {'L', "3"}}, {"123#R3"}},
        {{{'D', "i"}, {'L', "2"}, {'I', "7FF"}}, {"7FF#0000", "7FF#0100"}},
    };
    for (const GenCase &c : cases) {
        std::string err;
        GenPlan plan = PlanOf(c.options, err);
        ASSERT_TRUE(err.empty()) << err;
        Generator gen(plan, 1);
        for (size_t i = 0; i < c.frames.size(); ++i)
            EXPECT_EQ(FrameText(gen.Make(i)), c.frames[i]) << "case " << c.frames[0] << " frame " << i;
    }
}

// The LSB-first counter spreads the index over the length's bytes: 0x10203 gives bytes 03 02 01.
TEST(ZepcanGenPlan, CounterCarriesIntoTheNextByte)
{
    std::string err;
    GenPlan plan = PlanOf({{'D', "i"}, {'L', "3"}}, err);
    Generator gen(plan, 1);
    EXPECT_EQ(FrameText(gen.Make(0xFF)), "123#FF0000");
    EXPECT_EQ(FrameText(gen.Make(0x100)), "123#000100");
    EXPECT_EQ(FrameText(gen.Make(0x10203)), "123#030201");
}

TEST(ZepcanGenPlan, RandomModesStayInRange)
{
    struct Case {
        std::vector<std::pair<char, const char *>> options;
        uint32_t maxId;
        int parity;  // -1 any, 0 even, 1 odd
    };
    // "r" draws any id of the frame's width, "e" only even ids and "o" only odd ids.
    const Case cases[] = {
        {{{'I', "r"}}, 0x7FF, -1},
        {{{'I', "r"}, {'e', ""}}, 0x1FFFFFFF, -1},
        {{{'I', "e"}}, 0x7FF, 0},
        {{{'I', "o"}}, 0x7FF, 1},
    };
    for (const Case &c : cases) {
        std::string err;
        GenPlan plan = PlanOf(c.options, err);
        ASSERT_TRUE(err.empty()) << err;
        // Each plan gets its own Generator; 2000 frames are enough to reach an id above 0x7FF only
        // where extended ids are allowed.
        Generator gen(plan, 3);
        bool aboveStd = false;
        for (int i = 0; i < 2000; ++i) {
            CanMsg m = gen.Make(static_cast<uint64_t>(i));
            ASSERT_LE(m.Id, c.maxId);
            aboveStd = aboveStd || m.Id > 0x7FF;
            if (c.parity >= 0) {
                ASSERT_EQ(static_cast<int>(m.Id & 1), c.parity);
            }
        }
        // Checked both ways: extended plans must go above 0x7FF at least once, standard ones
        // never.
        EXPECT_EQ(aboveStd, c.maxId > 0x7FF);
    }
    std::string err;
    // Random length with random data must stay within 0 to 8 and reach both ends.
    GenPlan plan = PlanOf({{'L', "r"}, {'D', "r"}}, err);
    Generator gen(plan, 5);
    bool sawZero = false, sawEight = false;
    for (int i = 0; i < 2000; ++i) {
        uint32_t len = gen.Make(static_cast<uint64_t>(i)).Flags & CAN_FLAG_LEN_MASK;
        ASSERT_LE(len, 8u);
        sawZero = sawZero || len == 0;
        sawEight = sawEight || len == 8;
    }
    EXPECT_TRUE(sawZero && sawEight);
}

TEST(ZepcanGenPlan, RefusesWhatCannotBeSent)
{
    GenPlan plan;
    std::string err;
    // Ids: empty text, non-hex, nine digits, 20000000 (above the 29-bit limit 1FFFFFFF) and a bare
    // "0x".
    for (const char *bad : {"", "x", "123456789", "20000000", "0x"})
        EXPECT_FALSE(ParseGenId(bad, plan, err)) << bad;
    // Lengths: above 8, negative, a doubled mode letter and empty text.
    for (const char *bad : {"9", "-1", "ii", ""})
        EXPECT_FALSE(ParseGenLen(bad, plan, err)) << bad;
    // Data: empty text, an odd number of digits, non-hex and nine bytes.
    for (const char *bad : {"", "1", "xyz", "001122334455667788"})
        EXPECT_FALSE(ParseGenData(bad, plan, err)) << bad;
}

// ---- Log file names ---------------------------------------------------------

TEST(ZepcanDumpOutput, CandumpLogFileName)
{
    // UTC again, so the name built from the seconds value is the same on every host.
    setenv("TZ", "UTC", 1);
    EXPECT_EQ(CandumpLogFileName(1702651234), "candump-2023-12-15_144034.log");
}

// ---- Reading input lines -------------------------------------------------------

struct ReadLine {
    // One result from LineReader::Next; for TooLong only the first 8 characters are kept.
    LineReader::Result result;
    std::string line;
};

// Everything a reader gives for this input, written through a pipe in
// pieces of `piece` bytes.
std::vector<ReadLine> ReadAll(const std::string &input, size_t piece)
{
    // Close-on-exec pipe; the writer thread fills one end while this thread reads the other
    // through LineReader.
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Writes in fixed-size pieces, so line boundaries fall at different points within reads.
    // Closing the write end afterwards is what lets the reader report End.
    std::thread writer([&] {
        for (size_t at = 0; at < input.size(); at += piece) {
            size_t n = std::min(piece, input.size() - at);
            EXPECT_EQ(write(fds[1], input.data() + at, n), static_cast<ssize_t>(n));
        }
        close(fds[1]);
    });
    std::vector<ReadLine> got;
    // os::Input wraps the read end, and LineReader reads lines through it.
    os::Input input;
    input.Use(fds[0]);
    LineReader in(input);
    for (;;) {
        std::string line;
        LineReader::Result r = in.Next(line, 1000);
        // Waiting means nothing arrived within the wait just given; the loop asks again.
        if (r == LineReader::Result::Waiting)
            continue;
        if (r == LineReader::Result::End || r == LineReader::Result::Error)
            break;
        // A dropped line is kept only as its first 8 characters, since the cases compare that
        // prefix alone.
        got.push_back({r, r == LineReader::Result::TooLong ? line.substr(0, 8) : line});
    }
    // The writer is joined before the read end is closed, so it never writes into a closed pipe.
    writer.join();
    close(fds[0]);
    return got;
}

// An over-long line is dropped whole: no tail of it ever becomes a line of
// its own (a frame hidden at the end of garbage is not sent), however the
// input arrives.
TEST(ZepcanLineReader, AnOverlongLineIsDroppedWhole)
{
    // garbage fills a whole kMaxLine with 'x', so any text appended before the newline makes the
    // line too long. exact, followed directly by a newline, is the longest line still accepted.
    const std::string garbage(LineReader::kMaxLine, 'x');
    const std::string exact(LineReader::kMaxLine, 'y');
    using R = LineReader::Result;
    struct Case {
        std::string input;
        std::vector<ReadLine> want;
    };
    // Three kMaxLine blocks before the newline still give a single TooLong, and the frame at the
    // end is never read. A last line without a newline is still returned, as "b" shows, and an
    // empty line between two newlines is a Line of its own.
    const Case cases[] = {
        {garbage + "7FF#DEADBEEF\n123#11\n", {{R::TooLong, "xxxxxxxx"}, {R::Line, "123#11"}}},
        {garbage + garbage + garbage + "7FF#DEADBEEF\n123#11", {{R::TooLong, "xxxxxxxx"}, {R::Line, "123#11"}}},
        {garbage + "7FF#DEADBEEF", {{R::TooLong, "xxxxxxxx"}}},
        {exact + "\n123#11\n", {{R::Line, exact}, {R::Line, "123#11"}}},
        {"a\n\nb", {{R::Line, "a"}, {R::Line, ""}, {R::Line, "b"}}},
    };
    // Each input is fed in three piece sizes; the results must not depend on how the bytes arrive.
    for (const Case &c : cases)
        for (size_t piece : {size_t{1000}, size_t{4096}, size_t{65536}}) {
            std::vector<ReadLine> got = ReadAll(c.input, piece);
            ASSERT_EQ(got.size(), c.want.size()) << c.input.size() << " bytes in pieces of " << piece;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].result, c.want[i].result) << i << ", pieces of " << piece;
                EXPECT_EQ(got[i].line, c.want[i].line) << i << ", pieces of " << piece;
            }
        }
}

// ---- What is said about bad input ------------------------------------------------

TEST(ZepcanInputWarnings, BadInputIsShownEscapedAndShort)
{
    struct Case {
        std::string input;
        size_t max;
        const char *shown;
    };
    // Bytes outside printable ASCII become lower-case \xNN, and a backslash is doubled. max counts
    // input bytes, not output characters: four NULs give four escapes and then "...".
    const Case cases[] = {
        {"123#11", 64, "123#11"},
        {std::string("a\x1b[31mb\0c", 9), 64, "a\\x1b[31mb\\x00c"},
        {"tab\there\r\n", 64, "tab\\x09here\\x0d\\x0a"},
        {"back\\slash", 64, "back\\\\slash"},
        {"\x7f\xc3\xa4", 64, "\\x7f\\xc3\\xa4"},
        {"abcdefgh", 5, "abcde..."},
        {std::string(100000, '\0'), 4, "\\x00\\x00\\x00\\x00..."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ShownInput(c.input, c.max), c.shown);
}

TEST(ZepcanInputWarnings, ManyBadLinesGiveABoundedNumberOfWarnings)
{
    std::vector<std::string> said;
    // At most 3 lines are reported one by one; the rest are only counted.
    InputWarnings w([&](const std::string &t) { said.push_back(t); }, 3);
    for (unsigned long line = 1; line <= 1000; ++line)
        w.Line(line, "bad");
    // Finish reports the remaining count once; the second call adds nothing.
    w.Finish();
    w.Finish();
    EXPECT_EQ(said, (std::vector<std::string>{"line 1: bad", "line 2: bad", "line 3: bad",
                                              "997 more warnings about input lines not shown"}));
    said.clear();
    // Below the limit, Finish adds no summary line.
    InputWarnings few([&](const std::string &t) { said.push_back(t); }, 3);
    few.Line(7, "bad");
    few.Finish();
    EXPECT_EQ(said, std::vector<std::string>{"line 7: bad"});
}

// Only a count of exactly 1 takes the singular; zero takes the plural.
TEST(ZepcanInputWarnings, CountsInWords)
{
    EXPECT_EQ(Counted(0, "frame", "frames"), "0 frames");
    EXPECT_EQ(Counted(1, "frame", "frames"), "1 frame");
    EXPECT_EQ(Counted(2, "malformed line", "malformed lines"), "2 malformed lines");
}

// ---- Replay timing ------------------------------------------------------------------

// When each frame of a log is due, from the start of the pass. Stamps in
// seconds for reading; the options as replay takes them. --skip is in
// seconds and the stamps in microseconds: a rule that mixed them up (or
// milliseconds) would drop the 0.5 s gaps or keep the 1000 s one.
TEST(ZepcanReplayTiming, FramesAreDueAsCanplayerSendsThem)
{
    struct Case {
        const char *what;
        ReplayTimingOptions o;
        std::vector<double> stamps;
        std::vector<double> due;
    };
    // Each options object differs from the defaults in one field only: no timing, a fixed gap in
    // milliseconds, or a skip threshold in seconds.
    ReplayTimingOptions plain, none, gap, skip1, skipTiny;
    none.noTiming = true;
    gap.gapGiven = true;
    gap.gapMs = 250;
    skip1.skipGiven = true;
    skip1.skipSeconds = 1;
    skipTiny.skipGiven = true;
    skipTiny.skipSeconds = 0.4;
    // Judging by the cases: a recorded stamp that steps back is due no later than the frame before
    // it, and later frames go on from there (5.0 after 11.0 stays at 1, then 11.5 is due at 1.5).
    // -t makes every frame due at once, and -g 250 spaces frames 0.25 s apart whatever their
    // stamps. With --skip, a gap longer than the threshold adds nothing, while a gap of exactly
    // the threshold is kept: 0.8 - 0.3 = 0.5 is dropped under 0.4, and 1.1 - 0.8 = 0.3 is kept,
    // giving 0.6.
    const Case cases[] = {
        {"recorded gaps", plain, {1600000000.0, 1600000000.25, 1600000000.5}, {0, 0.25, 0.5}},
        {"a clock that steps back", plain, {100.0, 99.0, 50.0, 100.5}, {0, 0, 0, 0.5}},
        {"back, then on", plain, {10.0, 11.0, 5.0, 11.5, 12.0}, {0, 1, 1, 1.5, 2}},
        {"-t", none, {1.0, 2.0, 3.0}, {0, 0, 0}},
        {"-g 250", gap, {1.0, 9.0, 9.0, 2.0}, {0, 0.25, 0.5, 0.75}},
        {"--skip 1", skip1, {0.0, 0.5, 1000.5, 1001.0, 1001.9}, {0, 0.5, 0.5, 1.0, 1.9}},
        {"--skip 1, gap of exactly 1 s kept", skip1, {0.0, 1.0}, {0, 1.0}},
        {"--skip 0.4", skipTiny, {0.0, 0.3, 0.8, 1.1}, {0, 0.3, 0.3, 0.6}},
    };
    for (const Case &c : cases) {
        // The same clock runs both passes; Restart must clear everything a pass left, so the
        // second pass gives the same times.
        ReplayClock clock(c.o);
        for (int pass = 0; pass < 2; ++pass) {
            clock.Restart();
            for (size_t i = 0; i < c.stamps.size(); ++i) {
                // Seconds are rounded to whole microseconds, the unit DueUs takes and returns, so
                // stamps such as 0.3 compare exactly.
                uint64_t us = static_cast<uint64_t>(c.stamps[i] * 1e6 + 0.5);
                EXPECT_EQ(clock.DueUs(us), static_cast<uint64_t>(c.due[i] * 1e6 + 0.5))
                    << c.what << ", frame " << i << ", pass " << pass;
            }
        }
    }
}

}  // namespace
