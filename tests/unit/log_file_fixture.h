// A log file in a fresh temporary directory, opened through the log's own
// routines, and helpers that read back what was written.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "zeplogXXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/trace.log";
        LogReset();
        ASSERT_EQ(LogInitLock(), 0);
    }

    void TearDown() override
    {
        LogShutdown();
        std::filesystem::remove_all(dir_);
    }

    void Open(uint32_t flags) { ASSERT_EQ(LogOpen(path_.c_str(), flags), 0); }

    static std::string ReadFile(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

    // Read without closing: every line must already be flushed.
    std::string Contents() const { return ReadFile(path_); }

    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(Contents());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::string dir_;
    std::string path_;
};
