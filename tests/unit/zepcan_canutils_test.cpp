// zepcan's can-utils habits without an adapter: candump's interface and
// filter arguments, its time column, the log lines replay and send read,
// cangen's generation modes, and the files dump logs into.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "unit/can_frame.h"
#include "zepcan/candump_filter.h"
#include "zepcan/dump_output.h"
#include "zepcan/frame_text.h"
#include "zepcan/gen_plan.h"
#include "zepcan/log_line.h"
#include "zepcan/time_display.h"

namespace {

CanMsg Msg(uint32_t id, bool extended, bool remote = false, std::vector<uint8_t> data = {})
{
    CanMsg m{};
    m.Id = id;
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
    uint32_t errorMask;
};

TEST(ZepcanCandumpSpec, NamesTargetsAndFilterItems)
{
    const SpecCase cases[] = {
        {"/dev/ttyACM0", "", "/dev/ttyACM0", 0, false, kAllErrorClasses},
        {"can0=/dev/ttyACM0", "can0", "/dev/ttyACM0", 0, false, kAllErrorClasses},
        {"/dev/ttyACM0,123:7FF,400:700", "", "/dev/ttyACM0", 2, false, kAllErrorClasses},
        {"bus=/dev/pts/5,123~7FF,#40,j", "bus", "/dev/pts/5", 1, true, 0x40},
        {"./a=b", "", "./a=b", 0, false, kAllErrorClasses},  // a path with '=' stays a path
        {"A1B2C3,#0", "", "A1B2C3", 0, false, 0},
    };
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
    const std::vector<std::vector<const char *>> sets = {
        {"123:7FF"}, {"123:C00007FF"}, {"12345678:DFFFFFFF"}, {"400:700", "00000123:1FFFFFFF"}, {"0:0"},
    };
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
            uint32_t id = (i < 4096 ? static_cast<uint32_t>(i) : rng()) & (extended ? 0x1FFFFFFFu : 0x7FFu);
            CanMsg m = Msg(id, extended, rng() & 1);
            if (set.Passes(m)) {
                bool anyPre = false;
                for (const IdFilter &f : pre)
                    anyPre = anyPre || IdFilterMatches(f, m);
                ASSERT_TRUE(anyPre) << items[0] << " id " << std::hex << id;
            }
        }
    }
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

// --filter keeps its old meaning: the digits fix the frame kind.
TEST(ZepcanCandumpSpec, OldFiltersKeepTheirKind)
{
    IdFilter old;
    std::string err;
    ASSERT_TRUE(ParseIdFilter("123:7FF", old, err));
    FilterSet set;
    set.filters.push_back(FromIdFilter(old));
    EXPECT_TRUE(set.Passes(Msg(0x123, false)));
    EXPECT_TRUE(set.Passes(Msg(0x123, false, true)));
    EXPECT_FALSE(set.Passes(Msg(0x123, true)));
}

// ---- Time column ------------------------------------------------------------

TEST(ZepcanTimeColumn, CandumpModes)
{
    setenv("TZ", "UTC", 1);
    struct Case {
        const char *mode;
        std::vector<std::string> want;
    };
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
        TimeColumn column(mode);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(column.Next(stamps[i][0], stamps[i][1]), c.want[i]) << c.mode << " " << i;
    }
    TimeColumn none(TimeDisplay::None);
    EXPECT_EQ(none.Next(1, 2), "");
    TimeDisplay mode;
    for (const char *bad : {"", "x", "adapter", "aa", "D"})
        EXPECT_FALSE(ParseTimeDisplay(bad, mode)) << bad;
    // A stamp that steps back (another adapter's) shows no wrapped delta.
    TimeColumn delta(TimeDisplay::Delta);
    delta.Next(10, 500);
    EXPECT_EQ(delta.Next(10, 400), "(000.000000) ");
}

// ---- Log lines ----------------------------------------------------------------

struct LogCase {
    const char *line;
    LogLineKind kind;
    uint64_t us;
    const char *iface;
    const char *frame;  // FrameText of the frame, for Frame
};

TEST(ZepcanLogLine, CandumpAndPythonCanLines)
{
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
        ASSERT_EQ(static_cast<int>(kind), static_cast<int>(c.kind)) << c.line << ": " << err;
        if (kind == LogLineKind::Bad) {
            EXPECT_FALSE(err.empty()) << c.line;
        }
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
    std::vector<const char *> frames;  // FrameText of frames 0, 1, 2, ...
};

GenPlan PlanOf(const std::vector<std::pair<char, const char *>> &options, std::string &err)
{
    GenPlan plan;
    for (const auto &[opt, value] : options) {
        bool ok = opt == 'I'   ? ParseGenId(value, plan, err)
                  : opt == 'L' ? ParseGenLen(value, plan, err)
                  : opt == 'D' ? ParseGenData(value, plan, err)
                               : false;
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
        EXPECT_EQ(aboveStd, c.maxId > 0x7FF);
    }
    std::string err;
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
    for (const char *bad : {"", "x", "123456789", "20000000", "0x"})
        EXPECT_FALSE(ParseGenId(bad, plan, err)) << bad;
    for (const char *bad : {"9", "-1", "ii", ""})
        EXPECT_FALSE(ParseGenLen(bad, plan, err)) << bad;
    for (const char *bad : {"", "1", "xyz", "001122334455667788"})
        EXPECT_FALSE(ParseGenData(bad, plan, err)) << bad;
}

// ---- Log file names ---------------------------------------------------------

TEST(ZepcanDumpOutput, CandumpLogFileName)
{
    setenv("TZ", "UTC", 1);
    EXPECT_EQ(CandumpLogFileName(1702651234), "candump-2023-12-15_144034.log");
}

}  // namespace
