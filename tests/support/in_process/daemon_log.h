// The daemon's debug log (the logger "parlomat") and its standard output, as a
// test that runs the daemon's code in its own process reads them.
//
// A DaemonLog keeps every message written while it lives, from any thread,
// and may hand each one to a hook on the thread that logs it, before the
// logging call returns: a test thereby sees what else the daemon had done at
// the moment a message was written, or holds a thread at that point.
#pragma once

#include <gtest/gtest.h>

#include <spdlog/sinks/sink.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "kuvlogger/kuv_logger.h"
#include "posix/unique_fd.h"
#include "tests/support/eventually.h"

namespace kuv::test {

class DaemonLog;

namespace daemon_log_detail {

// The one sink through which every DaemonLog reads the logger. It joins the
// logger's sink list once, as the process starts (below), and stays: that
// list is not guarded, so changing it while another thread logs would be a
// race, while the logs registered here come and go under a lock of their
// own.
class Dispatch final : public spdlog::sinks::sink {
public:
    static Dispatch& instance()
    {
        static const std::shared_ptr<Dispatch> dispatch = [] {
            auto made = std::make_shared<Dispatch>();
            log::get("parlomat")->sinks().push_back(made);
            return made;
        }();
        return *dispatch;
    }

    void add(DaemonLog* added)
    {
        const std::unique_lock<std::shared_mutex> lock(mtx_);
        logs_.push_back(added);
    }

    // Once it returns, no thread is inside the log's hook.
    void remove(DaemonLog* removed)
    {
        const std::unique_lock<std::shared_mutex> lock(mtx_);
        logs_.erase(std::remove(logs_.begin(), logs_.end(), removed), logs_.end());
    }

    // Shared, so that a hook that holds one thread never holds up another
    // thread's messages.
    void log(const spdlog::details::log_msg& msg) override;
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::shared_mutex mtx_;
    std::vector<DaemonLog*> logs_;
};

// Before main, so before any thread of a test can log.
inline const bool k_dispatch_joined = (Dispatch::instance(), true);

}  // namespace daemon_log_detail

class DaemonLog {
public:
    using Hook = std::function<void(const std::string& message)>;

    // `hook`, when given, gets each message after it is kept. The daemon's
    // messages are debug lines, so the logger is set to write them.
    explicit DaemonLog(Hook hook = {}) : hook_(std::move(hook))
    {
        log::set_level("parlomat", log::Level::debug);
        daemon_log_detail::Dispatch::instance().add(this);
    }
    DaemonLog(const DaemonLog&) = delete;
    DaemonLog& operator=(const DaemonLog&) = delete;
    ~DaemonLog() { daemon_log_detail::Dispatch::instance().remove(this); }

    std::vector<std::string> messages() const
    {
        const std::lock_guard<std::mutex> lock(mtx_);
        return messages_;
    }

    // The messages kept since the last take, for a test that checks one step
    // after another.
    std::vector<std::string> take()
    {
        const std::lock_guard<std::mutex> lock(mtx_);
        return std::exchange(messages_, {});
    }

    // Whether a message holding `part` is written before eventually's
    // deadline: for a message of another thread.
    bool comes_to_hold(const std::string& part) const
    {
        return eventually([&] {
            const auto kept = messages();
            return std::any_of(kept.begin(), kept.end(),
                               [&](const std::string& message) { return message.find(part) != std::string::npos; });
        });
    }

private:
    friend class daemon_log_detail::Dispatch;

    void take_message(const std::string& message)
    {
        {
            const std::lock_guard<std::mutex> lock(mtx_);
            messages_.push_back(message);
        }
        // Outside the lock: a hook may hold its thread here.
        if (hook_) {
            hook_(message);
        }
    }

    const Hook hook_;
    mutable std::mutex mtx_;
    std::vector<std::string> messages_;
};

inline void daemon_log_detail::Dispatch::log(const spdlog::details::log_msg& msg)
{
    const std::shared_lock<std::shared_mutex> lock(mtx_);
    if (logs_.empty()) {
        return;
    }
    const std::string message(msg.payload.data(), msg.payload.size());
    for (DaemonLog* each : logs_) {
        each->take_message(message);
    }
}

// The daemon's messages, from any thread, while `action` ran.
template <typename Action>
std::vector<std::string> debug_messages_of(Action&& action)
{
    const DaemonLog daemon_log;
    std::forward<Action>(action)();
    return daemon_log.messages();
}

// What `action` wrote to standard output, the logger's lines with their time,
// name and level included. Kept in memory rather than in a file under /tmp,
// which some tests remove.
template <typename Action>
std::string stdout_of(Action&& action)
{
    std::fflush(stdout);
    const UniqueFd saved(::dup(STDOUT_FILENO));
    const UniqueFd captured(::memfd_create("captured_stdout", MFD_CLOEXEC));
    if (!saved.valid() || !captured.valid()) {
        ADD_FAILURE() << "cannot capture standard output: " << std::strerror(errno);
        return {};
    }
    ::dup2(captured.get(), STDOUT_FILENO);
    action();
    std::fflush(stdout);
    ::dup2(saved.get(), STDOUT_FILENO);

    std::string output;
    char buffer[4096];
    ssize_t n = 0;
    ::lseek(captured.get(), 0, SEEK_SET);
    while ((n = ::read(captured.get(), buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<size_t>(n));
    }
    return output;
}

}  // namespace kuv::test
