// A log file with every level on, in a temporary file that goes with the
// object; for tests that look at the lines a component writes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "log/log.h"

class TempLogFile {
public:
    TempLogFile() = default;
    TempLogFile(const TempLogFile &) = delete;
    TempLogFile &operator=(const TempLogFile &) = delete;
    ~TempLogFile() {
        LogClose();
        if (!path_.empty())
            std::remove(path_.c_str());
    }

    bool Open() {
        char name[] = "/tmp/zep_logXXXXXX";
        int fd = mkstemp(name);
        if (fd < 0)
            return false;
        close(fd);
        path_ = name;
        LogInitLock();
        return LogOpen(path_.c_str(), 0xFFFFFFFFu) == 0;
    }

    // Read without closing: every line is flushed as it is written.
    std::string Read() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string path_;
};
