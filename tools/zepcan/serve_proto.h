// The text protocol of zepcan serve (the socketcand protocol, docs/socketcand.md):
// cutting the byte stream of a client into elements "< ... >", reading the
// commands in them, and writing the server's elements. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zepslcan.h"

// An element is bounded: a client cannot make the server hold an endless line.
constexpr size_t kElementMax = 512;

// Cuts what a client sends into elements. Bytes between elements may be
// blanks or line ends; anything else there, and an element longer than
// kElementMax, is an error the caller answers (the element is then skipped
// up to its '>').
class ElementReader {
public:
    enum class Result { None, Element, Error };
    // Takes bytes as they come; then Next until it gives None.
    void Feed(const char *data, size_t size);
    Result Next(std::string &element, std::string &error);
    // An element has begun and not yet ended (for the half-line time-out).
    bool Partial() const { return inElement_ || !pending_.empty(); }

private:
    std::string buffer_;
    size_t pos_ = 0;
    std::string pending_;  // the element read so far
    bool inElement_ = false;
    bool skipping_ = false;  // an overlong element: skip to its '>'
    bool junk_ = false;      // junk seen outside elements, not yet reported
};

enum class Verb {
    Open, RawMode, BcmMode, ControlMode, IsoTpMode, Echo, Send, Add, Update, Delete, Filter, MuxFilter,
    Subscribe, Unsubscribe, Statistics, BusTiming, BusControl,
};

// One command of a client, checked: identifiers, lengths and data are in range.
struct ServeCommand {
    Verb verb = Verb::Echo;
    std::string name;        // open, and the bus of B and C
    CanMsg frame{};          // send, add, update: identifier, flags, data
    uint32_t secs = 0;       // add, filter, subscribe: the interval
    uint32_t usecs = 0;
    uint8_t mask[8] = {};    // filter: the data mask, frame.Flags holds its length
    uint32_t intervalMs = 0; // statistics
};

// Reads the inside of one element (without "<" and ">"). False with err set
// ("unknown command", "bad identifier ..."): the caller answers it.
bool ParseServeCommand(const std::string &element, ServeCommand &cmd, std::string &err);

// The key of an identifier: the identifier with the extended flag in bit 31.
uint32_t FrameKey(const CanMsg &msg);

// The server's elements. After the handshake each begins with a line feed:
// python-can 4.1 drops the character after the last whole element of each
// read, and that must not be the '<' of the next (docs/socketcand.md). The
// handshake answers are sent alone and bare.
constexpr char kHi[] = "< hi >";
constexpr char kOk[] = "< ok >";
// "\n< frame 123 23.424242 1A220344 >"; own frames (sent through this server)
// carry the word "own" after the data, remote frames "remote LEN".
std::string FrameElement(const CanMsg &msg, bool own);
// "\n< error 040 23.424242 >": an error frame of this SocketCAN class.
std::string ErrorFrameElement(uint32_t errorClass, uint32_t sec, uint32_t usec);
// "\n< error TEXT >" (characters that would end the element become blanks).
std::string ErrorTextElement(const std::string &text);
std::string EchoElement();
std::string StatElement(uint64_t rxBytes, uint64_t rxFrames, uint64_t txBytes, uint64_t txFrames);

// The error classes the server uses besides the bus states (SocketCAN's):
// a frame not known to be sent (time-out), and a lost frame / overflow
// (controller problem, as SocketCAN reports a full receive buffer).
constexpr uint32_t kErrorClassTxTimeout = 0x001;
constexpr uint32_t kErrorClassOverflow = 0x004;
