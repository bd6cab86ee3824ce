// What the driver finds out about the adapter on the link - whether it
// answers command lines, which time-stamp and listen-only commands it knows,
// whether it tells its bus state when asked with "F" - and the device
// variables that show it or force a choice.
//
// The SLCAN adapters in use differ: some never answer a command (no CR, no
// BEL), some do not know "Z", some open listen-only with "M1" + "O" instead
// of "L", some report their bus state only when asked. The driver learns this
// at open (the "V" and "N" questions) and at each start, and adapts.
#pragma once

#include <atomic>
#include <cstdint>

struct SlcanDevice;

// Values of the force variables (AdapterAnswers, TimeStampSource,
// ListenOnlyCommand) and of the read-only "...Found" variables. 0 means
// "learn" in a force variable and "not known yet" in a found one.
constexpr uint32_t DIALECT_LEARN = 0;
constexpr uint32_t ANSWERS_YES = 1;     // AdapterAnswers: CR or BEL for every command
constexpr uint32_t ANSWERS_NO = 2;      // commands paced, silence taken as acceptance
constexpr uint32_t STAMPS_ADAPTER = 1;  // TimeStampSource: the adapter's clock ("Z" taken)
constexpr uint32_t STAMPS_PC = 2;       // PC time for the adapter-time modes
constexpr uint32_t STAMPS_FALLBACK = 3; // the adapter's clock where "Z" is taken, else PC time
constexpr uint32_t LISTEN_L = 1;        // ListenOnlyCommand: "L"
constexpr uint32_t LISTEN_M1 = 2;       // "M1" then "O" ("M0" before a normal start)
constexpr uint32_t POLL_ANSWERED = 1;   // StatusPollFound: "F" answered with a status line
constexpr uint32_t POLL_UNANSWERED = 2; // not answered: not asked again until the next open

// LastCommandFailure: why the last start failed (LastCommandLine names the line).
constexpr uint32_t CMD_FAIL_NONE = 0;
constexpr uint32_t CMD_FAIL_REFUSED = 1;  // the adapter answered BEL
constexpr uint32_t CMD_FAIL_SILENT = 2;   // the adapter did not answer
constexpr uint32_t CMD_FAIL_LINK = 3;     // the line could not be written
constexpr uint32_t CMD_FAIL_SETTING = 4;  // the bit-rate setting is unusable; nothing sent

// LinkOpenFailure: why the last open did not reach the adapter.
constexpr uint32_t OPEN_FAIL_NONE = 0;
constexpr uint32_t OPEN_FAIL_NOT_FOUND = 1;
constexpr uint32_t OPEN_FAIL_IN_USE = 2;    // another process holds the port
constexpr uint32_t OPEN_FAIL_DENIED = 3;    // no permission
constexpr uint32_t OPEN_FAIL_OTHER = 4;

// Longest wait for the answer to a command line.
constexpr uint32_t SLCAN_REPLY_WAIT_MS = 100;
// Pause after each command line to an adapter that does not answer.
constexpr uint32_t SLCAN_MUTE_PACE_MS = 5;
// Commands without CR or BEL, before any was heard, that make an adapter one
// that does not answer (the "C" of the open and the "C" of the first start),
// once it has shown that it speaks SLCAN at all.
constexpr uint32_t SLCAN_SILENT_TO_LEARN = 2;
// Longest verbatim bit-timing command (CanBitTimingText), without CR.
constexpr uint32_t SLCAN_BIT_TIMING_TEXT_MAX = 32;
// Longest command line the driver sends, without CR.
constexpr uint32_t SLCAN_COMMAND_MAX = SLCAN_BIT_TIMING_TEXT_MAX;

// The bus-state variables as last shown (the main thread's own).
struct SlcanBusShown {
    uint32_t BusErrors = 0;
    uint32_t Malformed = 0;
    uint32_t NodeLines = 0;
    uint32_t NodeState = 0;
    uint32_t ErrorsTx = 0;
    uint32_t ErrorsRx = 0;
    uint32_t BusLoad = 0;
};

