// One thread per accepted connection, with a way to end them all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

namespace sim {

class ConnectionThreads {
public:
    using Work = std::function<void(boost::asio::ip::tcp::socket&)>;

    ConnectionThreads() = default;
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;
    ~ConnectionThreads();

    // Runs `work` on the socket in a thread of its own, then closes the
    // socket. Called from the accepting thread only.
    void start(boost::asio::ip::tcp::socket socket, Work work);

    // Sleeps for `delay` in a connection thread; false when stop_and_join
    // cut the sleep short.
    bool pause(std::chrono::milliseconds delay);

    // Shuts every open connection down, which fails its blocked reads and
    // writes, and joins all threads. Called from the accepting thread.
    void stop_and_join();

private:
    struct Connection {
        std::thread thread;
        int fd = -1;
        bool open = true;
    };

    void join_finished();

    // Guards connections_ (the fd and open fields), and stopping_. A
    // connection's socket is closed under it, so a shutdown never reaches a
    // descriptor number that was already reused.
    std::mutex mtx_;
    std::condition_variable stop_cv_;
    std::list<Connection> connections_;
    bool stopping_ = false;
};

}  // namespace sim
