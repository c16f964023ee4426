/*
 * Runs the local speech service as a child process for each test and talks to it through two
 * files: one it reads its mode from, and one that collects its requests.
 */
#include "speech_service_fixture.h"

#include <cstdio>

#include "mp3_probe.h"
#include "service_process.h"

namespace kuv::test {

SpeechServiceTest::SpeechServiceTest() = default;

SpeechServiceTest::~SpeechServiceTest() = default;

// The shell takes the word after its script as $0, here the log's path, and the rest as "$@", the
// service's command. Only stderr is redirected, so "ready" can still be read from the process, and
// no test starts before it.
void SpeechServiceTest::SetUp()
{
    const std::string dir = sim::test::make_temp_dir();
    log_path_ = dir + "/requests.log";
    mode_path_ = dir + "/mode";
    // The shell only redirects the log and then becomes the service.
    service_ = std::make_unique<sim::test::ServiceProcess>(std::vector<std::string>{
        "/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", log_path_, PARLOMAT_TTS_SERVICE_BINARY, "--listen",
        "127.0.0.1", "--port", PARLOMAT_TTS_TEST_PORT, "--mode", "normal", "--mode-file",
        mode_path_});
    ASSERT_EQ(service_->read_line(), "ready") << sim::test::read_file(log_path_);
}

// Replaced in one step, so that the service never reads half a word.
void SpeechServiceTest::set_mode(const std::string& word) const
{
    sim::test::write_file(mode_path_ + ".new", word + "\n");
    std::rename((mode_path_ + ".new").c_str(), mode_path_.c_str());
}

std::vector<std::string> SpeechServiceTest::served_requests(std::size_t count) const
{
    return sim::test::wait_for_lines(log_path_, count);
}

bool SpeechServiceTest::decodes_as_mp3(const std::string& bytes)
{
    const std::string path = sim::test::make_temp_dir() + "/speech.mp3";
    sim::test::write_file(path, bytes);
    return sim::decode_mp3_file(path).has_value();
}

}  // namespace kuv::test