// The main thread's record of what it learned since the open.
struct SlcanDialect {
    uint32_t AnswersForced = DIALECT_LEARN;  // AdapterAnswers as read at the command
    bool Heard = false;        // a command got CR or BEL since the open
    uint32_t SilentRun = 0;    // commands without CR or BEL while none was heard
    // Evidence that an SLCAN adapter is behind the link: an answer line to a
    // question, or (against these marks taken at the open) a status line, an
    // "f" answer or a frame line.
    bool Spoke = false;
    uint32_t StatusLinesAtOpen = 0;
    uint32_t NodeLinesAtOpen = 0;
    uint64_t FramesAtOpen = 0;
    uint32_t ListenFound = DIALECT_LEARN;
    bool ModeM1 = false;       // "M1" was taken: a normal start first sends "M0"
    bool NoModeCommand = false;  // "M0" was refused or not answered: not sent again
    uint32_t PollFound = DIALECT_LEARN;
    uint32_t NodePollFound = DIALECT_LEARN;  // "f", as PollFound is "F"
    SlcanBusShown Shown;
    uint32_t PollIntervalMs = 0;  // StatusPollInterval as read at the start
    uint32_t NextPollMs = 0;
    // The time-stamp mode asks for the adapter's clock, which this adapter
    // does not give: the decoder uses PC time instead. Read by the
    // TimeStampMode hook on any thread.
    std::atomic<bool> PcStamps{false};
};

// How one command line was answered.
enum class SlcanReply {
    Accepted,    // an empty line (CR)
    Refused,     // BEL
    Answered,    // the answer line asked for ("V...", "N...", "Fxx")
    Silent,      // nothing within the wait
    LinkFailed,  // the write failed; the transport is closed
    Invalid,     // the line is empty or too long; nothing was sent
};

// Sends one command line (without CR) and waits for its answer: up to the
// device's reply wait for an answering adapter, SLCAN_MUTE_PACE_MS for one that does
// not answer. answerLetter 0 waits for CR or BEL; a letter also takes an
// answer line beginning with it ("F" waits for a status line).
SlcanReply SlcanSendLine(SlcanDevice *dev, const char *line, char answerLetter);
// SlcanSendLine plus what the answer teaches about the adapter: 0 when the
// line counts as taken (accepted, answered, or unanswered by an adapter that
// never answers), -1 otherwise; *reply (optional) gets the answer.
int32_t SlcanCommandLine(SlcanDevice *dev, const char *line, SlcanReply *reply = nullptr,
                         char answerLetter = 0);
// True once the adapter has shown on this link, since the open, that it
// speaks SLCAN: CR or BEL to a command, an answer line to a question, a
// status line or a frame line.
bool SlcanAdapterSpoke(const SlcanDevice *dev);

// Open: forgets what was learned, reads the force variables, closes the
// adapter's channel ("C": the device starts with the channel closed, and an
// adapter left open by an earlier user must not stream meanwhile; its answer
// is the first evidence of whether the adapter answers), asks "V" and "N"
// and keeps the answers. Runs on the main thread; always 0.
int32_t SlcanProbeAdapter(SlcanDevice *dev);
// Reads the force variables before a mode command and clears the last failure.
void SlcanDialectRefresh(SlcanDevice *dev);
// Start after the "C": bit rate, time stamps, open (normal or listen-only).
// 0, -1 (a line was refused or not answered), -2 (unusable bit-rate setting).
int32_t SlcanStartChannel(SlcanDevice *dev, bool listen);
// Records why a start failed, for LastCommandFailure/LastCommandLine.
void SlcanRecordFailure(SlcanDevice *dev, uint32_t why, const char *line);
// The bit rate in bit/s that a bit-rate line sets, as far as it can be told
// ("S0".."S8", "s" with 4 digits of SJA1000 registers at 16 MHz); 0 otherwise.
uint32_t SlcanBitRateOfLine(const char *line);
// True for a usable CanBitTimingText: 1 to 32 printable ASCII characters.
bool SlcanBitTimingTextValid(const char *text);
// Sets the decoder's time-stamp mode from TimeStampMode and PcStamps.
void SlcanApplyTsMode(SlcanDevice *dev);
// Writes AdapterDialect, the learned choices in words.
void SlcanDescribeDialect(SlcanDevice *dev);

// Bus state by polling "F" and "f" while the channel runs: the loop's wait
// shortened to the next poll, and the poll itself (-1 when the link failed).
uint32_t SlcanPollWait(SlcanDevice *dev, uint32_t waitMs);
int32_t SlcanPollBusState(SlcanDevice *dev);
// The bus errors, malformed lines and the controller's state told by "f",
// shown in the device variables where they changed.
void SlcanShowBusState(SlcanDevice *dev);
