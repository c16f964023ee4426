// Polling to a deadline: how a test waits for another thread or process.
#pragma once

#include <chrono>
#include <thread>

namespace kuv::test {

// Polls `holds` until it is true or `timeout` has passed.
template <class Predicate>
bool eventually(Predicate holds, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kuv::test
