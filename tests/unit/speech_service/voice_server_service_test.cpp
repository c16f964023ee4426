// The voice server in front of the local speech service: what reaches the
// service, and one request at a time whatever the number of callers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "parlomat/speech/voice_server.h"
#include "tests/support/speech_service/speech_service_fixture.h"

namespace kuv {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

const std::string k_served_prefix =
    "parlomat_tts_service: /tts?user_id=speech&domain=1&language=zh&speed=5&volume=9&pitch=5&text=";

class VoiceServerSpeech : public test::SpeechServiceTest {
protected:
    voiceServer server_;
};

// The client's own log lines that open and close one request, with the text
// of the request in the opening mark.
std::vector<std::string> request_marks(const std::string& log)
{
    std::vector<std::string> marks;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto request = line.find("] get_tts_pcm request_txt: ");
        if (request != std::string::npos) {
            marks.push_back("start " + line.substr(line.rfind(' ') + 1));
        } else if (line.find("] get_tts_pcm exit") != std::string::npos) {
            marks.push_back("end");
        }
    }
    return marks;
}

TEST_F(VoiceServerSpeech, SendsTheTextWithoutSpacesAndReturnsItsSpeech)
{
    const std::string audio = server_.generate_tts_data_blocking("a b  c", 5, false);
    EXPECT_TRUE(decodes_as_mp3(audio));
    EXPECT_THAT(served_requests(1),
                ElementsAre(k_served_prefix + "%61%62%63 -> 200, " + std::to_string(audio.size()) + " bytes"));
}

TEST_F(VoiceServerSpeech, TextOfSpacesNeverReachesTheService)
{
    EXPECT_EQ(server_.generate_tts_data_blocking("   ", 5, false), "");
    // A later request shows the service running; it must be the first it saw.
    EXPECT_NE(server_.generate_tts_data_blocking("x", 5, false), "");
    EXPECT_THAT(served_requests(1), ElementsAre(testing::StartsWith(k_served_prefix + "%78 -> 200")));
}

TEST_F(VoiceServerSpeech, ConcurrentCallersAreServedOneAfterTheOther)
{
    // Slow replies hold each transfer open long enough for the other caller
    // to reach the service, were it let through.
    set_mode("slow=500");
    std::array<std::string, 2> audio;
    testing::internal::CaptureStdout();
    {
        std::thread first([&] { audio[0] = server_.generate_tts_data_blocking("a", 5, false); });
        std::thread second([&] { audio[1] = server_.generate_tts_data_blocking("b", 5, false); });
        first.join();
        second.join();
    }
    const std::vector<std::string> marks = request_marks(testing::internal::GetCapturedStdout());

    EXPECT_TRUE(decodes_as_mp3(audio[0]));
    EXPECT_TRUE(decodes_as_mp3(audio[1]));
    ASSERT_THAT(marks, testing::AnyOf(ElementsAre("start a", "end", "start b", "end"),
                                      ElementsAre("start b", "end", "start a", "end")));
    const bool a_first = marks[0] == "start a";
    EXPECT_THAT(served_requests(2), ElementsAre(HasSubstr(a_first ? "text=%61 " : "text=%62 "),
                                                HasSubstr(a_first ? "text=%62 " : "text=%61 ")));
}

TEST_F(VoiceServerSpeech, ServiceThatDoesNotAnswerInTimeGivesNoAudio)
{
    set_mode("slow=3000");
    EXPECT_EQ(server_.generate_tts_data_blocking("abc", 1, false), "");
}

// With an abandon and no wake-up waiting, the transfer runs as without one.
TEST_F(VoiceServerSpeech, AnAbandonThatNoWakeupWantsLeavesTheSpeechWhole)
{
    SynthesisAbandon abandon;
    for (const std::string mode : {"normal", "chunked=7", "slow=300"}) {
        SCOPED_TRACE(mode);
        set_mode(mode);
        EXPECT_TRUE(decodes_as_mp3(server_.generate_tts_data_blocking("abc", 5, false, nullptr, nullptr, &abandon)));
    }
}

// A wake-up that begins to wait cuts the transfer to a service that keeps
// silent: the client names the cut, not the time limit it would otherwise
// have run into.
TEST_F(VoiceServerSpeech, AWakeupThatBeginsToWaitCutsTheTransfer)
{
    set_mode("slow=20000");
    SynthesisAbandon abandon;
    testing::internal::CaptureStdout();
    std::string audio = "unset";
    std::thread synthesis(
        [&] { audio = server_.generate_tts_data_blocking("abc", 10, false, nullptr, nullptr, &abandon); });
    // Most likely into the transfer's wait; a wake-up that comes before the
    // transfer cuts it as well (the next case).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SynthesisAbandon::Waiting waiting(&abandon);
    synthesis.join();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(audio, "");
    EXPECT_THAT(log, HasSubstr("get_tts_pcm curl_easy_perform() failed: Operation was aborted by an application "
                               "callback"));
    EXPECT_THAT(log, testing::Not(HasSubstr("Timeout was reached")));
}

// A transfer that starts while a wake-up already waits is cut before it
// gets anywhere.
TEST_F(VoiceServerSpeech, ATransferStartedWhileAWakeupWaitsIsCut)
{
    SynthesisAbandon abandon;
    const SynthesisAbandon::Waiting waiting(&abandon);
    testing::internal::CaptureStdout();
    EXPECT_EQ(server_.generate_tts_data_blocking("abc", 5, false, nullptr, nullptr, &abandon), "");
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("aborted by an application callback"));
}

}  // namespace
}  // namespace kuv
