/*
 * Runs the speech service as a child process for each test and works with it through two files in
 * a temporary directory: the test writes the mode file, and the service's standard error becomes
 * the request log. SetUp() must see the ready line before a test body may send requests.
 */
#include "tests/support/speech_service/speech_service_fixture.h"

#include <cstdio>

#include "sim/services/mp3_probe.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace kuv::test {

// Constructor and destructor are defined here because the header only declares ChildProcess, and
// std::unique_ptr needs the full type to delete it.
SpeechServiceTest::SpeechServiceTest() = default;

SpeechServiceTest::~SpeechServiceTest() = default;

void SpeechServiceTest::SetUp()
{
    const std::string dir = make_temp_dir();
    // The shell gets this path as $0 and the service's command as $@, so neither is parsed as
    // shell text.
    log_path_ = dir + "/requests.log";
    mode_path_ = dir + "/mode";
    // The shell only redirects the log and then becomes the service.
    service_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", log_path_,
                                 build_setting(PARLOMAT_SIM_DIR, "tts_service"), "--listen", "127.0.0.1", "--port",
                                 PARLOMAT_TTS_TEST_PORT, "--mode", "normal", "--mode-file", mode_path_},
        piped_output());
    ASSERT_EQ(service_->read_line(), "ready") << read_file(log_path_);
}

// Replaced in one step, so that the service never reads half a word.
void SpeechServiceTest::set_mode(const std::string& word) const
{
    write_file(mode_path_ + ".new", word + "\n");
    std::rename((mode_path_ + ".new").c_str(), mode_path_.c_str());
}

std::vector<std::string> SpeechServiceTest::served_requests(std::size_t count) const
{
    return wait_for_lines(log_path_, count);
}

bool SpeechServiceTest::decodes_as_mp3(const std::string& bytes)
{
    const std::string path = make_temp_dir() + "/speech.mp3";
    write_file(path, bytes);
    return sim::decode_mp3_file(path).has_value();
}

}  // namespace kuv::test
