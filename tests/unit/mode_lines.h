// The lines an adapter received, without what the driver says on its own:
// the open's "C", "V" and "N", the "F" and "f" polls of the bus state, and
// the "M0" before a normal "O" that takes an adapter out of a listen-only
// mode an earlier user may have left it in. What is left are the lines of
// the mode commands and the frames.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> WithoutDriverLines(const std::vector<std::string> &lines)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &l = lines[i];
        bool openClose = l == "C" && i + 1 < lines.size() && lines[i + 1] == "V";
        bool leaveListen = l == "M0" && i + 1 < lines.size() && lines[i + 1] == "O";
        if (!openClose && !leaveListen && l != "V" && l != "N" && l != "F" && l != "f")
            out.push_back(l);
    }
    return out;
}
