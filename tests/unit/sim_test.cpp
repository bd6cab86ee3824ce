// The simulated adapter, seen from the host's side of its tty with plain
// termios code, as the driver's serial transport sees it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "sim/sim_console.h"
#include "sim/sim_protocol.h"

namespace {

// Drives a SimAdapter from the host end of its pseudo-terminal, writing command lines ended by CR
// and reading the raw bytes back with poll and read, then checking both those bytes and the state
// the adapter records. The SimTest fixture gives each test a fresh adapter and host descriptor,
// and Begin may be called again within a test to restart with other options. Every read is bounded
// by a deadline: kLongMs caps the wait for something that must arrive, while kQuietMs is the
// window in which no bytes count as no answer. Free-standing tests cover the pure helpers
// (frame-line parsing, bit counts, argument and dialect parsing) and lifecycle cases such as links
// and descriptors handed in.
constexpr int kLongMs = 5000;   // bound for what must happen
constexpr int kQuietMs = 200;   // how long "nothing arrives" is watched

// Opens without taking the tty as controlling terminal and makes it raw, so CR, LF and BEL pass
// unchanged, nothing is echoed back and reads return as soon as any byte arrives; only a failed
// open yields -1.
int OpenHost(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t;
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Steady clock, so deadlines are unaffected by changes to the wall clock.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Reads until `done` holds for what arrived or `timeoutMs` passed.
template <class Done>
std::string ReadUntil(int fd, int timeoutMs, Done done) {
  std::string got;
  // The deadline is fixed once, so the whole loop, not each poll, is bounded by timeoutMs.
  int64_t end = NowMs() + timeoutMs;
  // The predicate sees everything gathered so far, and one read can bring more than it needs, so
  // the result may run past the point where done became true.
  while (!done(got)) {
    int64_t left = end - NowMs();
    if (left <= 0) break;
    pollfd p = {fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to recompute what is left, and the loop ends once
    // the deadline has passed.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    // A hang-up or error without readable data ends the read with what has arrived.
    if (!(p.revents & POLLIN)) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    // End of file or a read error also stops the read; callers see only a shorter string.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// One answer: everything up to and including the first CR or BEL.
std::string ReadAnswer(int fd, int timeoutMs = kLongMs) {
  // An empty result means nothing arrived within the timeout, which the tests use to assert that
  // no answer came.
  return ReadUntil(fd, timeoutMs, [](const std::string& s) {
    return s.find('\r') != std::string::npos || s.find('\a') != std::string::npos;
  });
}

// Returns fewer bytes on timeout, or more if extra bytes came in the same read; exact comparisons
// in the tests catch both.
std::string ReadBytes(int fd, size_t count, int timeoutMs = kLongMs) {
  return ReadUntil(fd, timeoutMs, [count](const std::string& s) { return s.size() >= count; });
}

// Counts whole lines in traffic output, where each line ends in one CR.
size_t CountCr(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\r';
  return n;
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { Begin(SimOptions{}); }
  void TearDown() override {
    if (host_ >= 0) close(host_);
    sim_.reset();
  }

  // An ASSERT failure here returns from Begin only, and the calling test goes on running.
  void Begin(SimOptions opt) {
    // Closes the previous host end so a second Begin within one test does not leak it; replacing
    // sim_ destroys the previous adapter.
    if (host_ >= 0) close(host_);
    sim_ = std::make_unique<SimAdapter>(opt);
    ASSERT_TRUE(sim_->Start()) << sim_->Error();
    host_ = OpenHost(sim_->TtyPath());
    ASSERT_GE(host_, 0) << sim_->TtyPath();
  }

  void Write(const std::string& bytes) {
    // The whole line must go out in one write; a short write fails the test.
    ASSERT_EQ(write(host_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Waits up to kLongMs, so a line that gets no answer costs the full five seconds; AskQuiet
  // exists for those.
  std::string Ask(const std::string& line) {
    Write(line + "\r");
    return ReadAnswer(host_);
  }

  // Sends a line that gets no answer: what arrives in a short while after
  // the adapter took it.
  std::string AskQuiet(const std::string& line) {
    // Waiting until the adapter has recorded the line first means the quiet window starts after
    // the line was processed, so slow handling is not taken for silence.
    size_t before = sim_->LineCount();
    Write(line + "\r");
    EXPECT_TRUE(sim_->WaitForLineCount(before + 1, kLongMs)) << line;
    return ReadAnswer(host_, kQuietMs);
  }

  // An open channel before a transmit queue of `frames` on a 1 kbit/s bus,
  // where each frame stays on the wire for over 50 ms: what the queue holds
  // is seen before it drains.
  void BeginSlowQueue(unsigned frames, SimOptions opt = {}) {
    // At 1 kbit/s a bare "t1230" is 47 + 34 / 4 = 55 bits, so 55 ms on the wire.
    opt.txQueue = frames;
    opt.busKbit = 1;
    Begin(opt);
    // OpenChannel sends three lines, so line counts after this start at 3; the queue tests wait
    // for 3 plus the frames they write.
    OpenChannel();
  }

  // Brings the channel open at 500 kbit/s with "Z0".
  void OpenChannel() {
    // "S6" is 500 kbit/s, as SimBusKbit's table shows.
    ASSERT_EQ(Ask("S6"), "\r");
    ASSERT_EQ(Ask("Z0"), "\r");
    ASSERT_EQ(Ask("O"), "\r");
  }

  std::unique_ptr<SimAdapter> sim_;
  int host_ = -1;
};

// ---------------------------------------------------------------- commands

TEST_F(SimTest, CommandsAreAnsweredAsAnAdapterWould) {
  struct Step {
    const char* line;
    const char* answer;
  };
  // Steps run in order and each depends on the state the earlier ones left, so reordering or
  // removing a step changes the later answers.
  const Step steps[] = {
      {"C", "\a"},          // already closed
      {"O", "\a"},          // no bit rate yet
      {"t1230", "\a"},      // frames need an open channel
      {"S9", "\a"},         // no such bit-rate code
      {"S", "\a"},
      {"S4", "\r"},
      {"s12345", "\a"},     // two registers are exactly four digits
      {"s03G1", "\a"},
      {"s031C", "\r"},
      {"Z2", "\a"},
      {"Z1", "\r"},
      {"Q", "\a"},          // unknown command
      {"L", "\r"},
      {"t1230", "\a"},      // listen-only never sends
      {"O", "\a"},          // already open
      {"S4", "\a"},         // bit rate only while closed
      {"Z0", "\a"},
      {"F", "F00\r"},
      {"V", "V1011\r"},
      {"N", "NSIM1\r"},
      {"C", "\r"},
      {"O", "\r"},
      {"C", "\r"},
  };
  // Every step here has an answer, so Ask never waits out its timeout unless the adapter
  // misbehaves.
  for (const Step& s : steps) EXPECT_EQ(Ask(s.line), s.answer) << "line " << s.line;

  std::vector<std::string> expected;
  for (const Step& s : steps) expected.push_back(s.line);
  // Every line, refused or not, is recorded in the order it arrived.
  EXPECT_EQ(sim_->Lines(), expected);
  EXPECT_EQ(sim_->LineCount(), expected.size());
}

TEST_F(SimTest, KeepsChannelBitRateAndTimeStampSetting) {
  // Before any command the channel is closed, no bit rate is set and the timestamp setting is -1,
  // meaning no "Z" was taken.
  EXPECT_EQ(sim_->Channel(), SimChannel::Closed);
  EXPECT_EQ(sim_->BitRate(), "");
  EXPECT_EQ(sim_->TimeStampSetting(), -1);

  ASSERT_EQ(Ask("s031C"), "\r");
  ASSERT_EQ(Ask("Z1"), "\r");
  ASSERT_EQ(Ask("L"), "\r");
  EXPECT_EQ(sim_->Channel(), SimChannel::ListenOnly);
  // The bit rate is kept as the whole command text, "s031C", not as a number.
  EXPECT_EQ(sim_->BitRate(), "s031C");
  EXPECT_EQ(sim_->TimeStampSetting(), 1);

  ASSERT_EQ(Ask("C"), "\r");
  // The channel is closed first because a bit rate is taken only while closed.
  ASSERT_EQ(Ask("S8"), "\r");
  ASSERT_EQ(Ask("Z0"), "\r");
  ASSERT_EQ(Ask("O"), "\r");
  // State() returns all three settings together in one snapshot.
  SimState st = sim_->State();
  EXPECT_EQ(st.channel, SimChannel::Open);
  EXPECT_EQ(st.bitRate, "S8");
  EXPECT_EQ(st.stampSetting, 0);
  EXPECT_STREQ(SimChannelName(st.channel), "open");
}

TEST_F(SimTest, HostLinesMayEndInCrLfOrArriveInPieces) {
  // A line split over two writes is joined, and the LF after the CR adds no empty line to the
  // record.
  Write("S");
  Write("4\r\n");
  EXPECT_EQ(ReadAnswer(host_), "\r");
  Write("Z0\rO\r");
  // Two lines in one write give two answers, read as two bytes.
  EXPECT_EQ(ReadBytes(host_, 2), "\r\r");
  EXPECT_EQ(sim_->Lines(), (std::vector<std::string>{"S4", "Z0", "O"}));
}

TEST_F(SimTest, OverlongLineIsRefusedAndTheNextOneServed) {
  // A 1025-character line gets a BEL and is not recorded in Lines, and the adapter goes on serving
  // the next line.
  Write(std::string(1025, 'S') + "\r");
  EXPECT_EQ(ReadAnswer(host_), "\a");
  EXPECT_EQ(Ask("S4"), "\r");
  EXPECT_EQ(sim_->Lines(), std::vector<std::string>{"S4"});
}

TEST_F(SimTest, ChosenCommandsAreRefusedOrIgnored) {
  sim_->SetAnswer("S", SimAnswer::Refuse);
  // Rules match by prefix and the longest matching prefix decides, so "S4" is refused by the "S"
  // rule while "S6" is answered normally.
  sim_->SetAnswer("S6", SimAnswer::Normal);  // the longer prefix wins
  EXPECT_EQ(Ask("S4"), "\a");
  EXPECT_EQ(sim_->BitRate(), "");            // a refused line is not executed
  EXPECT_EQ(Ask("S6"), "\r");

  // The count of 1 makes the rule apply to one matching line only; the second "Z1" below is
  // answered and executed.
  sim_->SetAnswer("Z", SimAnswer::Ignore, 1);  // only the next "Z" line
  Write("Z1\r");
  EXPECT_TRUE(sim_->WaitForLine("Z1", kLongMs));
  EXPECT_EQ(ReadAnswer(host_, kQuietMs), "");
  // An ignored line is recorded but not executed: the timestamp setting stays -1.
  EXPECT_EQ(sim_->TimeStampSetting(), -1);
  EXPECT_EQ(Ask("Z1"), "\r");

  // Clearing the rules removes the "S" refusal too.
  sim_->ClearAnswers();
  EXPECT_EQ(Ask("S4"), "\r");
}

TEST_F(SimTest, SilentAdapterRecordsButNeverAnswers) {
  // While silent, lines are recorded but neither answered nor executed, as the empty bit rate
  // shows.
  sim_->SetSilent(true);
  Write("S4\r");
  EXPECT_TRUE(sim_->WaitForLine("S4", kLongMs));
  EXPECT_EQ(ReadAnswer(host_, kQuietMs), "");
  EXPECT_EQ(sim_->BitRate(), "");
  sim_->SetSilent(false);
  EXPECT_EQ(Ask("S4"), "\r");
  EXPECT_EQ(sim_->Lines(), (std::vector<std::string>{"S4", "S4"}));
}

TEST_F(SimTest, WaitForLineTimesOutAndHonoursItsStart) {
  EXPECT_FALSE(sim_->WaitForLine("O", 50));
  ASSERT_EQ(Ask("S4"), "\r");
  // A zero timeout still reports a line that is already recorded.
  EXPECT_TRUE(sim_->WaitForLine("S4", 0));
  // The third argument is the index to search from, so the "S4" at index 0 is not found from 1.
  EXPECT_FALSE(sim_->WaitForLine("S4", 50, 1));
  EXPECT_TRUE(sim_->WaitForLineCount(1, 0));
  sim_->ClearLines();
  EXPECT_EQ(sim_->LineCount(), 0u);
}

TEST_F(SimTest, LineHookSeesEveryLineAndMayCallBack) {
  // The list is guarded because the hook may run on a thread other than the test's.
  std::mutex mu;
  std::vector<std::string> seen;
  SimAdapter* sim = sim_.get();
  sim_->SetLineHook([&](const std::string& line) {
    {
      std::lock_guard<std::mutex> lk(mu);
      seen.push_back(line);
    }
    // "X" is unknown, so its BEL comes first and then the line the hook sends: 1 + 6 + 1 = 8
    // bytes.
    if (line == "X") sim->SendLine("hooked");
  });
  EXPECT_EQ(Ask("S4"), "\r");
  Write("X\r");
  EXPECT_EQ(ReadBytes(host_, 8), "\ahooked\r");
  // The hook is removed before the list is read, so it is not called during the check.
  sim_->SetLineHook(nullptr);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"S4", "X"}));
}

// ---------------------------------------------------------------- frames in

TEST_F(SimTest, FrameLinesAreAcknowledgedWhenAsked) {
  OpenChannel();
  Write("t1230\r");
  EXPECT_TRUE(sim_->WaitForLine("t1230", kLongMs));
  // With the default options a frame that was taken gets no answer at all.
  EXPECT_EQ(ReadAnswer(host_, kQuietMs), "");  // no ack unless asked

  sim_->SetAck(true);
  // Standard frames are acknowledged with "z" and extended ones with "Z"; hex digits may be of
  // either case, and each data byte takes two digits after a length digit from 0 to 8.
  const std::pair<const char*, const char*> cases[] = {
      {"t1232AABB", "z\r"},
      {"T1234567811A", "Z\r"},
      {"r7FF8", "z\r"},
      {"R1FFFFFFF0", "Z\r"},
      {"t1232aabb", "z\r"},
      {"t800", "\a"},         // identifier beyond 11 bits
      {"T200000000", "\a"},   // beyond 29 bits
      {"t123", "\a"},         // no length digit
      {"t1239", "\a"},        // no such length
      {"t12321", "\a"},       // a data digit missing
      {"t1231AAB", "\a"},     // one too many
      {"t1231GG", "\a"},
      {"r12311", "\a"},       // a remote frame carries no data
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(c.first), c.second) << c.first;
}

// Frames typed as the SocketCAN utilities write them, as the adapter sends them.
TEST(SimFrameLine, FromSocketCanSyntax) {
  // Three identifier digits give a standard "t" line and eight an extended "T" line; "R" makes a
  // remote frame with an optional length digit, and dots may separate the data bytes.
  const std::pair<const char*, const char*> good[] = {
      {"123#1122", "t12321122"},       {"7FF#", "t7FF0"},           {"12345678#aabb", "T123456782AABB"},
      {"1FFFFFFF#R", "R1FFFFFFF0"},     {"000#R8", "r0008"},         {"123#11.22.33", "t123311 2233"},
      {"456#0011223344556677", "t45680011223344556677"},
  };
  for (const auto& c : good) {
    std::string err;
    std::string want = c.second;
    // The spaces in the table only keep it readable and are stripped before comparing, so "t123311
    // 2233" becomes "t1233112233".
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    EXPECT_EQ(SimFrameLineOf(c.first, err), want) << c.first << ": " << err;
    // Every line built from SocketCAN syntax must also pass the frame-line check.
    EXPECT_TRUE(SimFrameLineValid(want)) << want;
  }
  // Wrong identifier lengths, identifiers out of range, an odd or overlong data field, a bad
  // remote length, non-hex digits and a missing "#" all give an empty line and a message.
  for (const char* bad : {"12#11", "1234#11", "800#", "20000000#", "123#1", "123#001122334455667788", "123#R9",
                          "123#XY", "123", "12G#11"}) {
    std::string err;
    EXPECT_EQ(SimFrameLineOf(bad, err), "") << bad;
    EXPECT_FALSE(err.empty()) << bad;
  }
}

// The options both programs take, and what they set.
TEST(SimProgram, OptionsAndDefaults) {
  SimProgramSettings plain;
  std::string err;
  ASSERT_TRUE(SimParseArgs({}, plain, err)) << err;
  EXPECT_TRUE(plain.options.ack);  // as real adapters do
  SimProgramSettings s;
  // Options take their values either as the next argument or after "=", and "--refuse" and
  // "--ignore" each add one rule, giving the two counted below.
  ASSERT_TRUE(SimParseArgs({"--no-ack", "--crlf", "--refuse", "S6", "--ignore=V", "--silent", "--traffic", "10",
                            "--count=5", "--tick", "3", "-v", "--dialect", "usb"},
                           s, err))
      << err;
  EXPECT_FALSE(s.options.ack);  // the flag wins over the dialect, whatever the order
  EXPECT_TRUE(s.options.crlf);
  EXPECT_TRUE(s.silent);
  EXPECT_TRUE(s.verbose);
  EXPECT_EQ(s.options.tickMs, 3u);
  EXPECT_EQ(s.options.txQueue, 16u);  // from the dialect
  EXPECT_EQ(s.rate, 10.0);
  EXPECT_EQ(s.count, 5u);
  EXPECT_EQ(s.rules.size(), 2u);
  const std::pair<std::vector<std::string>, const char*> bad[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--dialect", "x"}, "the dialects are ideal, mute, no-timestamps, listen-m1, polled, usb, usb-slow"},
      {{"--tick"}, "--tick needs a value"},
      {{"--tick", "-1"}, "--tick -1: needs a number"},
      {{"--echo=1"}, "--echo takes no value"},
      {{"--count", "3"}, "--count goes with --traffic"},
      {{"stray"}, "unexpected argument"},
  };
  for (const auto& c : bad) {
    SimProgramSettings t;
    EXPECT_FALSE(SimParseArgs(c.first, t, err)) << c.first[0];
    // Errors are matched as substrings, so the messages may carry more text than is checked here.
    EXPECT_NE(err.find(c.second), std::string::npos) << c.first[0] << ": " << err;
  }
}

TEST(SimFrameLine, Validity) {
  // Bare minimal lines, full eight-byte extended frames and remote frames of length 8 are all
  // valid; an empty line or an unknown first letter is not.
  EXPECT_TRUE(SimFrameLineValid("t0000"));
  EXPECT_TRUE(SimFrameLineValid("T1FFFFFFF80011223344556677"));
  EXPECT_TRUE(SimFrameLineValid("R000000008"));
  EXPECT_FALSE(SimFrameLineValid(""));
  EXPECT_FALSE(SimFrameLineValid("x1230"));
  EXPECT_FALSE(SimFrameLineValid("T12345670"));  // seven identifier digits
  // A traffic frame is a 21-character standard line of eight data bytes whose last hex digits are
  // the frame's number, here 0x801.
  EXPECT_EQ(SimTrafficFrame(0x801), "t00180000000000000801");
  // Stamps are four uppercase hex digits, padded with zeros.
  EXPECT_EQ(SimStampText(0x0A), "000A");
}

// ---------------------------------------------------------------- frames out

TEST_F(SimTest, InjectedLinesArriveByteExact) {
  // Stamps are switched off so injected lines arrive exactly as given.
  sim_->SetStamps(SimStamps::Never);
  sim_->Inject("t1232AABB");
  EXPECT_EQ(ReadBytes(host_, 10), "t1232AABB\r");
  sim_->InjectStamped("T0012345620102", 0xEA5F);
  EXPECT_EQ(ReadBytes(host_, 19), "T0012345620102EA5F\r");
  sim_->SendStatus(0x24);
  EXPECT_EQ(ReadBytes(host_, 4), "F24\r");
  // The status set above is also what an "F" poll answers.
  EXPECT_EQ(Ask("F"), "F24\r");
  sim_->SendLine("whatever");
  EXPECT_EQ(ReadBytes(host_, 9), "whatever\r");
  sim_->SendBytes("\a\r");
  EXPECT_EQ(ReadBytes(host_, 2), "\a\r");
  EXPECT_TRUE(sim_->WaitForFramesSent(2, kLongMs));
  // Answers count toward BytesSent as well: 10 + 19 + 4 for what was injected and the status, 4
  // for the "F" answer, 9 + 2 for the raw sends, 48 in all.
  EXPECT_EQ(sim_->BytesSent(), 10u + 19u + 4u + 4u + 9u + 2u);

  sim_->SetCrLf(true);
  sim_->Inject("t1230");
  sim_->SendStatus(0x0C);
  // With CR LF each line grows by one byte: "t1230\r\n" is 7 and "F0C\r\n" is 5.
  EXPECT_EQ(ReadBytes(host_, 7 + 5), "t1230\r\nF0C\r\n");
  // Ask stops at the CR, so the LF of the same answer is read separately.
  EXPECT_EQ(Ask("S4") + ReadBytes(host_, 1, kQuietMs), "\r\n");
}

TEST_F(SimTest, TimeStampsFollowTheHostsChoice) {
  sim_->Inject("t1230");
  // With default stamps a frame carries a stamp only after the host's "Z1".
  EXPECT_EQ(ReadBytes(host_, 6), "t1230\r");  // no "Z1" yet
  ASSERT_EQ(Ask("Z1"), "\r");
  sim_->Inject("t1230");
  std::string got = ReadBytes(host_, 10);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got.substr(0, 5), "t1230");
  EXPECT_EQ(got.back(), '\r');
  // The four hex digits before the CR are the adapter's clock, always below the wrap value.
  EXPECT_LT(std::stoul(got.substr(5, 4), nullptr, 16), kSimClockWrapMs);

  // Never and Always override the host's choice in each direction.
  sim_->SetStamps(SimStamps::Never);
  sim_->Inject("t1230");
  EXPECT_EQ(ReadBytes(host_, 6), "t1230\r");
  ASSERT_EQ(Ask("Z0"), "\r");
  sim_->SetStamps(SimStamps::Always);
  sim_->Inject("t1230");
  EXPECT_EQ(ReadBytes(host_, 10).size(), 10u);
}

TEST_F(SimTest, AdapterClockWrapsAt60000) {
  sim_->SetStamps(SimStamps::Always);
  // Starting 10 ms before the wrap, frames are sent about every 2 ms until a stamp drops below the
  // one before it.
  sim_->SetClock(59990);
  unsigned last = 0;
  bool wrapped = false;
  int64_t end = NowMs() + kLongMs;
  while (!wrapped && NowMs() < end) {
    sim_->Inject("t1230");
    std::string got = ReadBytes(host_, 10);
    ASSERT_EQ(got.size(), 10u);
    unsigned stamp = static_cast<unsigned>(std::stoul(got.substr(5, 4), nullptr, 16));
    ASSERT_LT(stamp, kSimClockWrapMs);
    wrapped = stamp < last;
    // Before the wrap every stamp is at least 59990 and after it below 1000, so a jump to any
    // other value fails.
    if (wrapped) EXPECT_LT(stamp, 1000u);
    else EXPECT_GE(stamp, 59990u);
    last = stamp;
    usleep(2000);
  }
  EXPECT_TRUE(wrapped);
  // A set value wraps as well: 60005 comes back as a small clock value.
  sim_->SetClock(60000 + 5);  // set values wrap too
  EXPECT_LT(sim_->Clock(), 1000u);
}

TEST_F(SimTest, EchoedFramesComeBackAfterTheAck) {
  sim_->SetStamps(SimStamps::Never);
  sim_->SetEcho(true);
  sim_->SetAck(true);
  OpenChannel();
  Write("t1232AABB\r");
  // The acknowledgement "z\r" (2 bytes) comes before the frame echoed back (10 bytes).
  EXPECT_EQ(ReadBytes(host_, 2 + 10), "z\rt1232AABB\r");
  EXPECT_TRUE(sim_->WaitForFramesSent(1, kLongMs));
}

// ---------------------------------------------------------------- traffic

TEST_F(SimTest, TrafficAsFastAsTheLinkTakesIt) {
  sim_->SetStamps(SimStamps::Never);
  // Each line is 22 bytes, so 10000 frames are 220000 bytes, and the generator has to wait
  // whenever the pty is full.
  const uint64_t count = 10000;  // far more than a pty buffers: the generator must wait
  sim_->StartTraffic(0, count);
  // Traffic started while the channel is closed sends nothing until it opens.
  EXPECT_EQ(ReadAnswer(host_, kQuietMs), "") << "no traffic on a closed channel";
  EXPECT_EQ(sim_->FramesSent(), 0u);
  ASSERT_EQ(Ask("S6"), "\r");
  Write("O\r");  // the answer, then the traffic
  const size_t lineLen = 22;  // 21 characters and CR
  // The leading CR is the answer to "O", so the first frame follows it; the deadline is four times
  // kLongMs for the whole stream.
  std::string got = ReadBytes(host_, 1 + count * lineLen, 4 * kLongMs);
  ASSERT_EQ(got.size(), 1 + count * lineLen);
  EXPECT_EQ(got[0], '\r');
  for (uint64_t n = 0; n < count; ++n)
    ASSERT_EQ(got.substr(1 + n * lineLen, lineLen), SimTrafficFrame(n) + "\r") << n;
  EXPECT_TRUE(sim_->WaitForFramesSent(count, kLongMs));
  EXPECT_EQ(ReadAnswer(host_, kQuietMs), "") << "nothing beyond the count";
  EXPECT_EQ(sim_->FramesSent(), count);
}

TEST_F(SimTest, TrafficAtARateUntilStopped) {
  sim_->SetStamps(SimStamps::Always);
  OpenChannel();
  sim_->StartTraffic(200);
  // Stamps are on, so each line is 21 + 4 + 1 = 26 bytes.
  std::string got = ReadUntil(host_, kLongMs, [](const std::string& s) { return CountCr(s) >= 20; });
  ASSERT_GE(CountCr(got), 20u);
  // The stamp is taken from the output itself because its value is not predictable.
  EXPECT_EQ(got.substr(0, 26), SimTrafficFrame(0) + got.substr(21, 4) + "\r");

  sim_->StopTraffic();
  // The predicate is never true, so this drains for the whole quiet window whatever was already on
  // its way.
  ReadUntil(host_, kQuietMs, [](const std::string&) { return false; });  // what was under way
  uint64_t sent = sim_->FramesSent();
  EXPECT_EQ(ReadAnswer(host_, kQuietMs), "");
  // After the drain no more frames are sent and the count stays put.
  EXPECT_EQ(sim_->FramesSent(), sent);
}

TEST_F(SimTest, TrafficPausesWhileSilent) {
  sim_->SetStamps(SimStamps::Never);
  OpenChannel();
  sim_->SetSilent(true);
  // While silent the five frames are held back, and they all arrive once silence ends: 5 × 22
  // bytes.
  sim_->StartTraffic(0, 5);
  EXPECT_EQ(ReadAnswer(host_, kQuietMs), "");
  sim_->SetSilent(false);
  EXPECT_EQ(CountCr(ReadBytes(host_, 5 * 22)), 5u);
}

// ---------------------------------------------------------------- faults

TEST_F(SimTest, DisconnectHangsUpAndReconnectStartsAfresh) {
  OpenChannel();
  // Disconnect hangs up the tty: poll reports POLLHUP and read returns no data.
  sim_->Disconnect();
  EXPECT_FALSE(sim_->Connected());
  pollfd p = {host_, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kLongMs), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  char c;
  EXPECT_LE(read(host_, &c, 1), 0);

  // Reconnect starts afresh: the channel is closed, the bit rate gone, and the host must open the
  // tty path again.
  ASSERT_TRUE(sim_->Reconnect()) << sim_->Error();
  EXPECT_TRUE(sim_->Connected());
  EXPECT_EQ(sim_->Channel(), SimChannel::Closed);
  EXPECT_EQ(sim_->BitRate(), "");
  close(host_);
  host_ = OpenHost(sim_->TtyPath());
  ASSERT_GE(host_, 0);
  // "O" is refused because the bit rate was lost with the reconnect.
  EXPECT_EQ(Ask("O"), "\a");
  EXPECT_EQ(Ask("S4"), "\r");
}

TEST_F(SimTest, HostMayCloseAndReopenTheTty) {
  ASSERT_EQ(Ask("S4"), "\r");
  // The host closing and reopening its end keeps the adapter's state, so the "S4" set before still
  // lets "O" succeed.
  close(host_);
  host_ = OpenHost(sim_->TtyPath());
  ASSERT_GE(host_, 0);
  EXPECT_EQ(Ask("O"), "\r");
}

TEST(SimLink, SymlinkFollowsTheTtyAndIsRemovedAtStop) {
  char dir[] = "/tmp/zepsimXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string link = std::string(dir) + "/adapter";
  {
    SimOptions opt;
    opt.link = link;
    SimAdapter sim(opt);
    ASSERT_TRUE(sim.Start()) << sim.Error();
    // readlink does not write a terminating NUL, so the buffer is zeroed and one byte is kept
    // back.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(sim.TtyPath(), target);
    int fd = OpenHost(link);
    ASSERT_GE(fd, 0);
    close(fd);
    sim.Stop();
    // Stop removes the link it made, so the directory is empty again for rmdir.
    EXPECT_NE(access(link.c_str(), F_OK), 0);
  }
  rmdir(dir);
}

// What may stand at the link's path before the adapter starts. Only a link
// to a pseudo-terminal that no longer exists (left by an earlier run that
// died) is replaced; everything else stays as it was and the start fails.
struct LinkPlace {
  const char* name;
  const char* linkTarget;  // null: a regular file stands there
  bool replaced;
};

// Each entry is one instance of the parameterized test below, named after its first field.
const LinkPlace kLinkPlaces[] = {
    {"StalePtyLink", "/dev/pts/999999", true},
    {"RegularFile", nullptr, false},
    {"LinkToAFile", "/etc/hostname", false},
    {"DanglingLinkElsewhere", "/tmp/zep-no-such-file", false},
    {"LinkToALivePty", "", false},  // "": the pty of another adapter running now
    {"LinkWithPtsPrefixOnly", "/dev/pts/../null", false},
};

class SimLinkPlace : public ::testing::TestWithParam<LinkPlace> {};

TEST_P(SimLinkPlace, OnlyAStaleLinkIsReplacedAndOnlyOursIsRemoved) {
  const LinkPlace& c = GetParam();
  char dir[] = "/tmp/zepsimXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string link = std::string(dir) + "/adapter";
  // Started in every case so the setup is the same for all; only the "" case links to its tty.
  SimAdapter other;  // owns the live pty of the "" case
  ASSERT_TRUE(other.Start()) << other.Error();
  std::string before;
  if (c.linkTarget == nullptr) {
    int f = open(link.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(f, 0);
    close(f);
  } else {
    // The link target is kept so that a link that was not replaced can be compared with it
    // afterwards.
    before = *c.linkTarget ? c.linkTarget : other.TtyPath();
    ASSERT_EQ(symlink(before.c_str(), link.c_str()), 0);
  }
  SimOptions opt;
  opt.link = link;
  SimAdapter sim(opt);
  EXPECT_EQ(sim.Start(), c.replaced) << sim.Error();
  char target[256] = {};
  // For the regular file readlink fails and n is negative, which the branches below allow for.
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (c.replaced) {
    // The length guard keeps a failed readlink from building a string of negative length.
    EXPECT_EQ(std::string(target, n > 0 ? size_t(n) : 0), sim.TtyPath());
    sim.Stop();
    EXPECT_NE(access(link.c_str(), F_OK), 0);
  } else {
    EXPECT_NE(sim.Error().find("not replaced"), std::string::npos) << sim.Error();
    sim.Stop();
    if (c.linkTarget == nullptr) {
      EXPECT_LT(n, 0);  // still the file
    } else {
      EXPECT_EQ(std::string(target, n > 0 ? size_t(n) : 0), before);
    }
  }
  // Removes whatever still stands there, the file or the kept link; after a replaced link Stop has
  // already removed it.
  unlink(link.c_str());
  rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Places, SimLinkPlace, ::testing::ValuesIn(kLinkPlaces),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimGivenFd, ServesADescriptorHandedIn) {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(m, 0);
  ASSERT_EQ(grantpt(m), 0);
  ASSERT_EQ(unlockpt(m), 0);
  // The host opens the slave end before the adapter starts on the master handed in.
  std::string path = ptsname(m);
  int host = OpenHost(path);
  ASSERT_GE(host, 0);

  SimOptions opt;
  opt.ack = true;
  SimAdapter sim(m, opt);
  ASSERT_TRUE(sim.Start()) << sim.Error();
  // The adapter made no tty of its own here, so its path is empty.
  EXPECT_EQ(sim.TtyPath(), "");
  ASSERT_EQ(write(host, "S4\rO\rt1230\r", 11), 11);
  // Three lines in one write: "S4" and "O" each get a CR and the frame an ack, 4 bytes.
  EXPECT_EQ(ReadBytes(host, 4), "\r\rz\r");

  // The host going away and coming back is served on.
  close(host);
  // Reconnect fails for a descriptor that was handed in, yet the host closing and reopening the
  // slave is still served.
  EXPECT_FALSE(sim.Reconnect());
  host = OpenHost(path);
  ASSERT_GE(host, 0);
  ASSERT_EQ(write(host, "C\r", 2), 2);
  EXPECT_EQ(ReadAnswer(host), "\r");

  // Disconnect still hangs up the slave side, so the host sees POLLHUP.
  sim.Disconnect();
  pollfd p = {host, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kLongMs), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  close(host);
}

TEST(SimLifecycle, StopIsIdempotentAndRestartMakesANewTty) {
  SimAdapter sim;
  // Stop before Start and Stop twice must both be harmless, and Start on a running adapter returns
  // true.
  sim.Stop();  // before Start: harmless
  ASSERT_TRUE(sim.Start());
  ASSERT_TRUE(sim.Start());  // already running
  sim.Stop();
  sim.Stop();
  EXPECT_FALSE(sim.Connected());
  // A restart after Stop serves a tty again, opened by its reported path.
  ASSERT_TRUE(sim.Start()) << sim.Error();
  int host = OpenHost(sim.TtyPath());
  ASSERT_GE(host, 0);
  ASSERT_EQ(write(host, "S4\r", 3), 3);
  EXPECT_EQ(ReadAnswer(host), "\r");
  close(host);
}

// ---------------------------------------------------------------- dialects

SimOptions DialectOptions(const char* name) {
  SimOptions opt;
  // EXPECT rather than ASSERT: an unknown name fails the test and returns default options.
  EXPECT_TRUE(SimAdapter::SimDialect(name, &opt)) << name;
  return opt;
}

// Each dialect from power-on: every line's answer ("" = none at all) and the
// channel it leaves. A mute adapter still executes what it knows.
TEST_F(SimTest, DialectsAnswerAsTheirAdaptersDo) {
  struct Step {
    const char* line;
    const char* answer;
    SimChannel after;
  };
  using C = SimChannel;
  struct Case {
    const char* dialect;
    std::vector<Step> steps;
    // -1 means no "Z" was taken, as in the mute and no-timestamps cases.
    int stampSetting;  // what "Z" left
  };
  const Case cases[] = {
      {"ideal",
       {{"S6", "\r", C::Closed}, {"Z1", "\r", C::Closed}, {"M1", "\a", C::Closed},
        {"L", "\r", C::ListenOnly}, {"t1230", "\a", C::ListenOnly}, {"C", "\r", C::Closed},
        {"O", "\r", C::Open}, {"t1230", "", C::Open}, {"V", "V1011\r", C::Open},
        {"N", "NSIM1\r", C::Open}},
       1},
      {"mute",
       {{"S6", "", C::Closed}, {"Z1", "", C::Closed}, {"L", "", C::Closed},
        {"M1", "", C::Closed}, {"O", "", C::ListenOnly}, {"t1230", "", C::ListenOnly},
        {"M0", "", C::ListenOnly}, {"C", "", C::Closed}, {"M0", "", C::Closed},
        {"O", "", C::Open}, {"t1230", "", C::Open}, {"X", "", C::Open},
        {"F", "F00\r", C::Open}, {"V", "V1011\r", C::Open}},
       -1},
      {"no-timestamps",
       {{"S6", "\r", C::Closed}, {"Z0", "\a", C::Closed}, {"O", "\r", C::Open},
        {"t1230", "", C::Open}},
       -1},
      {"listen-m1",
       {{"S6", "\r", C::Closed}, {"L", "\a", C::Closed}, {"M1", "\r", C::Closed},
        {"M2", "\a", C::Closed}, {"O", "\r", C::ListenOnly}, {"t1230", "\a", C::ListenOnly},
        {"M0", "\a", C::ListenOnly}, {"C", "\r", C::Closed}, {"M0", "\r", C::Closed},
        {"O", "\r", C::Open}, {"r1230", "z\r", C::Open}},
       -1},
      {"polled",
       {{"S8", "\r", C::Closed}, {"Z0", "\r", C::Closed}, {"O", "\r", C::Open},
        {"t1230", "z\r", C::Open}, {"T123456780", "Z\r", C::Open}, {"F", "F00\r", C::Open}},
       0},
      {"usb",
       {{"S8", "\r", C::Closed}, {"Z1", "\r", C::Closed}, {"L", "\r", C::ListenOnly},
        {"t1230", "\a", C::ListenOnly}, {"C", "\r", C::Closed}, {"O", "\r", C::Open},
        {"R123456780", "Z\r", C::Open}},
       1},
  };
  for (const Case& c : cases) {
    SimOptions opt = DialectOptions(c.dialect);
    // Only this dialect's case has acks switched on, so its final "r1230" gets "z\r".
    if (std::string(c.dialect) == "listen-m1") opt.ack = true;  // shows the frame was taken
    // Begin restarts the adapter for every case, so each starts from power-on.
    Begin(opt);
    for (const Step& s : c.steps) {
      // An empty answer is checked with AskQuiet, which waits for the line to be recorded and then
      // watches the quiet window.
      std::string got = s.answer[0] ? Ask(s.line) : AskQuiet(s.line);
      EXPECT_EQ(got, s.answer) << c.dialect << " line " << s.line;
      EXPECT_EQ(sim_->Channel(), s.after) << c.dialect << " line " << s.line;
    }
    EXPECT_EQ(sim_->TimeStampSetting(), c.stampSetting) << c.dialect;
  }
}

TEST(SimDialectNames, KnownNamesOnlyAndDefaultIsIdeal) {
  SimOptions ideal;
  ASSERT_TRUE(SimAdapter::SimDialect("ideal", &ideal));
  SimOptions plain;
  // "ideal" must equal the default options in these four fields.
  EXPECT_EQ(ideal.ack, plain.ack);
  EXPECT_EQ(ideal.mute, plain.mute);
  EXPECT_EQ(ideal.txQueue, plain.txQueue);
  EXPECT_EQ(ideal.tickMs, plain.tickMs);
  for (const std::string& name : SimAdapter::DialectNames())
    EXPECT_TRUE(SimAdapter::SimDialect(name, nullptr)) << name;
  SimOptions opt;
  opt.link = "/tmp/kept";
  // An unknown name returns false; the link is checked after the following "usb" call.
  EXPECT_FALSE(SimAdapter::SimDialect("nonesuch", &opt));
  ASSERT_TRUE(SimAdapter::SimDialect("usb", &opt));
  EXPECT_EQ(opt.link, "/tmp/kept");  // only the dialect's own fields change
  EXPECT_TRUE(opt.ack);
  EXPECT_EQ(opt.txQueue, 16u);
  EXPECT_EQ(opt.tickMs, 1u);
}

TEST_F(SimTest, VersionAndSerialAreChosenOrRefused) {
  SimOptions opt;
  // An empty serial makes "N" refused, as does an empty version for "V" below.
  opt.version = "V0203";
  opt.serial = "";
  Begin(opt);
  EXPECT_EQ(Ask("V"), "V0203\r");
  EXPECT_EQ(Ask("N"), "\a");
  sim_->SetVersion("");
  sim_->SetSerial("NABCD");
  EXPECT_EQ(Ask("V"), "\a");
  EXPECT_EQ(Ask("N"), "NABCD\r");
}

// ---------------------------------------------------------------- the bus

TEST(SimFrameBits, StandardExtendedAndRemoteFrames) {
  const std::pair<const char*, unsigned> cases[] = {
      {"t12381122334455667788", 47 + 64 + (34 + 64) / 4},  // 135
      {"t1230", 47 + 34 / 4},
      {"r1238", 47 + 34 / 4},  // a remote frame carries no data bits
      {"T1234567881122334455667788", 67 + 64 + (54 + 64) / 4},
      {"R123456788", 67 + 54 / 4},
  };
  for (const auto& c : cases) EXPECT_EQ(SimFrameBits(c.first), c.second) << c.first;
  const std::pair<const char*, unsigned> rates[] = {
      {"S0", 10}, {"S4", 125}, {"S6", 500}, {"S8", 1000}, {"s031C", 500}, {"", 500}};
  for (const auto& r : rates) EXPECT_EQ(SimBusKbit(r.first), r.second) << r.first;
}

TEST_F(SimTest, FramesReachTheBusInOrderAndAreCounted) {
  SimOptions opt;
  opt.ack = true;
  Begin(opt);
  OpenChannel();
  Write("t1230\rT123456781AA\rr7FF2\r");
  // Three frames in one write get three acks, "z", "Z", "z", 6 bytes.
  EXPECT_EQ(ReadBytes(host_, 6), "z\rZ\rz\r");
  EXPECT_TRUE(sim_->WaitForFramesOnBus(3, kLongMs));
  EXPECT_EQ(sim_->BusFrames(), (std::vector<std::string>{"t1230", "T123456781AA", "r7FF2"}));
  EXPECT_EQ(sim_->FramesRefused(), 0u);
  // A malformed frame is refused, counted and kept off the bus, which still holds three.
  EXPECT_EQ(Ask("t12"), "\a");  // malformed: refused, counted
  EXPECT_EQ(sim_->FramesRefused(), 1u);
  EXPECT_EQ(sim_->FramesOnBus(), 3u);
}

TEST_F(SimTest, TransmitQueueTakesAcknowledgesRefusesAndDrains) {
  SimOptions opt;
  opt.ack = true;
  opt.echo = true;
  opt.stamps = SimStamps::Never;
  // Two places on a 1 kbit/s bus: each frame stays queued for tens of milliseconds, long enough to
  // see the queue full.
  BeginSlowQueue(2, opt);
  Write("t1230\rt1231AA\rt1232AABB\rT000000010\r");
  // The first two frames are acknowledged when taken; the third and fourth find the queue full and
  // get a BEL each.
  EXPECT_EQ(ReadBytes(host_, 6), "z\rz\r\a\a");  // acknowledged when taken, refused when full
  EXPECT_EQ(sim_->FramesRefused(), 2u);
  EXPECT_EQ(sim_->TxQueued(), 2u);
  EXPECT_EQ(sim_->FramesOnBus(), 0u);
  ASSERT_TRUE(sim_->WaitForFramesOnBus(2, kLongMs));
  EXPECT_EQ(sim_->BusFrames(), (std::vector<std::string>{"t1230", "t1231AA"}));
  // The echo comes only once a frame has left the bus, not when it was taken.
  EXPECT_EQ(ReadBytes(host_, 6 + 8), "t1230\rt1231AA\r");  // echoed from the bus
  EXPECT_EQ(sim_->TxQueued(), 0u);

  // "C" throws the queue away; nothing of it reaches the bus.
  Write("t3000\rt4000\rC\r");
  // The two frames are taken and acknowledged, and then "C" answers and drops both before either
  // reaches the bus.
  EXPECT_EQ(ReadBytes(host_, 5), "z\rz\r\r");
  EXPECT_EQ(sim_->FramesDropped(), 2u);
  EXPECT_EQ(sim_->TxQueued(), 0u);
  EXPECT_EQ(ReadAnswer(host_, kQuietMs), "");
  EXPECT_EQ(sim_->FramesOnBus(), 2u);
}

TEST_F(SimTest, MuteAdapterTakesFramesSilentlyAndCountsTheOnesItCannot) {
  SimOptions opt = DialectOptions("mute");
  opt.txQueue = 1;
  opt.busKbit = 1;
  Begin(opt);
  // The mute dialect answers nothing; with one queue place, the first frame is taken and the next
  // two are refused and counted.
  Write("S6\rO\rt1230\rt2000\rt3000\r");
  ASSERT_TRUE(sim_->WaitForLineCount(5, kLongMs));
  EXPECT_EQ(ReadAnswer(host_, kQuietMs), "");
  EXPECT_EQ(sim_->FramesRefused(), 2u);
  EXPECT_TRUE(sim_->WaitForFramesOnBus(1, kLongMs));
  EXPECT_EQ(sim_->BusFrames(), std::vector<std::string>{"t1230"});
}

TEST_F(SimTest, SwitchingTheQueueOffPutsWhatWaitsOnTheBus) {
  BeginSlowQueue(4);
  Write("t1000\rt2000\rt3000\r");
  // Three lines from OpenChannel and three frames make six.
  ASSERT_TRUE(sim_->WaitForLineCount(6, kLongMs));
  // Switching the queue off puts the waiting frames on the bus at once, in order, so the counts
  // are checked without waiting.
  sim_->SetTxQueue(0);
  EXPECT_EQ(sim_->FramesOnBus(), 3u);
  EXPECT_EQ(sim_->BusFrames(), (std::vector<std::string>{"t1000", "t2000", "t3000"}));
}

// ---------------------------------------------------------------- bus state

TEST_F(SimTest, BusOffRefusesFramesAndIsReportedAsTheDialectDoes) {
  // Begin restarts the adapter on each pass, so the counters start again from zero.
  for (bool onPoll : {false, true}) {
    SimOptions opt;
    opt.statusOnPoll = onPoll;
    Begin(opt);
    OpenChannel();
    sim_->SetBusOff(true);
    EXPECT_TRUE(sim_->BusOff());
    // Without statusOnPoll a change of status is sent unprompted as an "F" line; with it, the host
    // learns it only by polling.
    if (!onPoll) { EXPECT_EQ(ReadAnswer(host_), "F80\r"); }
    EXPECT_EQ(Ask("t1230"), "\a") << onPoll;
    EXPECT_EQ(sim_->FramesRefused(), 1u);
    // The flag byte has no bus-off bit: 0x80 is the bus error on the way
    // there. The controller's state is what "f" tells.
    EXPECT_EQ(Ask("F"), "F80\r");
    EXPECT_EQ(Ask("f"), "f: node_sts=BUS_OFF, last_err_code=1, err_cnt_tx_rx=[0xFF, 0x00], "
                        "est_bus_load_percent=0\r");
    // 0xA0 is the bus error and error-passive flags together.
    sim_->SetStatusFlags(kSimStatusBusError | kSimStatusErrorPassive);
    if (!onPoll) { EXPECT_EQ(ReadAnswer(host_), "FA0\r"); }
    sim_->SetBusOff(false);
    // Clearing bus-off also drops the bus error flag, leaving error passive: "F20".
    if (!onPoll) { EXPECT_EQ(ReadAnswer(host_), "F20\r"); }
    sim_->SetStatusFlags(kSimStatusErrorPassive);  // no change: nothing sent
    // Default options do not acknowledge, so a frame taken after bus-off ends gets no answer.
    EXPECT_EQ(AskQuiet("t1230"), "") << "taken: no ack, nothing else waits";
    EXPECT_TRUE(sim_->WaitForFramesOnBus(1, kLongMs));
    EXPECT_EQ(Ask("F"), "F20\r");
    // Tx 0x80 and rx 0x7F are reported as error passive.
    sim_->SetErrorCounters(0x80, 0x7F);
    EXPECT_EQ(Ask("f"), "f: node_sts=ER_PSSV, last_err_code=0, err_cnt_tx_rx=[0x80, 0x7F], "
                        "est_bus_load_percent=0\r");
  }
}

TEST_F(SimTest, NodeStatusIsUnknownWhereTheDialectSaysSo) {
  SimOptions opt;
  // Without node status "f" is refused; the bus load set here appears once it is known.
  opt.knowsNodeStatus = false;
  opt.busLoadPercent = 10;
  Begin(opt);
  EXPECT_EQ(Ask("f"), "\a");
  sim_->SetKnowsNodeStatus(true);
  EXPECT_EQ(Ask("f"), "f: node_sts=ER_ACTV, last_err_code=0, err_cnt_tx_rx=[0x00, 0x00], "
                      "est_bus_load_percent=10\r");
}

TEST_F(SimTest, QueueWaitsThroughBusOff) {
  BeginSlowQueue(4);
  Write("t1230\r");
  // Three lines from OpenChannel plus the frame.
  ASSERT_TRUE(sim_->WaitForLineCount(4, kLongMs));
  sim_->SetBusOff(true);
  // The default options report bus-off unprompted.
  EXPECT_EQ(ReadAnswer(host_), "F80\r");
  // While bus-off the queued frame waits and does not reach the bus, and it goes out once bus-off
  // ends.
  EXPECT_FALSE(sim_->WaitForFramesOnBus(1, kQuietMs));
  sim_->SetBusOff(false);
  EXPECT_TRUE(sim_->WaitForFramesOnBus(1, kLongMs));
}

// ---------------------------------------------------------------- link ticks

TEST_F(SimTest, BytesWaitForTheLinkTickAndLeaveTogether) {
  SimOptions opt;
  // With a tick this long, bytes are held until the tick changes.
  opt.tickMs = 3600 * 1000;  // no tick comes within the test
  opt.stamps = SimStamps::Never;
  Begin(opt);
  Write("S6\r");
  ASSERT_TRUE(sim_->WaitForLineCount(1, kLongMs));
  sim_->Inject("t1230");
  Write("O\r");
  ASSERT_TRUE(sim_->WaitForLineCount(2, kLongMs));
  EXPECT_EQ(ReadAnswer(host_, kQuietMs), "");
  // Nothing has been written yet, so the held bytes are waiting, not in transit.
  EXPECT_EQ(sim_->BytesSent(), 0u);
  sim_->SetTickMs(0);
  // A zero tick releases what waited in the order it was made: the "S6" answer, the injected
  // frame, then the "O" answer.
  EXPECT_EQ(ReadBytes(host_, 8), "\rt1230\r\r");

  // With a 5 ms tick, the answer and the frame arrive well within the read's timeout.
  sim_->SetTickMs(5);  // a short tick sends what waits
  EXPECT_EQ(Ask("C"), "\r");
  sim_->Inject("t1231");
  EXPECT_EQ(ReadBytes(host_, 6), "t1231\r");
}

}  // namespace
