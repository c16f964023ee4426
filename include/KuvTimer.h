// One-shot, re-armable timer with its own event loop.
//
// Threads: run() and every handler execute on the one thread that calls run()
// (the timer thread). startTimer() and cancelTimer() may be called from any
// thread, including from inside a handler; an internal mutex keeps those calls
// from overlapping. stop() and post() may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "parlomat/base/mutex.h"

namespace kuv {

class KuvTimer {
public:
    KuvTimer()
        : io_free_work_(std::make_unique<work_guard>(io_service_.get_executor())),
          steady_timer_(std::make_unique<boost::asio::steady_timer>(io_service_))
    {}
    KuvTimer(const KuvTimer&) = delete;
    KuvTimer& operator=(const KuvTimer&) = delete;

    ~KuvTimer()
    {
        steady_timer_.reset();
        io_free_work_.reset();
    }

    void run() { io_service_.run(); }

    // run() returns once the handler now running (if any) has returned;
    // queued handlers are never called.
    void stop() { io_service_.stop(); }

    // handler is called once on the timer thread, after the handlers already
    // due, unless the loop is stopped first.
    template <typename Func>
    void post(Func handler)
    {
        boost::asio::post(io_service_, std::move(handler));
    }

    // handler is called once on the timer thread with success when `sec`
    // seconds have passed, or with operation_aborted when the wait is
    // cancelled or re-armed first.
    template <typename Func>
    void startTimer(int sec, Func handler) EXCLUDES(mtx_)
    {
        const MutexLocker lock(mtx_);
        if (is_timer_on_) {
            steady_timer_->cancel();
        }
        is_timer_on_ = true;
        steady_timer_->expires_after(std::chrono::seconds(sec));
        steady_timer_->async_wait([handler](const boost::system::error_code& error) { handler(error); });
    }

    // An expired wait is not affected: its handler runs (or ran) with success.
    void cancelTimer() EXCLUDES(mtx_)
    {
        const MutexLocker lock(mtx_);
        if (!is_timer_on_) {
            return;
        }
        is_timer_on_ = false;
        steady_timer_->cancel();
    }

    // From startTimer until the next cancelTimer; an expiry does not clear it.
    bool is_timer_on() EXCLUDES(mtx_)
    {
        const MutexLocker lock(mtx_);
        return is_timer_on_;
    }

private:
    using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    // The record names mtx_ in its lock order.
    friend struct app_data;

    boost::asio::io_context io_service_;
    std::unique_ptr<work_guard> io_free_work_;
    std::unique_ptr<boost::asio::steady_timer> steady_timer_ GUARDED_BY(mtx_);
    // Guards is_timer_on_ and every operation on steady_timer_. Held only for
    // the call, never while a handler runs, so handlers may call back in;
    // takes no lock of ours.
    Mutex mtx_;
    bool is_timer_on_ GUARDED_BY(mtx_) = false;  // from startTimer until the next cancelTimer
};

}  // namespace kuv
