// The voice server with the speech service's health, in front of the local
// speech service over real HTTP and on a clock of the test's own: which
// syntheses reach the service while it is down, the probe after the pause,
// the recovery, and a speech cache that answers all the while.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "parlomat/speech/speech_cache.h"
#include "parlomat/speech/speech_service_health.h"
#include "parlomat/speech/voice_server.h"
#include "tests/support/files.h"
#include "tests/support/in_process/daemon_log.h"
#include "tests/support/speech_service/speech_service_fixture.h"

namespace kuv {
namespace {

using std::chrono::seconds;
using testing::Contains;
using testing::HasSubstr;

class SpeechDown : public test::SpeechServiceTest {
protected:
    std::unique_ptr<voiceServer> server_with(std::unique_ptr<SpeechCache> cache = nullptr)
    {
        return std::make_unique<voiceServer>(std::move(cache), SpeechServiceHealth([this] { return now_; }));
    }

    struct Synthesis {
        std::string audio;
        SpeechOrigin origin = SpeechOrigin::uncached;
        SpeechServiceNote service;
    };

    static Synthesis synthesize(voiceServer& server, const std::string& text)
    {
        Synthesis synthesis;
        synthesis.audio = server.generate_tts_data_blocking(text, 5, false, &synthesis.origin, &synthesis.service);
        return synthesis;
    }

    // The requests the service has taken so far, each one's synthesis over.
    std::size_t requests_after(std::size_t at_least) const { return served_requests(at_least).size(); }

    std::chrono::steady_clock::time_point now_{seconds(1000)};
    test::DaemonLog log_;
};

TEST_F(SpeechDown, WhileDownNoRequestIsMadeUntilTheProbeAndASuccessEndsIt)
{
    const auto server = server_with();
    set_mode("down");
    for (const char* text : {"一", "二"}) {
        const Synthesis failed = synthesize(*server, text);
        EXPECT_EQ(failed.audio, "");
        EXPECT_TRUE(failed.service.failed);
    }
    EXPECT_EQ(requests_after(2), 2u);
    EXPECT_THAT(log_.messages(), Contains(HasSubstr("the speech service is down after 2 failed syntheses")));

    // Left alone: nothing reaches the service, even once it is back.
    set_mode("normal");
    for (const char* text : {"三", "四", "五"}) {
        const Synthesis skipped = synthesize(*server, text);
        EXPECT_EQ(skipped.audio, "");
        EXPECT_TRUE(skipped.service.failed);
        EXPECT_TRUE(skipped.service.down);
        now_ += seconds(9);
    }
    // The pause is over: the next answer probes, and the service is down
    // again, so the pause doubles.
    now_ += seconds(3);
    set_mode("down");
    EXPECT_TRUE(synthesize(*server, "六").service.down);
    EXPECT_EQ(requests_after(3), 3u);
    now_ += seconds(59);
    set_mode("normal");
    EXPECT_EQ(synthesize(*server, "七").audio, "");
    now_ += seconds(1);
    const Synthesis back = synthesize(*server, "八");
    EXPECT_TRUE(decodes_as_mp3(back.audio));
    EXPECT_FALSE(back.service.failed);
    EXPECT_FALSE(back.service.down);
    EXPECT_TRUE(back.service.came_back);
    const std::vector<std::string> requests = served_requests(4);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_THAT(requests[3], HasSubstr("-> 200"));
    EXPECT_FALSE(synthesize(*server, "九").service.came_back);
    EXPECT_EQ(requests_after(5), 5u);
}

TEST_F(SpeechDown, TheCacheAnswersWhileTheServiceIsDownAndKeepsNoFailure)
{
    const std::string dir = test::make_temp_dir("/tmp/speech-down-");
    const auto server = server_with(open_speech_cache(dir + "/speech", 1u << 20));
    const Synthesis fetched = synthesize(*server, "晴天");
    ASSERT_TRUE(decodes_as_mp3(fetched.audio));
    set_mode("down");
    synthesize(*server, "一");
    EXPECT_TRUE(synthesize(*server, "二").service.down);

    const Synthesis hit = synthesize(*server, "晴天");
    EXPECT_EQ(hit.origin, SpeechOrigin::cache_hit);
    EXPECT_EQ(hit.audio, fetched.audio);
    EXPECT_FALSE(hit.service.failed);
    EXPECT_TRUE(hit.service.down);
    const Synthesis miss = synthesize(*server, "一");
    EXPECT_EQ(miss.origin, SpeechOrigin::cache_miss);
    EXPECT_TRUE(miss.service.failed);
    EXPECT_EQ(requests_after(3), 3u) << "the hit and the skipped miss asked nothing";

    // Back: the texts that failed were never kept, so they are asked for.
    set_mode("normal");
    now_ += seconds(30);
    const Synthesis again = synthesize(*server, "一");
    EXPECT_EQ(again.origin, SpeechOrigin::cache_miss);
    EXPECT_TRUE(decodes_as_mp3(again.audio));
    EXPECT_TRUE(again.service.came_back);
    EXPECT_EQ(requests_after(4), 4u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kuv
