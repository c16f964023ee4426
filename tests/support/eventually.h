// Polling to a deadline: how a test waits for another thread or process.
// The one polling loop of the tests.
#pragma once

#include <chrono>
#include <thread>

namespace kuv::test {

// Polls `check` until what it returns holds (converts to true) or `timeout`
// has passed, and returns its last result: a bool, an optional, an
// AssertionResult. While `may_change()` is false nothing more can come, so
// the poll ends early; `may_change` is asked before each check, so the last
// check sees all that was written before the end. `pace` is the pause
// between checks: a check that reads another process's files is paced
// slower than one of a variable.
template <class Check, class MayChange>
auto eventually_while(Check check, MayChange may_change, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds pace = std::chrono::milliseconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const bool last = !may_change();
        auto result = check();
        if (static_cast<bool>(result) || last || std::chrono::steady_clock::now() >= deadline) {
            return result;
        }
        std::this_thread::sleep_for(pace);
    }
}

template <class Check>
auto eventually(Check check, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds pace = std::chrono::milliseconds(5))
{
    return eventually_while(
        check, [] { return true; }, timeout, pace);
}

}  // namespace kuv::test
