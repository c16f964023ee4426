// The local speech service as a real child process on the DataBaker
// endpoint's loopback port. Each test runs in a network namespace of its own,
// so the fixed port is always free. The service's request log (its standard
// error) goes to a file, and its reply mode can be changed between requests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kuv::test {

class ChildProcess;

class SpeechServiceTest : public testing::Test {
protected:
    SpeechServiceTest();
    ~SpeechServiceTest() override;

    void SetUp() override;

    // Applies from the next request on.
    void set_mode(const std::string& word) const;

    // The service's log lines, one per request it answered, in the order of
    // its answers; waits until `count` are there.
    std::vector<std::string> served_requests(std::size_t count) const;

    static bool decodes_as_mp3(const std::string& bytes);

private:
    std::string log_path_;
    std::string mode_path_;
    std::unique_ptr<ChildProcess> service_;
};

}  // namespace kuv::test
