// How the daemon's own calls below the platform's interfaces say that they
// failed: one line for the debug log that names the call, what it was made
// on, and the system's reason ("rename to /tmp/tts_file.mp3 failed:
// Operation not permitted"). The caller decides what the failure costs and
// logs it once. src/posix/ keeps the system's own form (a bool and errno),
// and the platform's interfaces keep theirs (-1, an empty result).
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace kuv {

// The words for an errno value. The value is passed in: the caller takes it
// as the failed call left it, before anything else (an allocation) may
// change errno.
inline std::string errno_text(int error)
{
    return std::generic_category().message(error);
}

// Empty when the work was done.
class [[nodiscard]] Failure {
public:
    Failure() = default;
    explicit Failure(std::string why) : why_(std::move(why)) {}

    // "<call> <subject> failed: <errno text>"; without a subject, "<call>
    // failed: <errno text>".
    static Failure of_call(const std::string& call, const std::string& subject, int error)
    {
        return Failure(call + (subject.empty() ? "" : " " + subject) + " failed: " + errno_text(error));
    }

    bool failed() const { return !why_.empty(); }
    const std::string& why() const { return why_; }

private:
    std::string why_;
};

// A value, or the failure that kept the call from making it.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}              // NOLINT(google-explicit-constructor)
    Result(Failure failure) : failure_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)

    explicit operator bool() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return &*value_; }
    const Failure& failure() const { return failure_; }

private:
    std::optional<T> value_;
    Failure failure_;
};

}  // namespace kuv
