// A log file in a fresh temporary directory, opened through the log's own
// routines, and helpers that read back what was written.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempDir();
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/trace.log";
        LogReset();
        ASSERT_EQ(LogInitLock(), 0);
    }

    void TearDown() override
    {
        LogShutdown();
        std::filesystem::remove_all(dir_);
    }

    // A directory of our own (mkdtemp is not on every platform).
    static std::string MakeTempDir()
    {
        std::random_device random;
        for (int tries = 0; tries < 100; ++tries) {
            auto dir = std::filesystem::path(::testing::TempDir()) / ("zeplog" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(dir, error))
                return dir.string();
        }
        return {};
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
