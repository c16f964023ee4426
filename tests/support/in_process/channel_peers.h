// Real operating-system stand-ins for the peer side of the service channels:
// a System V segment the test owns, processes started under chosen program
// names, and a peer that reports the signals it receives.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "posix/shm_attachment.h"
#include "tests/support/child_process.h"
#include "tests/support/in_process/daemon_record.h"

namespace kuv::test {

// A segment attached read-write for the test's whole life, so the test sees
// every byte a post leaves behind, and removed when it goes.
class SharedSegment {
public:
    // Created by the test.
    SharedSegment(key_t key, size_t size)
        : SharedSegment(ShmSegment(::shmget(key, size, IPC_CREAT | IPC_EXCL | 0600)), size)
    {}

    // Made by another process, as a service makes its mailbox.
    SharedSegment(ShmSegment segment, size_t size) : size_(size), segment_(std::move(segment))
    {
        if (!segment_.valid()) {
            ADD_FAILURE() << "shmget: " << std::strerror(errno);
            return;
        }
        attachment_ = ShmAttachment(segment_.id());
        if (!attachment_.attached()) {
            ADD_FAILURE() << "shmat: " << std::strerror(errno);
        }
    }

    int id() const { return segment_.id(); }

    void set_mode(unsigned short mode)
    {
        shmid_ds info{};
        ASSERT_EQ(::shmctl(id(), IPC_STAT, &info), 0);
        info.shm_perm.mode = mode;
        ASSERT_EQ(::shmctl(id(), IPC_SET, &info), 0);
    }

    void fill(char byte)
    {
        if (attachment_.attached()) {
            std::memset(attachment_.data(), byte, size_);
        }
    }

    // Bytes [from, to) of the segment.
    std::string bytes(size_t from, size_t to) const
    {
        if (!attachment_.attached()) {
            return {};
        }
        return std::string(attachment_.data() + from, to - from);
    }

private:
    size_t size_;
    // Detached before the segment is removed.
    ShmSegment segment_;
    ShmAttachment attachment_;
};

// `program` (by default `sleep`) started with the command line `argv0`
// followed by `args`, once /proc shows that command line: posix_spawn
// returns when exec has replaced the child's memory, but the kernel fills in
// the new command line a moment later.
inline ChildProcess named_process(const std::string& argv0, std::vector<std::string> args = {"600"},
                                  const std::string& program = "/usr/bin/sleep", ChildOutput output = {})
{
    args.insert(args.begin(), argv0);
    ChildProcess process(args, std::move(output), program);
    const bool shown = eventually(
        [&] {
            std::string first;
            std::ifstream cmdline("/proc/" + std::to_string(process.pid()) + "/cmdline");
            return std::getline(cmdline, first, '\0') && first == argv0;
        },
        std::chrono::seconds(30));
    if (!shown) {
        ADD_FAILURE() << "pid " << process.pid() << " never showed the command line " << argv0;
    }
    return process;
}

// A signal as the peer received it.
struct ReceivedSignal {
    int signal = 0;
    int code = 0;
    pid_t sender = 0;
    int value = 0;
};

// A service peer under the program name `argv0` (the signal recorder): it
// takes the channel's user signals instead of being ended by them and
// reports each one, in order. `args` as signal_recorder_main.cpp has them.
class SignalRecorder {
public:
    explicit SignalRecorder(const std::string& argv0, std::vector<std::string> args = {})
        : process_(named_process(argv0, std::move(args), PARLOMAT_SIGNAL_RECORDER, piped_output()))
    {
        std::istringstream ready(next_line());
        std::string word;
        if (!(ready >> word) || word != "ready") {
            ADD_FAILURE() << argv0 << " did not start";
        }
        ready >> mailbox_id_;
    }

    pid_t pid() const { return process_.pid(); }
    // The mailbox it made, or -1.
    int mailbox_id() const { return mailbox_id_; }
    // Kills and reaps the peer now; its pid is free for another.
    void stop() { process_.stop(SIGKILL); }

    // The next signal the peer received, waited for up to a generous deadline.
    std::optional<ReceivedSignal> next()
    {
        std::istringstream line(next_line());
        ReceivedSignal received;
        if (line >> received.signal >> received.code >> received.sender >> received.value) {
            return received;
        }
        return std::nullopt;
    }

    // True when nothing reached the peer before a marker queued now. Any
    // user signal sent earlier is pending by now and is taken before it.
    bool received_nothing()
    {
        union sigval marker {};
        marker.sival_int = k_marker;
        if (::sigqueue(pid(), SIGWINCH, marker) != 0) {
            ADD_FAILURE() << "sigqueue: " << std::strerror(errno);
            return false;
        }
        const auto received = next();
        return received && received->signal == SIGWINCH && received->value == k_marker;
    }

private:
    static constexpr int k_marker = 7;

    std::string next_line() { return process_.read_line(std::chrono::seconds(30)); }

    ChildProcess process_;
    int mailbox_id_ = -1;
};

// A service as it runs on the speaker: a process under the service's name
// that made its own mailbox of `size` bytes under `key`. The mailbox stays
// until the peer goes, even when its process is stopped first.
struct ServicePeer {
    ServicePeer(const std::string& name, key_t key, size_t size, std::vector<std::string> more_args = {})
        : process(name, with_mailbox(key, size, std::move(more_args))), mailbox(ShmSegment(process.mailbox_id()), size)
    {}

    static std::vector<std::string> with_mailbox(key_t key, size_t size, std::vector<std::string> more_args)
    {
        std::vector<std::string> args{"--mailbox", std::to_string(key), std::to_string(size)};
        args.insert(args.end(), more_args.begin(), more_args.end());
        return args;
    }

    SignalRecorder process;
    SharedSegment mailbox;
};

// The pid of a process that has ended and been reaped.
inline pid_t pid_of_a_gone_process()
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}

}  // namespace kuv::test
