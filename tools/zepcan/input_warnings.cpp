/*
 * Escapes input text for printing, puts counts into words, and limits the number of per-line
 * warnings, counting the rest for a single summary line.
 */
#include "zepcan/input_warnings.h"

#include <cstdio>

std::string ShownInput(const std::string &text, size_t max)
{
    std::string out;
    size_t n = text.size() < max ? text.size() : max;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Backslashes are doubled, so a literal "\x1b" in the input can't be mistaken for an
        // escaped byte.
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (n < text.size())
        out += "...";
    return out;
}

std::string Counted(uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void InputWarnings::Line(unsigned long number, const std::string &text)
{
    // count_ grows on every call, so Count also includes the warnings that were not shown.
    if (++count_ <= limit_)
        sink_("line " + std::to_string(number) + ": " + text);
}

void InputWarnings::Finish()
{
    // finished_ makes a second call print no second summary.
    if (finished_ || count_ <= limit_)
        return;
    finished_ = true;
    sink_(Counted(count_ - limit_, "more warning", "more warnings") + " about input lines not shown");
}
