/*
 * Tests the option parser and variable lists: the tokenizer, the number reader, option texts
 * applied to variable lists, the typed setters, range parsing, change hooks and malformed input.
 * The fixture builds a driver list, a device list and a list with one variable of each storage
 * kind. The table tests rebuild those lists before every case, so each case starts from the
 * defaults. ValueText turns any variable into text so that the cases can compare plain strings.
 * One test installs a global refusal report, and it removes that report again at its end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/options.h"
#include "config/vardefs.h"
#include "config/varlist.h"
#include "core/event.h"
#include "zepslcan.h"

namespace {

// Access mask for the direct setters and getters. Option texts in the fixture go through
// VAR_MASK_APP instead.
constexpr uint32_t kDrv = VAR_MASK_DRIVER;

// Each expected token comes with the index the tokenizer reported for it. That index is the
// 1-based position in seps of the separator that ended the token, or 0 when the end of the text
// did. For "a=b;c" with "=;" this gives a/1, b/2, c/0.
struct TokenCase {
    const char *text;
    const char *seps;
    std::vector<std::pair<std::string, int32_t>> tokens;  // until index -1
};

// Worked cases: surrounding spaces are trimmed, as in "  a  = b ;". An empty token between two
// separators is still returned, as in "a;;b". A text with only spaces left yields no token at all.
// Inside quotes, leading spaces survive (" a") but trailing ones do not.
TEST(OptTokenize, Table) {
    const TokenCase cases[] = {
        {"a=b;c", "=;", {{"a", 1}, {"b", 2}, {"c", 0}}},
        {"  a  = b ;", "=;", {{"a", 1}, {"b", 2}}},
        {"a;;b", "=;", {{"a", 2}, {"", 2}, {"b", 0}}},
        {"a\t\r\n;", "=;", {{"a", 2}}},
        {"\t a", "=;", {{"\t a", 0}}},  // only spaces are skipped in front
        // Quotes: separators inside count for nothing, the quotes are dropped.
        {"\"a;b=c\";d", "=;", {{"a;b=c", 2}, {"d", 0}}},
        {"x\"a;b\"y;z", "=;", {{"a;b", 2}, {"z", 0}}},
        {"\"abc\"def", "=;", {{"abc", 0}, {"def", 0}}},
        {"\" a \"", "=;", {{" a", 0}}},
        {"\"ab;c", "=;", {{"ab", 2}, {"c", 0}}},
        {"\"", "=;", {{"", 0}}},
        {"\"\"", "=;", {{"", 0}}},
        {"a;\"b", "=;", {{"a", 2}, {"b", 0}}},
        {"ab\"", "=;", {{"", 0}}},  // a quote before the end opens an empty token
        {"1-5,10", "-,", {{"1", 1}, {"5", 2}, {"10", 0}}},
        {"\"-5\"-\"10\"", "-,", {{"-5", 1}, {"10", 0}}},
        {"", "=;", {}},
        {"   ", "=;", {}},
        {"a", "", {}},
    };
    // The returned tokens are read as NUL-terminated strings inside the buffer. Each case
    // therefore works on its own writable copy, and the cursor moves through that copy.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string buffer = c.text;
        char *cursor = buffer.data();
        std::vector<std::pair<std::string, int32_t>> got;
        // The cap of 20 calls stops a tokenizer that never reports -1 from looping forever. Such a
        // tokenizer shows up as a mismatch in got instead.
        for (int guard = 0; guard < 20; ++guard) {
            // The index is preset to a value no call should return, so a call that leaves it unset
            // is caught.
            int32_t index = 99;
            char *before = cursor;
            char *token = OptTokenize(&cursor, c.seps, &index);
            // The end of the input is signalled by -1 together with a null token, and the cursor
            // does not move.
            if (index == -1) {
                EXPECT_EQ(token, nullptr);
                EXPECT_EQ(cursor, before);
                break;
            }
            ASSERT_NE(token, nullptr);
            got.emplace_back(token, index);
        }
        EXPECT_EQ(got, c.tokens);
    }
    // A null cursor or a null separator set both give a null token and -1. The table's last case
    // shows that an empty separator set does the same.
    int32_t index = 0;
    EXPECT_EQ(OptTokenize(nullptr, "=;", &index), nullptr);
    EXPECT_EQ(index, -1);
    char text[] = "a";
    char *cursor = text;
    EXPECT_EQ(OptTokenize(&cursor, nullptr, &index), nullptr);
    EXPECT_EQ(index, -1);
}

struct NumberCase {
    const char *text;
    bool isSigned;
    uint32_t expected;
};

// The reader skips leading whitespace and a '+'. It reads "0x" as hex and a leading 0 as octal,
// and it stops at the first digit that is invalid for the base: "09" reads 0 and "100kB" reads
// 100. Unsigned overflow saturates at 0xFFFFFFFF, and a '-' then negates that, so "-99999999999"
// gives 1. Signed reads clamp to the 32-bit range.
TEST(OptReadNumber, Table) {
    const NumberCase cases[] = {
        {"4096", false, 4096},
        {"0x10", false, 16},
        {"0X1f", false, 31},
        {"010", false, 8},
        {"09", false, 0},
        {"0", false, 0},
        {"100kB", false, 100},
        {"abc", false, 0},
        {"", false, 0},
        {"0x", false, 0},
        {" \t\n+12", false, 12},
        {"- 5", false, 0},
        {"-1", false, 0xFFFFFFFF},
        {"-0x10", true, static_cast<uint32_t>(-16)},
        {"4294967295", false, 0xFFFFFFFF},
        {"4294967296", false, 0xFFFFFFFF},
        {"99999999999", false, 0xFFFFFFFF},
        {"-99999999999", false, 1},
        {"99999999999", true, 0x7FFFFFFF},
        {"-99999999999", true, 0x80000000},
        {"2147483648", true, 0x7FFFFFFF},
        {"-2147483648", true, 0x80000000},
        {"-2147483649", true, 0x80000000},
        {"0xFFFFFFFFFFFFFFFFFFFFFFFF", false, 0xFFFFFFFF},
        {"0000000000000000000000000000000000000017", false, 15},
    };
    // SIZE_MAX as the length means the reader is bounded only by the text's terminating NUL.
    for (const auto &c : cases)
        EXPECT_EQ(OptReadNumber(c.text, SIZE_MAX, c.isSigned), c.expected)
            << c.text << (c.isSigned ? " signed" : " unsigned");
    // The length bounds how many characters are read, so "1234" with length 2 yields 12. A null
    // text yields 0.
    EXPECT_EQ(OptReadNumber("1234", 2, false), 12u);
    EXPECT_EQ(OptReadNumber(nullptr, 4, false), 0u);
}

// Selects one of the fixture's three lists in the table cases.
enum Which { kDriver, kDevice, kKinds };

// The driver list and a device list, as CanInitDriver fills them, plus a
// list with one variable of every storage kind.
class OptionsTest : public ::testing::Test {
protected:
    // The driver and device lists are tied to the event holder, while the kinds list has none.
    // VarListAddDefs returns the number of variables it added, and the driver definitions must
    // give exactly 16. The capacities mean 4 elements for L and BL, 2 pairs for the range lists
    // and 8 bytes for the block.
    void SetUp() override {
        holder = EventCreate();
        driver = ObjListCreate("", holder);
        device = ObjListCreate("", holder);
        kinds = ObjListCreate("", nullptr);
        ASSERT_EQ(VarListAddDefs(driver, DriverVarDefs), 16);
        ASSERT_GT(VarListAddDefs(device, DeviceVarDefs), 0);
        ObjListGuard hold(kinds);
        ASSERT_NE(VarCreate("L", VarType::UWordList, 4, kinds), nullptr);
        ASSERT_NE(VarCreate("BL", VarType::ByteList, 4, kinds), nullptr);
        ASSERT_NE(VarCreate("R", VarType::ULongRanges, 2, kinds), nullptr);
        ASSERT_NE(VarCreate("SR", VarType::LongRanges, 2, kinds), nullptr);
        ASSERT_NE(VarCreate("WR", VarType::WordRanges, 2, kinds), nullptr);
        ASSERT_NE(VarCreate("B", VarType::Block, 8, kinds), nullptr);
        ASSERT_NE(VarCreate("P", VarType::Pointer, 0, kinds), nullptr);
        ASSERT_NE(VarCreate("S", VarType::String, 0, kinds), nullptr);
        ASSERT_NE(VarCreate("W", VarType::Word, 0, kinds), nullptr);
    }
    // The lists are destroyed in the reverse order of creation, and all of them before the event
    // they were created with.
    void TearDown() override {
        ObjListDestroy(&kinds);
        ObjListDestroy(&device);
        ObjListDestroy(&driver);
        EventDestroy(&holder);
    }
    // The same text goes to all three lists. Each call must return 0 even though most names are
    // unknown to a given list.
    void Apply(const char *text) {
        EXPECT_EQ(VarApplyOptions(text, VAR_MASK_APP, driver), 0);
        EXPECT_EQ(VarApplyOptions(text, VAR_MASK_APP, device), 0);
        EXPECT_EQ(VarApplyOptions(text, VAR_MASK_APP, kinds), 0);
    }
    ObjList *ListOf(Which which) { return which == kDriver ? driver : which == kDevice ? device : kinds; }
    // Yields whatever VarFromNode makes of a failed lookup. ValueText prints a null entry as
    // "missing".
    VarEntry *Var(ObjList *list, const char *name) { return VarFromNode(ObjFindByName(list, name)); }

    EventObj *holder = nullptr;
    ObjList *driver = nullptr;
    ObjList *device = nullptr;
    ObjList *kinds = nullptr;
};

// A variable's value as text: numbers by their type, texts quoted, lists
// and range lists as their elements.
std::string ValueText(VarEntry *var) {
    if (!var) return "missing";
    // Reads element i, width bytes wide, from the value buffer. memcpy avoids unaligned reads, and
    // the sign comes from the variable's kind.
    auto element = [var](size_t i, size_t width) -> std::string {
        const uint8_t *p = static_cast<const uint8_t *>(var->value.ptr) + i * width;
        bool s = VarIsSignedKind(var->type);
        switch (width) {
        case 1: return s ? std::to_string(*reinterpret_cast<const int8_t *>(p)) : std::to_string(*p);
        case 2: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return s ? std::to_string(static_cast<int16_t>(v)) : std::to_string(v);
        }
        default: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            return s ? std::to_string(static_cast<int32_t>(v)) : std::to_string(v);
        }
        }
    };
    // Scalars live in value.num and are shown cut to their type's width. This is why W=40000 is
    // shown as -25536.
    VarType t = var->type;
    uint32_t n = var->value.num;
    switch (t) {
    case VarType::Byte: return std::to_string(static_cast<int8_t>(n));
    case VarType::UByte: return std::to_string(static_cast<uint8_t>(n));
    case VarType::Word: return std::to_string(static_cast<int16_t>(n));
    case VarType::UWord: return std::to_string(static_cast<uint16_t>(n));
    case VarType::Long: return std::to_string(static_cast<int32_t>(n));
    case VarType::ULong: return std::to_string(n);
    case VarType::String:
        return var->value.ptr ? "\"" + std::string(static_cast<char *>(var->value.ptr)) + "\"" : "null";
    // The whole capacity is printed, with NUL bytes shown as '.'. So "abc" in an 8-byte block
    // reads "abc.....".
    case VarType::Block: {
        std::string out;
        for (int i = 0; i < var->capacity; ++i) {
            char c = static_cast<char *>(var->value.ptr)[i];
            out += c ? c : '.';
        }
        return out;
    }
    case VarType::Pointer: return var->value.ptr ? "set" : "null";
    default: break;
    }
    // Lists print count elements. For range kinds each element is a pair, and each end of the pair
    // takes half of VarElementWidth.
    std::string out = "[";
    size_t width = VarElementWidth(t);
    for (int32_t i = 0; i < var->count; ++i) {
        if (i) out += ",";
        if (VarIsRanges(t))
            out += element(2 * i, width / 2) + "-" + element(2 * i + 1, width / 2);
        else
            out += element(i, width);
    }
    return out + "]";
}

struct ApplyCase {
    const char *text;
    Which list;
    const char *name;
    const char *expected;
};

// These cases show the following. Names match without regard to case. Both the driver and the
// device list take a shared name. FIFO sizes clamp to 1048576. Other values are cut to their
// width: 300 in a byte gives 44 and 70000 in a word gives 4464. An item without '=' clears a text
// but leaves a number as it was.
TEST_F(OptionsTest, ApplyTable) {
    const ApplyCase cases[] = {
        {"CanRxDFifoSize=4096;LogFlags=0x10", kDriver, "CanRxDFifoSize", "4096"},
        {"CanRxDFifoSize=4096;LogFlags=0x10", kDriver, "LogFlags", "16"},
        {"  CanRxDFifoSize = 4096 ;  LogFlags = 0x10 ; ", kDriver, "CanRxDFifoSize", "4096"},
        {"  CanRxDFifoSize = 4096 ;  LogFlags = 0x10 ; ", kDriver, "LogFlags", "16"},
        {"canrxdfifosize=4096", kDriver, "CanRxDFifoSize", "4096"},
        {"CanRxDFifoSize=4096", kDevice, "CanRxDFifoSize", "4096"},  // both lists take it
        // Bases and junk behind the number.
        {"LogFlags=010", kDriver, "LogFlags", "8"},
        {"LogFlags=09", kDriver, "LogFlags", "0"},
        {"LogFlags=0x1F", kDriver, "LogFlags", "31"},
        {"CanRxDFifoSize=100kB", kDriver, "CanRxDFifoSize", "100"},
        {"CanRxDFifoSize=abc", kDevice, "CanRxDFifoSize", "0"},
        {"CanRxDFifoSize=", kDriver, "CanRxDFifoSize", "2048"},  // "=" at the end: dropped
        {"CanRxDFifoSize=;", kDevice, "CanRxDFifoSize", "0"},    // empty value reads 0
        // FIFO sizes take 0 (no FIFO) to CAN_FIFO_SIZE_MAX: a value that
        // reads above is taken as CAN_FIFO_SIZE_MAX.
        {"CanRxDFifoSize=abc", kDriver, "CanRxDFifoSize", "0"},
        {"CanRxDFifoSize=0", kDriver, "CanRxDFifoSize", "0"},
        {"CanRxDFifoSize=-1", kDriver, "CanRxDFifoSize", "1048576"},
        {"CanRxDFifoSize=-1", kDevice, "CanRxDFifoSize", "1048576"},
        {"CanTxDFifoSize=40000000", kDriver, "CanTxDFifoSize", "1048576"},
        {"CanTxDFifoSize=1048576", kDriver, "CanTxDFifoSize", "1048576"},
        {"CanTxDFifoSize=1048577", kDevice, "CanTxDFifoSize", "1048576"},
        {"CanTxDFifoSize=1", kDriver, "CanTxDFifoSize", "1"},
        // Widths, signs and clamping.
        {"CanRxDMode=-1", kDriver, "CanRxDMode", "255"},
        {"CanCallThread=300", kDriver, "CanCallThread", "44"},
        {"CanSpeed1=70000", kDevice, "CanSpeed1", "4464"},
        {"CanSpeed1=-1", kDevice, "CanSpeed1", "65535"},
        {"LogFlags=99999999999", kDriver, "LogFlags", "4294967295"},
        {"ComDrvType=99999999999", kDevice, "ComDrvType", "2147483647"},
        {"ComDrvType=-99999999999", kDevice, "ComDrvType", "-2147483648"},
        {"ComDrvType=-0x10", kDevice, "ComDrvType", "-16"},
        {"W=-40000", kKinds, "W", "25536"},
        {"W=40000", kKinds, "W", "-25536"},
        // Unknown names, repeated and chained items.
        {"Foo=1;LogFlags=2", kDriver, "LogFlags", "2"},
        {"a=LogFlags=5", kDriver, "LogFlags", "5"},
        {"LogFlags=1;LogFlags=2", kDriver, "LogFlags", "2"},
        {"LogFlags=1;;;LogFlags", kDriver, "LogFlags", "1"},  // no "=": number unchanged
        {"   ", kDriver, "LogFlags", "0"},
        {";;;;", kDriver, "Section", "\"Default\""},
        {"=;=5;=", kDriver, "LogFlags", "0"},
        // Texts: backslashes as they are, quotes around ";" and "=".
        {"LogFile=c:\\temp\\can.log", kDriver, "LogFile", "\"c:\\temp\\can.log\""},
        {"LogFile=\"/tmp/a;b=c.log\";LogFlags=3", kDriver, "LogFile", "\"/tmp/a;b=c.log\""},
        {"LogFile=\"/tmp/a;b=c.log\";LogFlags=3", kDriver, "LogFlags", "3"},
        {"LogFile=x;LogFile=;LogFlags=1", kDriver, "LogFile", "\"\""},
        {"LogFile=x;LogFile=", kDriver, "LogFile", "\"x\""},
        {"LogFile=x;LogFile", kDriver, "LogFile", "null"},
        {"Section = \"  two words  \" ", kDriver, "Section", "\"  two words\""},
        {"DeviceName=/dev/ttyACM0", kDevice, "DeviceName", "\"/dev/ttyACM0\""},
        // Lists go through as one value: "," is no item separator.
        {"L=1, 2, 0x10", kKinds, "L", "[1,2,16]"},
        {"L=1,,3", kKinds, "L", "[1,0,3]"},
        {"L=7,8,", kKinds, "L", "[7,8]"},
        {"L=1,2,3,4,5", kKinds, "L", "[1,2,3,4]"},
        {"L=5;L=", kKinds, "L", "[5]"},
        {"L=5;L=;", kKinds, "L", "[5]"},  // an empty text leaves the list
        {"L=5;L", kKinds, "L", "[5]"},
        {"BL=-1,300,0x7f", kKinds, "BL", "[-1,44,127]"},
        {"R=1-5,10-20", kKinds, "R", "[1-5,10-20]"},
        {"R=1-5,7", kKinds, "R", "[1-5]"},
        {"R=1-2-3", kKinds, "R", "[]"},
        {"R=1-2,3-4,5-6", kKinds, "R", "[1-2,3-4]"},
        {"R=1-2;R", kKinds, "R", "[1-2]"},
        {"SR=1-2,-3-4", kKinds, "SR", "[1-2]"},
        {"SR=\"-5\"-10", kKinds, "SR", "[]"},  // the item takes the quotes: "-5" is left
        {"WR=1-70000", kKinds, "WR", "[1-4464]"},
        // Blocks: the text's bytes, zero-filled, never more than the capacity.
        {"B=abc", kKinds, "B", "abc....."},
        {"B=0123456789", kKinds, "B", "01234567"},
        {"B=0123456789;B=ab", kKinds, "B", "ab......"},
        {"B=xyz;B", kKinds, "B", "xyz....."},
        {"P=1234", kKinds, "P", "null"},
    };
    // TearDown and SetUp run before each case, so every case sees fresh defaults such as the 2048
    // FIFO size and the "Default" section. The fixture's own TearDown then cleans up after the
    // last case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        TearDown();
        SetUp();
        Apply(c.text);
        ObjList *list = ListOf(c.list);
        EXPECT_EQ(ValueText(Var(list, c.name)), c.expected) << c.name;
    }
}

struct DirectCase {
    const char *name;
    const char *value;
    int32_t expected;
};

// A list longer than its capacity reports ERR_VAR_TOO_LONG, while a range list over its capacity
// reports 0. The lowercase "l" still finds L. A null value returns 0. An empty or null name is not
// found.
TEST_F(OptionsTest, SetFromTextResults) {
    const DirectCase cases[] = {
        {"L", "1,2,3,4", 0},
        {"L", "1,2,3,4,5", ERR_VAR_TOO_LONG},
        {"R", "1-2,3-4,5-6", 0},  // range faults are not passed on
        {"l", nullptr, 0},
        {"NoSuch", "1", ERR_VAR_NOT_FOUND},
        {"", "1", ERR_VAR_NOT_FOUND},
        {nullptr, "1", ERR_VAR_NOT_FOUND},
    };
    for (const auto &c : cases)
        EXPECT_EQ(VarSetFromText(c.name, c.value, kDrv, kinds), c.expected)
            << (c.name ? c.name : "(null)") << "=" << (c.value ? c.value : "(null)");
    // A null list finds nothing.
    EXPECT_EQ(VarSetFromText("LogFlags", "1", kDrv, nullptr), ERR_VAR_NOT_FOUND);
    // Neither the over-long list nor the null value given to "l" left L with a count other than
    // its capacity of 4.
    EXPECT_EQ(Var(kinds, "L")->count, 4);
    // VarApplyOptions returns 0 both for a null text and for a null list.
    EXPECT_EQ(VarApplyOptions(nullptr, kDrv, driver), 0);
    EXPECT_EQ(VarApplyOptions("LogFlags=1", kDrv, nullptr), 0);
}

// Every number variable that sizes an allocation, on every list that holds
// it, through an option item and the typed setter alike. An option item
// above the limit stores the limit (and is reported); the typed setter
// refuses it and the variable keeps its value.
struct LimitCase {
    const VarDef *defs;
    const char *name;
    uint32_t value;
    bool above;  // above the limit
};

// Each case gets a new list built from the case's definitions, and the value is first set by text.
// A value above the limit is stored as CAN_FIFO_SIZE_MAX and reported once as clamped. The typed
// setter then restores the old value and tries the same number again. It refuses a value above the
// limit with ERR_VAR_ABOVE_MAX and keeps the restored value.
TEST(VarLimits, FifoSizesAboveTheirLimitAreClampedByOptionsAndRefusedBySetters) {
    const uint32_t kMax = CAN_FIFO_SIZE_MAX;
    const LimitCase cases[] = {
        {DriverVarDefs, "CanRxDFifoSize", 0, false},
        {DriverVarDefs, "CanRxDFifoSize", 1, false},
        {DriverVarDefs, "CanRxDFifoSize", kMax, false},
        {DriverVarDefs, "CanRxDFifoSize", kMax + 1, true},
        {DriverVarDefs, "CanRxDFifoSize", 0xFFFFFFFF, true},
        {DriverVarDefs, "CanTxDFifoSize", 0, false},
        {DriverVarDefs, "CanTxDFifoSize", kMax + 1, true},
        {ExDriverVarDefs, "CanRxDFifoSize", 0, false},
        {ExDriverVarDefs, "CanRxDFifoSize", kMax + 1, true},
        {ExDriverVarDefs, "CanTxDFifoSize", 0, false},
        {ExDriverVarDefs, "CanTxDFifoSize", 40000000, true},
        {DeviceVarDefs, "CanRxDFifoSize", 0, false},
        {DeviceVarDefs, "CanRxDFifoSize", kMax, false},
        {DeviceVarDefs, "CanRxDFifoSize", 0xFFFFFFFF, true},
        {DeviceVarDefs, "CanTxDFifoSize", kMax + 1, true},
    };
    // The vector is static so that the capture-less lambda, passed as a plain callback, can reach
    // it.
    static std::vector<std::string> reported;
    VarSetRefusalReport([](const char *name, const char *value, uint32_t lo, uint32_t hi, VarLimitOutcome outcome) {
        reported.push_back(std::string(name) + "=" + value + " " + std::to_string(lo) + ".." + std::to_string(hi) +
                           (outcome == VarLimitOutcome::Clamped ? " clamped" : " refused"));
    });
    EventObj *holder = EventCreate();
    for (const auto &c : cases) {
        ObjList *list = ObjListCreate("", holder);
        ASSERT_GT(VarListAddDefs(list, c.defs), 0);
        // The value taken from the definitions is kept, so that the typed setter can restore it
        // before its own attempt.
        const uint32_t before = VarGetAsULong(c.name, kDrv, list);
        const std::string text = std::to_string(c.value);
        const std::string trace = std::string(c.name) + "=" + text;
        reported.clear();
        EXPECT_EQ(VarSetFromText(c.name, text.c_str(), kDrv, list), 0) << trace;
        EXPECT_EQ(VarGetAsULong(c.name, kDrv, list), c.above ? kMax : c.value) << trace;
        const std::vector<std::string> expectReport =
            c.above ? std::vector<std::string>{trace + " 0.." + std::to_string(kMax) + " clamped"}
                    : std::vector<std::string>{};
        EXPECT_EQ(reported, expectReport) << trace;
        // Restoring the old value first makes the later check independent of the clamped value
        // stored by the text.
        EXPECT_EQ(VarSetAsULong(c.name, before, kDrv, list), 0) << trace;
        EXPECT_EQ(VarSetAsULong(c.name, c.value, kDrv, list), c.above ? ERR_VAR_ABOVE_MAX : 0) << trace;
        EXPECT_EQ(VarGetAsULong(c.name, kDrv, list), c.above ? before : c.value) << trace;
        ObjListDestroy(&list);
    }
    EventDestroy(&holder);
    // Removes the report callback so that later tests do not push into this test's vector.
    VarSetRefusalReport(nullptr);
}

// The expected result is the number of pairs stored, -1 for a malformed text, or ERR_VAR_TOO_LONG.
// The pairs column is what is left stored after the call.
struct RangeCase {
    const char *text;
    int32_t expected;
    const char *pairs;
};

// Pairs parsed before a fault stay stored: "1-5,7" returns -1 and keeps 1-5. An empty token ends
// the list without error, so "-5" gives 0 and "1-5,,9-9" gives 1.
TEST_F(OptionsTest, ParseRanges) {
    const RangeCase cases[] = {
        {"1-5,10-20", 2, "[1-5,10-20]"},
        {"1-5,", 1, "[1-5]"},
        {"1-5,7", -1, "[1-5]"},
        {"1-2-3", -1, "[]"},
        {"1-2,3-4,5-6", ERR_VAR_TOO_LONG, "[1-2,3-4]"},
        {"-5", 0, "[]"},
        {"", 0, "[]"},
        {"1-", -1, "[]"},
        {"1-5, ", -1, "[1-5]"},  // only spaces left: malformed
        {"1-5,,9-9", 1, "[1-5]"}, // an empty token ends the list
        {" 3 - 4 ", 1, "[3-4]"},
        {"\" 3\"-4", 1, "[3-4]"},
        {"7", -1, "[]"},
    };
    VarEntry *var = Var(kinds, "R");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        VarSetFromText("R", "9-9,9-9", kDrv, kinds);  // storage is cleared each time
        // VarParseRanges is called while a guard holds the list, as the VarCreate calls in SetUp
        // are.
        ObjListGuard hold(kinds);
        EXPECT_EQ(VarParseRanges(var, c.text), c.expected);
        EXPECT_EQ(ValueText(var), c.pairs);
    }
    ObjListGuard hold(kinds);
    VarEntry *sr = Var(kinds, "SR");
    // Quoting each end lets a negative start be written without its '-' being taken as the
    // separator. "-5" to "10" is stored as one pair.
    EXPECT_EQ(VarParseRanges(sr, "\"-5\"-\"10\",0-0x7fffffff"), 2);
    EXPECT_EQ(ValueText(sr), "[-5-10,0-2147483647]");
    // The word range shows -1 as is but cuts 70000 to 4464, its value modulo 65536.
    EXPECT_EQ(VarParseRanges(Var(kinds, "WR"), "\"-1\"-70000"), 1);
    EXPECT_EQ(ValueText(Var(kinds, "WR")), "[-1-4464]");
    // A variable that is not a range list gives -1, and so does a null variable.
    EXPECT_EQ(VarParseRanges(Var(kinds, "L"), "1-2"), -1);
    EXPECT_EQ(VarParseRanges(nullptr, "1-2"), -1);
}

// The counter is global because the hook is a plain function with no captures.
int g_hookRuns = 0;
void CountHook(ObjNode *, void *) { ++g_hookRuns; }

struct OptionHookCase {
    const char *text;
    Which list;
    const char *name;
    int expectedRuns;
};

// Hooks run only when the stored value changes. Setting TimeStampMode to 0 runs none, and setting
// 2 twice runs one. 0x100000000 saturates to 0xFFFFFFFF, which differs from the current value, so
// it runs one. "LogFile" without '=' removes the text and runs one, but "LogFile=" runs none.
// Lists and range lists never run hooks.
TEST_F(OptionsTest, ChangeHooksOnlyOnChange) {
    const OptionHookCase cases[] = {
        {"TimeStampMode=2", kDevice, "TimeStampMode", 1},
        {"TimeStampMode=0", kDevice, "TimeStampMode", 0},
        {"TimeStampMode=2;TimeStampMode=2", kDevice, "TimeStampMode", 1},
        {"TimeStampMode=0x100000000", kDevice, "TimeStampMode", 1},
        {"TimeStampMode", kDevice, "TimeStampMode", 0},
        {"LogFile=a", kDriver, "LogFile", 1},
        {"LogFile=", kDriver, "LogFile", 0},
        {"LogFile", kDriver, "LogFile", 1},  // the text goes away
        {"S", kKinds, "S", 0},                // no text before either
        {"B=abc;B=abc", kKinds, "B", 1},
        {"B=", kKinds, "B", 0},
        {"L=1,2", kKinds, "L", 0},  // lists run no hooks
        {"R=1-2", kKinds, "R", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        TearDown();
        SetUp();
        ObjList *list = ListOf(c.list);
        g_hookRuns = 0;
        // The hook is added after SetUp, so only changes made by this case's text are counted.
        ObjAddChangeHook(&Var(list, c.name)->Node, CountHook, nullptr);
        EXPECT_EQ(VarApplyOptions(c.text, VAR_MASK_APP, list), 0);
        EXPECT_EQ(g_hookRuns, c.expectedRuns);
    }
}

// Texts that end anywhere, in quotes or not, never lead outside their buffers
// (the sanitizer build watches); the caller's text stays as it was.
TEST_F(OptionsTest, MalformedAndLongTexts) {
    std::string longName(100000, 'x');
    std::string longValue = "LogFile=" + std::string(100000, 'y') + ";LogFlags=7";
    std::string manyItems;
    // Each item leaves B's quote unclosed, so the next item starts inside quotes. Together the
    // items make 2000 repeats of an overlong list item.
    for (int i = 0; i < 2000; ++i) manyItems += "L=" + std::to_string(i) + ",1,2,3,4,5;B=\"";
    const std::string texts[] = {
        "\"", "\"\"\"", "=", "==;;==", "LogFile=\"", "LogFile=\"abc", "R=\"1-", "R=1-\"",
        "L=\",\",\"", "B=\"", longName, longValue, manyItems, std::string(5000, '"'),
        std::string(5000, '='), std::string(5000, '-'),
    };
    for (const auto &text : texts) {
        // The text is passed as a copy, so the check afterwards can show that the caller's text is
        // unchanged.
        std::string copy = text;
        Apply(copy.c_str());
        EXPECT_EQ(copy, text);
    }
    // LogFlags=7 sits after a 100000-byte LogFile value, and it is still applied. The texts that
    // follow it leave both variables alone.
    EXPECT_EQ(VarGetAsULong("LogFlags", kDrv, driver), 7u);
    EXPECT_EQ(std::strlen(VarGetAsString("LogFile", kDrv, driver)), 100000u);
}

}  // namespace
