// zepcan serve without sockets: the protocol's reader and writer, the
// access rules and a client's queue and BCM jobs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zepcan/serve_access.h"
#include "zepcan/serve_client.h"
#include "zepcan/serve_proto.h"

namespace {

// Packs the data length into the low bits of Flags and ORs in CAN_FLAG_EFF for an extended
// identifier, so expected frames can be compared against parsed ones by whole Flags values.
// Value-initialising m leaves every unused data byte, the time and any other flag at zero.
CanMsg Frame(uint32_t id, bool ext, std::vector<uint8_t> data, uint32_t sec = 0, uint32_t usec = 0)
{
    CanMsg m{};
    m.Id = id;
    m.Flags = static_cast<uint32_t>(data.size()) | (ext ? CAN_FLAG_EFF : 0u);
    for (size_t i = 0; i < data.size(); ++i)
        m.Data[i] = data[i];
    m.TimeSec = sec;
    m.TimeUSec = usec;
    return m;
}

// What a reader makes of the chunks: "E:inside" for elements, "!" for errors.
std::vector<std::string> Read(const std::vector<std::string> &chunks)
{
    // One reader serves all the chunks, so an element opened in one chunk and closed in a later
    // one comes out after the chunk that closes it.
    ElementReader r;
    std::vector<std::string> got;
    for (const std::string &c : chunks) {
        r.Feed(c.data(), c.size());
        std::string element, err;
        // Drain every result the latest chunk completed. None means the reader needs more bytes,
        // and an open element stays buffered for the next Feed.
        for (;;) {
            ElementReader::Result res = r.Next(element, err);
            if (res == ElementReader::Result::None)
                break;
            got.push_back(res == ElementReader::Result::Element ? "E:" + element : "!");
        }
    }
    return got;
}

TEST(ServeElements, CutFromAnyChunking)
{
    // Ten bytes more than kElementMax between the brackets. The reader must report one error for
    // it and still recover the element that follows.
    const std::string overlong = "< " + std::string(kElementMax + 10, 'x') + " >";
    // Each chunk is a separate Feed call, and want lists the results across all of them. The
    // expected elements keep the blanks inside the brackets, so only the brackets are cut off.
    // Junk before an element, an unclosed '<' interrupted by a new '<', and a stray '>' each give
    // one error and then the next element. An empty chunk gives nothing.
    struct Case {
        const char *what;
        std::vector<std::string> chunks;
        std::vector<std::string> want;
    } cases[] = {
        {"one", {"< open can0 >"}, {"E: open can0 "}},
        {"two in one read", {"< rawmode >< echo >"}, {"E: rawmode ", "E: echo "}},
        {"split in the middle", {"< se", "nd 123 0 ", ">"}, {"E: send 123 0 "}},
        {"one byte a read", {"<", " ", "e", "c", "h", "o", " ", ">"}, {"E: echo "}},
        {"blanks and line ends between", {"  < echo >\r\n\t< echo >\n"}, {"E: echo ", "E: echo "}},
        {"junk line before an element", {"hello\n< echo >"}, {"!", "E: echo "}},
        {"junk right before an element", {"hello< echo >"}, {"!", "E: echo "}},
        {"element never closed", {"< send 1 0 < echo >"}, {"!", "E: echo "}},
        {"overlong, then the next", {overlong, "< echo >"}, {"!", "E: echo "}},
        {"lone closing bracket is junk", {"> \n< echo >"}, {"!", "E: echo "}},
        {"nothing", {""}, {}},
    };
    // c.what names the failing case, since the cases share one loop.
    for (const Case &c : cases)
        EXPECT_EQ(Read(c.chunks), c.want) << c.what;
}

TEST(ServeElements, PartialWhileAnElementIsOpen)
{
    ElementReader r;
    std::string e, err;
    // Five bytes: an opening bracket with no closing one yet, so Next has nothing to return, while
    // Partial reports the element still open.
    r.Feed("< ech", 5);
    EXPECT_EQ(r.Next(e, err), ElementReader::Result::None);
    EXPECT_TRUE(r.Partial());
    r.Feed("o >", 3);
    EXPECT_EQ(r.Next(e, err), ElementReader::Result::Element);
    // Taking the element clears the open state, so Partial is false again.
    EXPECT_FALSE(r.Partial());
}

TEST(ServeCommands, FramesAreCheckedBeforeTheyGoAnywhere)
{
    // An identifier above 7FF, or one written with eight digits ("00000123"), makes an extended
    // frame. An identifier over 1FFFFFFF or longer than eight digits is refused. A length over 8
    // is refused, and so is a byte count that differs from the length. Each byte must be hex of at
    // most two digits, so "100" and "g" fail, as do a negative length and a missing identifier or
    // length.
    struct Case {
        const char *text;
        bool ok;
        uint32_t id;
        bool ext;
        std::vector<uint8_t> data;
    } cases[] = {
        {" send 123 2 11 22 ", true, 0x123, false, {0x11, 0x22}},
        {"send 7FF 0", true, 0x7FF, false, {}},
        {" send 123 0  ", true, 0x123, false, {}},  // python-can's form without data
        {"send 800 1 a", true, 0x800, true, {0x0A}},
        {"send 00000123 1 ff", true, 0x123, true, {0xFF}},
        {"send 1FFFFFFF 8 0 1 2 3 4 5 6 7", true, 0x1FFFFFFF, true, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"send 20000000 0", false, 0, false, {}},
        {"send 123456789 0", false, 0, false, {}},
        {"send xyz 0", false, 0, false, {}},
        {"send 123 9 1 2 3 4 5 6 7 8 9", false, 0, false, {}},
        {"send 123 2 11", false, 0, false, {}},
        {"send 123 1 11 22", false, 0, false, {}},
        {"send 123 1 100", false, 0, false, {}},
        {"send 123 1 g", false, 0, false, {}},
        {"send 123 -1", false, 0, false, {}},
        {"send", false, 0, false, {}},
        {"send 123", false, 0, false, {}},
    };
    for (const Case &c : cases) {
        ServeCommand cmd;
        std::string err;
        bool ok = ParseServeCommand(c.text, cmd, err);
        EXPECT_EQ(ok, c.ok) << c.text << ": " << err;
        // Fields are compared only when the parse succeeded and was meant to. A failed parse must
        // come with an error text. A wrong success has already failed the check above.
        if (!ok || !c.ok) {
            EXPECT_TRUE(ok || !err.empty()) << c.text;
            continue;
        }
        // Frame derives the expected Flags from the length and the extended bit, so the parser
        // must set exactly those bits and nothing else.
        CanMsg want = Frame(c.id, c.ext, c.data);
        EXPECT_EQ(cmd.verb, Verb::Send);
        EXPECT_EQ(cmd.frame.Id, want.Id) << c.text;
        EXPECT_EQ(cmd.frame.Flags, want.Flags) << c.text;
        // Only the first length bytes are compared; bytes past the length are not part of the
        // frame.
        EXPECT_EQ(std::vector<uint8_t>(cmd.frame.Data, cmd.frame.Data + c.data.size()), c.data) << c.text;
    }
}

TEST(ServeCommands, EveryVerbAndItsMistakes)
{
    // The verb column is checked only for rows that parse. For failing rows only a non-empty error
    // is required. The rows show that verbs are case-sensitive, that open takes exactly one name
    // and refuses a 17-character one, and that add's microseconds must stay below 1000000. Filter
    // needs as many mask bytes as its length. A line that starts with an interface name followed
    // by B or C parses as bus timing or bus control.
    struct Case {
        const char *text;
        bool ok;
        Verb verb;
    } cases[] = {
        {"open can0", true, Verb::Open},
        {"open", false, Verb::Open},
        {"open a b", false, Verb::Open},
        {"open 12345678901234567", false, Verb::Open},
        {"rawmode", true, Verb::RawMode},
        {"rawmode now", false, Verb::RawMode},
        {"bcmmode", true, Verb::BcmMode},
        {"controlmode", true, Verb::ControlMode},
        {"isotpmode", true, Verb::IsoTpMode},
        {"echo", true, Verb::Echo},
        {"add 0 10000 123 2 1 2", true, Verb::Add},
        {"add 1 1000000 123 0", false, Verb::Add},
        {"add x 0 123 0", false, Verb::Add},
        {"add 0 0", false, Verb::Add},
        {"update 123 1 5", true, Verb::Update},
        {"delete 123", true, Verb::Delete},
        {"delete", false, Verb::Delete},
        {"delete 123 4", false, Verb::Delete},
        {"filter 0 0 123 2 FF 00", true, Verb::Filter},
        {"filter 0 0 123 0", true, Verb::Filter},
        {"filter 0 0 123 2 FF", false, Verb::Filter},
        {"filter 0 0", false, Verb::Filter},
        {"subscribe 0 0 123", true, Verb::Subscribe},
        {"subscribe 0 0", false, Verb::Subscribe},
        {"unsubscribe 123", true, Verb::Unsubscribe},
        {"muxfilter 0 0 123 1 0 0 0 0 0 0 0 0", true, Verb::MuxFilter},
        {"statistics 1000", true, Verb::Statistics},
        {"statistics", false, Verb::Statistics},
        {"statistics -5", false, Verb::Statistics},
        {"can0 B 500000 0 0 0 0 0 0 0", true, Verb::BusTiming},
        {"can0 C 0 0 0", true, Verb::BusControl},
        {"frobnicate", false, Verb::Echo},
        {"", false, Verb::Echo},
        {"   ", false, Verb::Echo},
        {"OPEN can0", false, Verb::Echo},
    };
    for (const Case &c : cases) {
        ServeCommand cmd;
        std::string err;
        bool ok = ParseServeCommand(c.text, cmd, err);
        EXPECT_EQ(ok, c.ok) << '"' << c.text << "\": " << err;
        if (ok)
            EXPECT_EQ(cmd.verb, c.verb) << c.text;
        else
            EXPECT_FALSE(err.empty()) << c.text;
    }
}

TEST(ServeCommands, IntervalsAndMasks)
{
    ServeCommand cmd;
    std::string err;
    ASSERT_TRUE(ParseServeCommand("add 1 250000 12345678 1 7f", cmd, err)) << err;
    EXPECT_EQ(cmd.secs, 1u);
    EXPECT_EQ(cmd.usecs, 250000u);
    // The key of an extended frame sets the top bit above the identifier: 0x12345678 keys as
    // 0x92345678.
    EXPECT_EQ(FrameKey(cmd.frame), 0x12345678u | 0x80000000u);
    // cmd is reused. For filter, the data bytes become the mask, and the length still goes into
    // Flags.
    ASSERT_TRUE(ParseServeCommand("filter 0 5000 123 2 F0 0F", cmd, err)) << err;
    EXPECT_EQ(cmd.mask[0], 0xF0);
    EXPECT_EQ(cmd.mask[1], 0x0F);
    EXPECT_EQ(cmd.frame.Flags & CAN_FLAG_LEN_MASK, 2u);
}

TEST(ServeOutput, ElementsAsClientsReadThem)
{
    // Each element starts with a line end. The identifier is three hex digits for standard frames
    // and eight for extended ones, and the time is seconds dot six-digit microseconds. The data is
    // uppercase hex without separators, and "own" is appended for the client's own frames. Empty
    // data still leaves its field, hence two blanks before '>'.
    struct Case {
        CanMsg msg;
        bool own;
        const char *want;
    } cases[] = {
        {Frame(0x123, false, {0x1A, 0x22, 0x03, 0x44}, 23, 424242), false, "\n< frame 123 23.424242 1A220344 >"},
        {Frame(0x5, false, {}, 1, 5), false, "\n< frame 005 1.000005  >"},
        {Frame(0x123, true, {0xFF}, 0, 0), true, "\n< frame 00000123 0.000000 FF own >"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FrameElement(c.msg, c.own), c.want);
    CanMsg remote = Frame(0x7FF, false, {}, 2, 0);
    // A remote request of length 4: the element shows no data and ends with "remote 4".
    remote.Flags = 4 | CAN_FLAG_RTR;
    EXPECT_EQ(FrameElement(remote, false), "\n< frame 7FF 2.000000  remote 4 >");
    EXPECT_EQ(ErrorFrameElement(0x40, 5, 7), "\n< error 040 5.000007 >");
    // Brackets and the line end in the text become blanks, so the text can neither close nor open
    // an element. "bad <x>\n" turns into "bad  x  ", then " >" closes it.
    EXPECT_EQ(ErrorTextElement("bad <x>\n"), "\n< error bad  x   >");
    EXPECT_EQ(StatElement(1, 2, 3, 4), "\n< stat 1 2 3 4 >");
}

TEST(ServeAccess, AllowListsAndWhoMatches)
{
    // Ranges in one list are separated by commas. The /25 case checks the boundary: .127 is
    // inside, .128 is not. An IPv4 range never matches an IPv6 address, but ::/0 matches an IPv4
    // address. Loopback addresses pass whatever the list says.
    struct Case {
        const char *list;
        const char *addr;
        bool allowed;
    } cases[] = {
        {"10.0.0.0/8", "10.1.2.3", true},
        {"10.0.0.0/8", "11.1.2.3", false},
        {"192.168.1.7", "192.168.1.7", true},
        {"192.168.1.7", "192.168.1.8", false},
        {"192.168.1.0/25", "192.168.1.127", true},
        {"192.168.1.0/25", "192.168.1.128", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 range holds no IPv6 address
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"::/0", "10.0.0.1", true},  // mapped, as a dual-stack socket reports it
        {"10.0.0.0/8,fd00::/8", "fd00::2", true},
        {"10.0.0.0/8", "127.0.0.1", true},  // loopback always
        {"10.0.0.0/8", "::1", true},
    };
    for (const Case &c : cases) {
        std::vector<NetRange> allow;
        std::string err;
        ASSERT_TRUE(ParseAllowList(c.list, allow, err)) << c.list << ": " << err;
        NetAddress a;
        ASSERT_TRUE(ParseNetAddress(c.addr, a)) << c.addr;
        EXPECT_EQ(ClientAllowed(allow, a), c.allowed) << c.list << " / " << c.addr;
    }
}

TEST(ServeAccess, MalformedAllowListsAreRefused)
{
    // Refused are an empty list, a prefix past 32 or 128, three octets, an octet of 256, an empty
    // or non-numeric prefix, and a leading zero in an octet. So are a trailing comma, two "::", a
    // group of five hex digits, a host name and two prefixes.
    for (const char *bad : {"", "10.0.0.0/33", "10.0.0", "10.0.0.256", "10.0.0.0/", "10.0.0.0/x", "01.2.3.4",
                            "1.2.3.4,", "fd00::/129", "1::2::3", "12345::", "host.example", "1.2.3.4/8/8"}) {
        std::vector<NetRange> allow;
        std::string err;
        EXPECT_FALSE(ParseAllowList(bad, allow, err)) << bad;
        // Every refusal must also say why.
        EXPECT_FALSE(err.empty()) << bad;
    }
}

TEST(ServeAccess, ListenAddresses)
{
    // A bare address takes kDefaultServePort, and ":port" alone binds 127.0.0.1. IPv6 may be bare
    // or bracketed, but a port may follow only the brackets. Port 0 is taken, while a port past
    // 65535, an empty port, an unclosed bracket and a host name are refused. NetAddressText prints
    // IPv6 as eight uncompressed groups.
    struct Case {
        const char *text;
        bool ok;
        const char *addr;
        uint16_t port;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true, "127.0.0.1", kDefaultServePort, true},
        {"0.0.0.0:3000", true, "0.0.0.0", 3000, false},
        {":4000", true, "127.0.0.1", 4000, true},
        {"127.0.0.1:0", true, "127.0.0.1", 0, true},
        {"::1", true, "0:0:0:0:0:0:0:1", kDefaultServePort, true},
        {"[::]:5000", true, "0:0:0:0:0:0:0:0", 5000, false},
        {"[::1]", true, "0:0:0:0:0:0:0:1", kDefaultServePort, true},
        {"10.0.0.1:70000", false, "", 0, false},
        {"10.0.0.1:", false, "", 0, false},
        {"[::1]:", false, "", 0, false},
        {"[::1", false, "", 0, false},
        {"localhost:80", false, "", 0, false},
    };
    for (const Case &c : cases) {
        ListenAddress l;
        std::string err;
        EXPECT_EQ(ParseListenAddress(c.text, l, err), c.ok) << c.text << ": " << err;
        if (!c.ok)
            continue;
        EXPECT_EQ(NetAddressText(l.addr), c.addr) << c.text;
        EXPECT_EQ(l.port, c.port) << c.text;
        EXPECT_EQ(IsLoopback(l.addr), c.loopback) << c.text;
    }
}

TEST(ServeQueue, ASlowReaderLosesFramesAndIsToldOnceThereIsRoom)
{
    const std::string f = FrameElement(Frame(0x1, false, {1}), false);
    // Room for exactly four copies of f, so ten pushes keep four and drop six.
    OutQueue q(f.size() * 4);
    for (int i = 0; i < 10; ++i)
        q.PushFrame(f, 9, 0);
    EXPECT_EQ(q.Size(), f.size() * 4);
    EXPECT_EQ(q.Dropped(), 6u);
    // "\n< echo >" is 9 bytes and goes in past the cap, which the size check below shows.
    q.PushAnswer("\n< echo >");  // answers are never dropped
    EXPECT_EQ(q.Size(), f.size() * 4 + 9);
    // Still more than half full: no notice yet.
    q.Consume(f.size());
    // After consuming one frame the queue holds 3 frames plus 9 bytes, more than half of its
    // 4-frame capacity.
    q.NoteRoom(9, 0);
    EXPECT_EQ(std::string(q.Data(), q.Size()).find("dropped"), std::string::npos);
    q.Consume(q.Size());
    // With the queue empty, the first pushed frame is preceded by the drop notice: an error
    // element stamped with that push's time (9.000001) and an error text with the count. Only then
    // comes the frame itself.
    EXPECT_TRUE(q.PushFrame(f, 9, 1));
    std::string text(q.Data(), q.Size());
    EXPECT_EQ(text, "\n< error 004 9.000001 >\n< error dropped 6 frames (6 in all; reports among them): this client reads "
                    "too slowly >" +
                        f);
    // Told once.
    q.Consume(q.Size());
    // Once reported, the count is not repeated, so NoteRoom on an empty queue adds nothing.
    q.NoteRoom(9, 2);
    EXPECT_TRUE(q.Empty());
}

TEST(ServeBcm, CyclicJobsKeepTheirGrid)
{
    BcmState b;
    std::string err;
    // Period 0 s 10000 us, and the first send falls due at 1000 us, as the first step shows.
    ASSERT_TRUE(b.Add(Frame(0x100, false, {1}), 0, 10000, 1000, err)) << err;
    std::vector<CanMsg> out;
    struct Step {
        uint64_t at;
        size_t sends;
    } steps[] = {{1000, 1}, {5000, 0}, {11000, 1}, {11500, 0}, {21100, 1}, {31000, 1}, {75000, 1}, {81000, 0},
                 {85000, 1}};
    for (const Step &s : steps) {
        out.clear();
        b.TakeDue(s.at, out);
        EXPECT_EQ(out.size(), s.sends) << "at " << s.at;
    }
    // 75000 was late by more than a period: the grid moved to 85000.
    EXPECT_EQ(b.NextUs(), 95000u);
    // Update swaps the data of an existing job without touching its timer.
    ASSERT_TRUE(b.Update(Frame(0x100, false, {2, 3})));
    out.clear();
    b.TakeDue(95000, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Data[1], 3);
    EXPECT_EQ(b.NextUs(), 105000u);  // the timer was kept
    // The same number as an extended identifier is a different job, so there is nothing to update.
    EXPECT_FALSE(b.Update(Frame(0x100, true, {2})));  // another identifier: extended
    EXPECT_TRUE(b.Delete(0x100));
    EXPECT_FALSE(b.Delete(0x100));
    // With no job left, nothing is due, and NextUs returns UINT64_MAX.
    EXPECT_EQ(b.NextUs(), UINT64_MAX);
}

TEST(ServeBcm, OnceAndReplace)
{
    BcmState b;
    std::string err;
    // A period of zero sends once; the last argument is the time the job is due.
    EXPECT_TRUE(b.Add(Frame(0x1, false, {}), 0, 0, 50, err));
    EXPECT_TRUE(b.Add(Frame(0x2, false, {}), 1, 0, 50, err));
    // Same identifier, so the job is replaced and the count stays at two.
    EXPECT_TRUE(b.Add(Frame(0x2, false, {9}), 2, 0, 60, err));  // replaces
    EXPECT_EQ(b.Jobs(), 2u);
    std::vector<CanMsg> out;
    // At 60 both are due: the one-shot job, and the replaced job due at 60. The one-shot is then
    // removed, and the cyclic one next falls due 2 s later, at 2000060.
    b.TakeDue(60, out);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(b.Jobs(), 1u);
    EXPECT_EQ(b.NextUs(), 2000060u);
}

TEST(ServeBcm, FiltersDeliverChangesUnderTheMaskThrottled)
{
    BcmState b;
    const uint8_t mask[] = {0xF0};
    std::string err;
    // Watches 0x10, comparing only the high four bits of the first byte.
    ASSERT_TRUE(b.Watch(0x10, mask, 1, false, 0, 0, err));
    struct Step {
        std::vector<uint8_t> data;
        bool delivered;
    } steps[] = {{{0x11}, true}, {{0x12}, false}, {{0x22}, true}, {{0x22, 0}, true}, {{0x2F, 1}, false}};
    uint64_t t = 0;
    for (const Step &s : steps)
        EXPECT_EQ(b.Offer(Frame(0x10, false, s.data), t += 10), s.delivered) << int(s.data[0]);
    EXPECT_FALSE(b.Offer(Frame(0x11, false, {0xFF}), t));  // no filter for it

    BcmState sub;
    ASSERT_TRUE(sub.Watch(0x20, nullptr, 0, true, 0, 100000, err));  // every frame, at most one per 100 ms
    // The first frame is delivered at once and starts the 100 ms throttle, so later frames are
    // held, and NextUs is 1000 + 100000.
    EXPECT_TRUE(sub.Offer(Frame(0x20, false, {1}), 1000));
    EXPECT_FALSE(sub.Offer(Frame(0x20, false, {2}), 2000));
    EXPECT_FALSE(sub.Offer(Frame(0x20, false, {3}), 3000));
    EXPECT_EQ(sub.NextUs(), 101000u);
    std::vector<CanMsg> held;
    sub.TakeHeld(50000, held);
    EXPECT_TRUE(held.empty());
    sub.TakeHeld(101000, held);
    ASSERT_EQ(held.size(), 1u);
    // Only the latest held frame is kept and delivered.
    EXPECT_EQ(held[0].Data[0], 3);  // the latest
    EXPECT_TRUE(sub.Unwatch(0x20));
    EXPECT_FALSE(sub.Unwatch(0x20));
}

TEST(ServeBcm, AClientCannotAskForMoreThanItsShare)
{
    BcmState b;
    std::string err;
    struct Case {
        uint32_t secs, usecs;
        bool ok;
    } periods[] = {{0, 0, true}, {0, 999, false}, {0, 1000, true}, {0, 1, false}, {86400, 0, true}};
    for (const Case &c : periods) {
        // Cleared per case, because the check reads err after each call.
        err.clear();
        EXPECT_EQ(b.Add(Frame(0x7, false, {}), c.secs, c.usecs, 0, err), c.ok) << c.secs << "." << c.usecs;
        EXPECT_EQ(err.empty(), c.ok);
    }
    BcmState many;
    for (uint32_t id = 0; id < kBcmMax; ++id)
        ASSERT_TRUE(many.Add(Frame(id, true, {}), 1, 0, 0, err)) << id;
    EXPECT_FALSE(many.Add(Frame(kBcmMax, true, {}), 1, 0, 0, err));
    // At the limit, replacing an existing identifier is still accepted, because no job is added.
    EXPECT_TRUE(many.Add(Frame(0, true, {5}), 1, 0, 0, err));  // a replacement is no new job
    for (uint32_t id = 0; id < kBcmMax; ++id)
        ASSERT_TRUE(many.Watch(id, nullptr, 0, true, 0, 0, err)) << id;
    EXPECT_FALSE(many.Watch(kBcmMax, nullptr, 0, true, 0, 0, err));
    // Watching an identifier that is already watched is likewise accepted at the limit.
    EXPECT_TRUE(many.Watch(3, nullptr, 0, true, 1, 0, err));
}

}  // namespace
