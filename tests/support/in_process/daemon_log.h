// A sink on the daemon's logger that hands each debug message to a test's
// hook on the thread that logs it, before the logging call returns. A test
// thereby sees what else the daemon had done at the moment a message was
// written, or holds a thread at that point.
#pragma once

#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kuvlogger/kuv_logger.h"

namespace kuv::test {

class MessageHook final : public spdlog::sinks::sink {
public:
    using Hook = std::function<void(const std::string& message)>;

    explicit MessageHook(Hook hook) : hook_(std::move(hook)) {}

    // Takes no lock of its own, so a hook that blocks one thread never holds
    // up another thread's messages.
    void log(const spdlog::details::log_msg& msg) override
    {
        hook_(std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    Hook hook_;
};

// While it lives, `hook` sees every message of the logger "parlomat". Make
// it before any other thread logs, and let it go once they have stopped: the
// logger's sink list is not guarded.
class HookedDaemonMessages {
public:
    explicit HookedDaemonMessages(MessageHook::Hook hook)
        : logger_(log::get("parlomat")), sink_(std::make_shared<MessageHook>(std::move(hook)))
    {
        log::set_level("parlomat", log::Level::debug);
        logger_->sinks().push_back(sink_);
    }
    HookedDaemonMessages(const HookedDaemonMessages&) = delete;
    HookedDaemonMessages& operator=(const HookedDaemonMessages&) = delete;

    ~HookedDaemonMessages()
    {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }

private:
    log::logger_ptr logger_;
    std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace kuv::test
