// What the tool says about the input it was given: bad input shown safely
// (a terminal must not execute what a file holds), a bounded number of
// warnings about it, and counts in words.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// text as it may be printed: control characters, DEL, bytes above 0x7F and
// the backslash escaped (\x1b, \x00, \\), cut after max characters of
// the input with "..." added.
std::string ShownInput(const std::string &text, size_t max = 64);

// "1 frame", "2 frames": the count and the word in the form it takes.
std::string Counted(uint64_t n, const char *one, const char *many);

// Warnings about lines of the input: the first `limit` are passed to the
// sink, the rest only counted; Finish passes one line with their number.
class InputWarnings {
public:
    static constexpr unsigned long kLimit = 20;
    using Sink = std::function<void(const std::string &)>;

    explicit InputWarnings(Sink sink, unsigned long limit = kLimit) : sink_(std::move(sink)), limit_(limit) {}
    // "line N: text".
    void Line(unsigned long number, const std::string &text);
    void Finish();
    unsigned long Count() const { return count_; }

private:
    Sink sink_;
    unsigned long limit_;
    unsigned long count_ = 0;
    bool finished_ = false;
};
