#include "sim/tts/connection_threads.h"

#include <sys/socket.h>

#include <iterator>

namespace sim {

ConnectionThreads::~ConnectionThreads()
{
    stop_and_join();
}

void ConnectionThreads::start(boost::asio::ip::tcp::socket socket, Work work)
{
    const std::lock_guard<std::mutex> lock(mtx_);
    join_finished();
    connections_.emplace_back();
    const auto connection = std::prev(connections_.end());
    connection->fd = socket.native_handle();
    // The new thread reaches `connection` only under mtx_, which is held
    // until its thread field is set.
    connection->thread = std::thread([this, connection, socket = std::move(socket), work = std::move(work)]() mutable {
        work(socket);
        const std::lock_guard<std::mutex> closing(mtx_);
        boost::system::error_code ignored;
        socket.close(ignored);
        connection->open = false;
    });
}

bool ConnectionThreads::pause(std::chrono::milliseconds delay)
{
    std::unique_lock<std::mutex> lock(mtx_);
    return !stop_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

void ConnectionThreads::stop_and_join()
{
    {
        const std::lock_guard<std::mutex> lock(mtx_);
        stopping_ = true;
        for (const Connection& connection : connections_) {
            if (connection.open) {
                ::shutdown(connection.fd, SHUT_RDWR);
            }
        }
    }
    stop_cv_.notify_all();
    for (Connection& connection : connections_) {
        if (connection.thread.joinable()) {
            connection.thread.join();
        }
    }
    connections_.clear();
}

// Called with mtx_ held. A thread marked closed takes no lock any more, so
// joining it here cannot wait on us.
void ConnectionThreads::join_finished()
{
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->open) {
            ++it;
            continue;
        }
        it->thread.join();
        it = connections_.erase(it);
    }
}

}  // namespace sim
