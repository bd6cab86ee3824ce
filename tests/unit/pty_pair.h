// A pseudo-terminal pair standing in for a serial adapter: the port under
// test opens the slave by its path, the test plays the adapter on the master.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "unit/wait_until.h"

class PtyPair {
public:
    PtyPair()
    {
        char name[256] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << strerror(errno);
            return;
        }
        path_ = name;
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPair()
    {
        CloseSlave();
        HangUp();
    }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    const std::string &Path() const { return path_; }
    int Master() const { return master_; }

    // The test's own slave descriptor keeps the pair from hanging up until
    // the port under test holds the slave; drop it after that.
    void CloseSlave()
    {
        if (slave_ >= 0)
            close(slave_);
        slave_ = -1;
    }
    // The adapter goes away.
    void HangUp()
    {
        if (master_ >= 0)
            close(master_);
        master_ = -1;
    }

    // What the port sent, waiting up to 5 s for want bytes.
    std::string Read(size_t want)
    {
        std::string got;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.size() < want && std::chrono::steady_clock::now() < until) {
            pollfd p {master_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0)
                got.append(buf, size_t(n));
        }
        return got;
    }
    void Write(const std::string &s)
    {
        ASSERT_EQ(write(master_, s.data(), s.size()), ssize_t(s.size()));
    }

private:
    int master_ = -1, slave_ = -1;
    std::string path_;
};
