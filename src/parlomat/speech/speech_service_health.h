// speech_down_cue's view of the speech service: after failed syntheses in a
// row it counts as down, and the answers leave it alone for a pause instead
// of each waiting out the request's time limit; then one answer tries it
// again. A failure doubles the pause, up to a longest one; a success ends
// it. The voice server holds one with the setting on and uses it under its
// request lock.
#pragma once

#include <chrono>
#include <functional>

namespace kuv {

constexpr int k_failures_before_pause = 2;
constexpr std::chrono::seconds k_first_pause{30};
constexpr std::chrono::seconds k_longest_pause{300};

// What a synthesis made of the speech service.
struct SpeechServiceNote {
    // Asked without speech back, or left alone while it is down.
    bool failed = false;
    // Down after this synthesis.
    bool down = false;
    // This synthesis found it answering again.
    bool came_back = false;
};

class SpeechServiceHealth {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit SpeechServiceHealth(Clock clock = std::chrono::steady_clock::now);

    // False while a pause lasts: the service is not to be asked.
    bool may_ask() const;
    // The outcome of a request to the service, into `note`; a change is
    // logged under `caller`.
    void note_request(bool answered, SpeechServiceNote& note, const char* caller);
    bool down() const { return pause_.count() > 0; }

private:
    Clock clock_;
    int failures_in_a_row_ = 0;
    std::chrono::seconds pause_{0};  // none while the service is up
    std::chrono::steady_clock::time_point pause_end_;
};

}  // namespace kuv
