// Polls a condition for tests that wait on other threads: generous bound,
// no fixed sleeps.
#pragma once

#include <chrono>
#include <thread>

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(30))
{
    auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
