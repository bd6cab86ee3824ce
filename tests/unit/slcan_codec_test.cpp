// Frame lines both ways, line assembly from the adapter's byte stream,
// status lines and adapter time stamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "slcan/codec.h"
#include "slcan/receive.h"
#include "unit/can_frame.h"

namespace {

std::string Encode(const CanMsg &m)
{
    // The eight spare bytes keep line[n] inside the buffer even when the encoder returns
    // SLCAN_FRAME_LINE_MAX. They also leave room for a short overrun to land on the '#' fill
    // instead of past the array.
    char line[SLCAN_FRAME_LINE_MAX + 8];
    std::memset(line, '#', sizeof line);
    uint32_t n = SlcanEncodeFrame(&m, line);
    EXPECT_LE(n, SLCAN_FRAME_LINE_MAX);
    EXPECT_EQ(line[n], '#') << "wrote beyond the length it returned";
    return std::string(line, n);
}

// HexDigitValue maps hex digits of either case to 0..15 and anything else to 16. The rejected
// characters sit right next to the digit ranges: '/' before '0', ':' after '9', '@' before 'A',
// '`' before 'a', and 'g'/'G' after 'f'/'F', plus CR, space and BEL.
TEST(SlcanHex, DigitValues)
{
    EXPECT_EQ(HexDigitValue('0'), 0u);
    EXPECT_EQ(HexDigitValue('9'), 9u);
    EXPECT_EQ(HexDigitValue('A'), 10u);
    EXPECT_EQ(HexDigitValue('f'), 15u);
    for (char c : std::string("gG/:@`\r \x07"))
        EXPECT_EQ(HexDigitValue(c), 16u) << int(c);
}

// HexByteParse consumes two digits. On success it stores the byte, moves the cursor by 2 and
// returns 0. For "7x" it returns -1 and leaves both the byte and the cursor as they were. b starts
// at 0x55 so the first write is visible.
TEST(SlcanHex, ByteParseAdvancesOnlyOnSuccess)
{
    const char *text = "aB7x";
    const char *cursor = text;
    uint8_t b = 0x55;
    ASSERT_EQ(HexByteParse(&cursor, &b), 0);
    EXPECT_EQ(b, 0xAB);
    EXPECT_EQ(cursor, text + 2);
    EXPECT_EQ(HexByteParse(&cursor, &b), -1);
    EXPECT_EQ(b, 0xAB);
    EXPECT_EQ(cursor, text + 2);
}

// One encoder case: a label for failure output, the frame, and the exact expected line with its
// CR.
struct EncodeCase {
    const char *name;
    CanMsg msg;
    const char *line;
};

TEST(SlcanEncode, LinesAreByteExact)
{
    // Layout traced from the first case: 't', three identifier digits "123", length digit "2", two
    // digits per byte "11AB", then CR. Extended frames use 'T' with eight identifier digits.
    // Remote frames ('r'/'R') carry no data digits.
    const EncodeCase cases[] = {
        {"std data", Frame(0x123, 2, {0x11, 0xAB}), "t123211AB\r"},
        {"std empty", Frame(0x123, 0), "t1230\r"},
        {"byte 0x0A as two digits", Frame(0x001, 1, {0x0A}), "t00110A\r"},
        {"ext remote", Frame(0xABCDE, CAN_FLAG_EFF | CAN_FLAG_RTR | 4), "R000ABCDE4\r"},
        {"std remote ignores data", Frame(0x7FF, CAN_FLAG_RTR | 3, {1, 2, 3}), "r7FF3\r"},
        {"ext data full",
         Frame(0x18FF0001, CAN_FLAG_EFF | 8, {0, 1, 2, 3, 4, 5, 6, 0xFF}),
         "T18FF0001800010203040506FF\r"},
        {"Len above 8 is cut to 8",
         Frame(0x100, 15, {1, 2, 3, 4, 5, 6, 7, 8}), "t10080102030405060708\r"},
        {"std id cut to 11 bits", Frame(0x1923, 0), "t1230\r"},
        {"ext id cut to 29 bits", Frame(0xFFFFFFFF, CAN_FLAG_EFF), "T1FFFFFFF0\r"},
        {"source and time ignored",
         [] {
             // 0x2300 sets flag bits other than the length. The expected "t042199\r" shows that
             // they, like TimeSec, leave the line unchanged.
             CanMsg m = Frame(0x42, 0x2300 | 1, {0x99});
             m.TimeSec = 7;
             return m;
         }(),
         "t042199\r"},
    };
    // The cases include masking: 0x1923 & 0x7FF gives 0x123, 0xFFFFFFFF & 0x1FFFFFFF gives
    // 1FFFFFFF, and a length of 15 is written as 8.
    for (const auto &c : cases) EXPECT_EQ(Encode(c.msg), c.line) << c.name;
}

TEST(SlcanEncode, LengthFollowsFormat)
{
    for (uint32_t len = 0; len <= 8; ++len) {
        // A standard data line is 1 + 3 + 1 + 2*len + 1 = 6 + 2*len characters. An extended one is
        // 1 + 8 + 1 + 2*len + 1 = 11 + 2*len; at len 8 that is 27. Remote lines drop the data
        // digits, so they stay at 6 or 11 whatever the length.
        EXPECT_EQ(Encode(Frame(1, len)).size(), 6 + 2 * len);
        EXPECT_EQ(Encode(Frame(1, CAN_FLAG_EFF | len)).size(), 11 + 2 * len);
        EXPECT_EQ(Encode(Frame(1, CAN_FLAG_RTR | len)).size(), 6u);
        EXPECT_EQ(Encode(Frame(1, CAN_FLAG_EFF | CAN_FLAG_RTR | len)).size(), 11u);
    }
}

// result is 0 for a frame and -1 for a rejected line. raw is the expected four-digit stamp, or -1
// where the line has none.
struct DecodeCase {
    const char *line;  // whole line without CR
    int32_t result;
    uint32_t id;
    uint32_t flags;
    std::vector<uint8_t> data;
    int32_t raw;
};

TEST(SlcanDecode, Table)
{
    const uint32_t E = CAN_FLAG_EFF, R = CAN_FLAG_RTR;
    // Rules the table pins down: standard identifiers up to 0x7FF, extended up to 0x1FFFFFFF,
    // length digit 0..8. A stamp is taken only when at least four hex digits follow the data, and
    // only the first four count. One to three trailing digits give no stamp, and a non-hex digit
    // among four rejects the line.
    const DecodeCase cases[] = {
        {"t1230", 0, 0x123, 0, {}, -1},
        {"t123211AB", 0, 0x123, 2, {0x11, 0xAB}, -1},
        {"t12310a", 0, 0x123, 1, {0x0A}, -1},
        {"T0012345620102EA5F", 0, 0x123456, E | 2, {1, 2}, 0xEA5F},
        {"t1231AAbeef", 0, 0x123, 1, {0xAA}, 0xBEEF},
        {"t1231AAbeefXYZ", 0, 0x123, 1, {0xAA}, 0xBEEF},  // tail after the stamp ignored
        {"t1231AAbee", 0, 0x123, 1, {0xAA}, -1},          // 3 stamp digits: no stamp
        {"t1231AAbeeg", -1, 0, 0, {}, -1},                // stamp digit not hex
        {"r1232", 0, 0x123, R | 2, {}, -1},
        {"R000ABCDE4", 0, 0xABCDE, E | R | 4, {}, -1},
        {"R000ABCDE412C4", 0, 0xABCDE, E | R | 4, {}, 0x12C4},
        {"r7FF8", 0, 0x7FF, R | 8, {}, -1},
        // Serial noise is no frame: every identifier digit must be hex, and
        // the identifier must fit 11 or 29 bits.
        {"t12G0", -1, 0, 0, {}, -1},
        {"tZZZ0", -1, 0, 0, {}, -1},
        {"t12G211BB", -1, 0, 0, {}, -1},
        {"t-1211DD", -1, 0, 0, {}, -1},
        {"T+00001232EEFF", -1, 0, 0, {}, -1},
        {"tFFF211AA", -1, 0, 0, {}, -1},
        {"t8000", -1, 0, 0, {}, -1},
        {"t123", -1, 0, 0, {}, -1},     // no length digit
        {"t12", -1, 0, 0, {}, -1},
        {"t", -1, 0, 0, {}, -1},
        {"t1239", -1, 0, 0, {}, -1},                // 9 is no length
        {"t123A", -1, 0, 0, {}, -1},
        {"t1232112", -1, 0, 0, {}, -1},             // one data digit missing
        {"t12321G22", -1, 0, 0, {}, -1},            // data digit not hex
        {"T1234567", -1, 0, 0, {}, -1},
        {"T123456780", 0, 0x12345678, E, {}, -1},
        {"T1FFFFFFF0", 0, 0x1FFFFFFF, E, {}, -1},
        {"TFFFFFFFF0", -1, 0, 0, {}, -1},
        {"T200000000", -1, 0, 0, {}, -1},
        {"t7FF80102030405060708", 0, 0x7FF, 8, {1, 2, 3, 4, 5, 6, 7, 8}, -1},
        {"t88880102030405060708", -1, 0, 0, {}, -1},
        {"t12380102030405060708FFFF", 0, 0x123, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 0xFFFF},
        // A length digit of 9 with the digits of nine bytes behind it: a
        // decoder that took it would write past the eight data bytes.
        {"t1239010203040506070809", -1, 0, 0, {}, -1},
        {"t1239010203040506070809ABCD", -1, 0, 0, {}, -1},
        {"T123456789010203040506070809", -1, 0, 0, {}, -1},
        {"r1239", -1, 0, 0, {}, -1},
        {"r12391234", -1, 0, 0, {}, -1},
        {"R123456789", -1, 0, 0, {}, -1},
        {"t123:", -1, 0, 0, {}, -1},  // the character after 9
        // Digits behind the stated length are a time stamp, never more data.
        {"t123211220000", 0, 0x123, 2, {0x11, 0x22}, 0},
        {"t1230FFFF", 0, 0x123, 0, {}, 0xFFFF},
        {"T123456780ABCD", 0, 0x12345678, E, {}, 0xABCD},
        {"t12311223", 0, 0x123, 1, {0x12}, -1},  // two digits behind: no stamp
    };
    for (const auto &c : cases) {
        CanMsg m;
        // Filling with 0xEE exposes any field the parser fails to set. The checks below expect
        // zeroed unused data bytes and zero time fields.
        std::memset(&m, 0xEE, sizeof m);
        // Any value other than -1 works here, so a missing stamp proves the parser wrote -1.
        int32_t raw = 7;
        std::string line = c.line;
        // The type letter goes in separately; the rest is passed with its length, which excludes
        // that letter.
        int32_t r = SlcanParseFrame(line[0], line.c_str() + 1, uint32_t(line.size() - 1), &m, &raw);
        ASSERT_EQ(r, c.result) << c.line;
        // After a rejection the message is not inspected, so its contents are not part of the
        // rule.
        if (r != 0) continue;
        EXPECT_EQ(m.Id, c.id) << c.line;
        EXPECT_EQ(m.Flags, c.flags) << c.line;
        // The expected bytes are zero-padded to eight, so data past the stated length must come
        // back as zero.
        uint8_t data[8] = {};
        std::copy(c.data.begin(), c.data.end(), data);
        EXPECT_EQ(std::memcmp(m.Data, data, 8), 0) << c.line;
        EXPECT_EQ(m.TimeSec, 0u) << c.line;
        EXPECT_EQ(m.TimeUSec, 0u) << c.line;
        EXPECT_EQ(raw, c.raw) << c.line;
    }
}

TEST(SlcanDecode, EncodedLinesDecodeToTheSameFrame)
{
    const CanMsg frames[] = {
        Frame(0x123, 2, {0x11, 0xAB}), Frame(0, 0), Frame(0x1FFFFFFF, CAN_FLAG_EFF | 8, {9, 8, 7, 6, 5, 4, 3, 2}),
        Frame(0x5A5, CAN_FLAG_RTR | 5), Frame(0x10, CAN_FLAG_EFF | CAN_FLAG_RTR | 0)};
    for (const auto &f : frames) {
        std::string line = Encode(f);
        CanMsg back;
        int32_t raw;
        // Encode's line ends in CR, so size - 2 drops both the letter and the CR. The memcmp
        // covers the whole struct, so the parser must set every field exactly as Frame does.
        ASSERT_EQ(SlcanParseFrame(line[0], line.c_str() + 1, uint32_t(line.size() - 2), &back, &raw), 0) << line;
        EXPECT_EQ(std::memcmp(&back, &f, sizeof f), 0) << line;
    }
}

// Feeds a byte string and records what the assembler reports.
std::vector<std::string> Assemble(SlcanLineAsm &a, const std::string &bytes)
{
    // Bytes go in one at a time. SLCAN_LINE_TEXT means a CR ended a non-empty line, whose len
    // characters sit in a.Line. A CR on an empty line reports ACK, BEL (0x07) reports on its own,
    // and any other byte reports MORE.
    std::vector<std::string> out;
    for (unsigned char b : bytes) {
        uint32_t len = 0;
        switch (SlcanLineFeed(&a, b, &len)) {
        case SLCAN_LINE_ACK: out.push_back("<ACK>"); break;
        case SLCAN_LINE_BEL: out.push_back("<BEL>"); break;
        case SLCAN_LINE_TEXT: out.emplace_back(a.Line, len); break;
        case SLCAN_LINE_MORE: break;
        }
    }
    return out;
}

using Lines = std::vector<std::string>;

TEST(SlcanLines, AssemblyTable)
{
    struct Case {
        const char *name;
        std::string bytes;
        Lines lines;
    } cases[] = {
        {"frame", "t1230\r", {"t1230"}},
        {"ack", "\r", {"<ACK>"}},
        {"reply letter then ack", "z\r\r", {"z", "<ACK>"}},
        {"BEL drops a partial line", "t12\x07" "30\r", {"<BEL>", "30"}},
        {"BEL alone", "\x07", {"<BEL>"}},
        {"CR LF ends", "t1230\r\nt4561AA\r\n\r\n", {"t1230", "t4561AA", "<ACK>"}},
        {"LF inside a line is kept", "t1\n230\r", {"t1\n230"}},
        {"two lines in one read", "F00\rT000001230\r", {"F00", "T000001230"}},
    };
    for (auto &c : cases) {
        // A fresh zeroed assembler per case, because partial lines carry over between calls.
        SlcanLineAsm a{};
        EXPECT_EQ(Assemble(a, c.bytes), c.lines) << c.name;
    }
}

// The partial "t12" waits in the assembler between the two feeds and is completed by the second
// one.
TEST(SlcanLines, LineCarriesOverBetweenReads)
{
    SlcanLineAsm a{};
    EXPECT_EQ(Assemble(a, "t12"), Lines{});
    EXPECT_EQ(Assemble(a, "30\r"), Lines{"t1230"});
}

TEST(SlcanLines, OverLongLines)
{
    SlcanLineAsm a{};
    // A line of exactly SLCAN_LINE_MAX characters is still reported whole.
    std::string full(SLCAN_LINE_MAX, 'x');
    EXPECT_EQ(Assemble(a, full + "\r"), Lines{full});
    // The 1025th character throws the line away up to its CR, which is no
    // answer either; no piece of its tail becomes a line.
    EXPECT_EQ(Assemble(a, full + "y" + "t1230\r"), Lines{});
    // After a discarded line, the assembler works normally again.
    EXPECT_EQ(Assemble(a, "t4560\r"), Lines{"t4560"});
    // All 5000 characters are discarded. The first CR only ends the discarding, so the final "\r"
    // alone gives the ACK.
    EXPECT_EQ(Assemble(a, std::string(5000, 'q') + "\rt1230\r\r"), (Lines{"t1230", "<ACK>"}));
    // A BEL ends the discarding as it ends any line.
    EXPECT_EQ(Assemble(a, full + "yt12\x07" "t1230\r"), (Lines{"<BEL>", "t1230"}));
}

// SlcanStatusFlags parses two hex digits of either case and returns -1 if either is not hex. In
// the mapping, 0x20 reads as passive even alongside 0x04 (0x24, 0x2C, 0xA0), and 0x04 alone reads
// as warning (0x0C, 0x84).
TEST(SlcanStatus, FlagBytes)
{
    // The bus-error bit (0x80) never reads as bus-off: adapters set it on
    // every rise of an error counter, and a lone node on a bench always has
    // such errors.
    struct Case {
        const char *digits;
        int32_t flags, can;
    } cases[] = {
        {"24", 0x24, CAN_STATUS_PASSIV},  {"0C", 0x0C, CAN_STATUS_WARNING}, {"00", 0, CAN_STATUS_OK},
        {"2c", 0x2C, CAN_STATUS_PASSIV},  {"80", 0x80, CAN_STATUS_OK},      {"84", 0x84, CAN_STATUS_WARNING},
        {"A0", 0xA0, CAN_STATUS_PASSIV},  {"G0", -1, -1},                   {"0g", -1, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SlcanStatusFlags(c.digits), c.flags) << c.digits;
        // Only bytes that parsed are passed on to the mapping.
        if (c.flags >= 0) {
            EXPECT_EQ(SlcanCanStatusOfFlags(uint8_t(c.flags)), c.can) << c.digits;
        }
    }
}

// Error counts are read as hex inside the brackets and the load as decimal. When counts are absent
// they come back as -1. Both a missing colon after "f" and a state word outside BUS_OFF, ER_PSSV
// and ER_ACTV reject the line.
TEST(SlcanStatus, NodeStatusLines)
{
    struct Case {
        const char *line;
        int32_t result, state, tx, rx, load;
    } cases[] = {
        {"f: node_sts=BUS_OFF, last_err_code=3, err_cnt_tx_rx=[0xF8, 0x00], est_bus_load_percent=12", 0,
         SLCAN_NODE_BUS_OFF, 0xF8, 0, 12},
        {"f: node_sts=ER_PSSV, last_err_code=0, err_cnt_tx_rx=[0x80, 0x7F], est_bus_load_percent=0", 0,
         SLCAN_NODE_PASSIVE, 0x80, 0x7F, 0},
        {"f: node_sts=ER_ACTV, last_err_code=0, err_cnt_tx_rx=[0x00, 0x05], est_bus_load_percent=99", 0,
         SLCAN_NODE_ACTIVE, 0, 5, 99},
        {"f: node_sts=ER_ACTV", 0, SLCAN_NODE_ACTIVE, -1, -1, -1},  // counts not told
        {"f: node_sts=ER_WARN, err_cnt_tx_rx=[0x01, 0x02]", -1, 0, 0, 0, 0},
        {"f: nothing", -1, 0, 0, 0, 0},
        {"f node_sts=BUS_OFF", -1, 0, 0, 0, 0},
        {"F00", -1, 0, 0, 0, 0},
        {"f:", -1, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SlcanNodeStatus node;
        ASSERT_EQ(SlcanParseNodeStatus(c.line, uint32_t(std::strlen(c.line)), &node), c.result) << c.line;
        if (c.result != 0) continue;
        EXPECT_EQ(node.State, c.state) << c.line;
        EXPECT_EQ(node.ErrorsTx, c.tx) << c.line;
        EXPECT_EQ(node.ErrorsRx, c.rx) << c.line;
        EXPECT_EQ(node.BusLoad, c.load) << c.line;
    }
}

// Traced cases: F0C sets the FIFO status to hardware overrun, while F24 does not. Each flag byte
// with 0x80 adds one bus error: F80, F84, F00, F80 gives 3. A BUS_OFF node state outlasts a later
// F04 until an ER_ACTV line clears it. Malformed lines such as "F1" and "F123" change nothing.
TEST(SlcanStatus, StatusLinesComposeWithTheNodeStateAndRefusals)
{
    // Through the receive step: what a status line, an "f" answer and a
    // refused frame make of the device status together.
    struct Case {
        const char *bytes;
        bool refusal;
        uint8_t can, fifo;
        uint32_t busErrors;
    } cases[] = {
        {"F24\r", false, CAN_STATUS_PASSIV, CAN_FIFO_OK, 0},
        {"F0C\r", false, CAN_STATUS_WARNING, CAN_FIFO_HW_OVERRUN, 0},
        {"F80\rF84\rF00\rF80\r", false, CAN_STATUS_OK, CAN_FIFO_OK, 3},
        {"F84\rf: node_sts=BUS_OFF, err_cnt_tx_rx=[0xFF, 0x00]\r", false, CAN_STATUS_BUS_OFF, CAN_FIFO_OK, 1},
        {"f: node_sts=BUS_OFF\rF04\r", false, CAN_STATUS_BUS_OFF, CAN_FIFO_OK, 0},
        {"f: node_sts=ER_PSSV\rF04\r", false, CAN_STATUS_PASSIV, CAN_FIFO_OK, 0},
        {"f: node_sts=BUS_OFF\rf: node_sts=ER_ACTV\rF04\r", false, CAN_STATUS_WARNING, CAN_FIFO_OK, 0},
        {"F00\r", true, CAN_STATUS_ERROR, CAN_FIFO_OK, 0},  // a refusal outlasts the polls
        {"F04\r", true, CAN_STATUS_WARNING, CAN_FIFO_OK, 0},
        {"F1\rF123\r", false, CAN_STATUS_OK, CAN_FIFO_OK, 0},
    };
    for (const auto &c : cases) {
        SlcanRx rx{};
        rx.Refusal = c.refusal;
        // Every case starts from a running, error-free device, so any change comes from the bytes
        // alone.
        CanDeviceStatus s{CAN_DRV_CAN_RUN, CAN_STATUS_OK, CAN_FIFO_OK};
        std::string bytes = c.bytes;
        SlcanRxBytes(&rx, &s, reinterpret_cast<const uint8_t *>(bytes.data()), uint32_t(bytes.size()));
        EXPECT_EQ(s.CanStatus, c.can) << c.bytes;
        EXPECT_EQ(s.FifoStatus, c.fifo) << c.bytes;
        EXPECT_EQ(rx.BusErrors, c.busErrors) << c.bytes;
    }
}

// SlcanAdapterTime adds 60000 ms to TsWrap whenever raw is below TsLast, then uses TsWrap + raw as
// milliseconds. Trace: 59999 gives 59.999 s. 59990 wraps, 60000 + 59990 gives 119.990 s. 10 wraps,
// 120000 + 10 gives 120.010 s. 65535 does not wrap, giving 185.535 s.
TEST(SlcanTime, AdapterTimeRunsOnAcrossWraps)
{
    struct Step {
        uint32_t raw, sec, usec;
    };
    const Step steps[] = {
        {59999, 59, 999000},   // no wrap right after the start
        {59990, 119, 990000},  // smaller: one wrap
        {10, 120, 10000},      // another wrap
        {10, 120, 10000},      // equal: no wrap
        {65535, 185, 535000},  // beyond the adapter's range still counts on
    };
    SlcanTsState ts{};
    for (const auto &s : steps) {
        CanMsg m{};
        SlcanAdapterTime(&ts, s.raw, &m);
        EXPECT_EQ(m.TimeSec, s.sec) << s.raw;
        EXPECT_EQ(m.TimeUSec, s.usec) << s.raw;
    }
    EXPECT_EQ(ts.TsLast, 65535u);
    EXPECT_EQ(ts.TsWrap, 120000u);
}

TEST(SlcanTime, MillisecondSumWrapsAt32Bits)
{
    // The fields are TsLast = 59000 and TsWrap = 2^32 - 60000, so a single wrap carries the
    // millisecond sum exactly to 2^32.
    SlcanTsState ts{59000, 0xFFFFFFFFu - 60000u + 1u};
    CanMsg m{};
    SlcanAdapterTime(&ts, 5, &m);  // wraps: TsWrap becomes 2^32, i.e. 0
    EXPECT_EQ(ts.TsWrap, 0u);
    EXPECT_EQ(m.TimeSec, 0u);
    EXPECT_EQ(m.TimeUSec, 5000u);
}

}  // namespace
