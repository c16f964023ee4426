// The text-to-speech client against the local speech service over real HTTP:
// real speech, and the ways a service can answer with something else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KelbotASR.h"
#include "speech_service_fixture.h"

namespace kuv::external {
namespace {

using testing::HasSubstr;

class TtsClientReplies : public test::SpeechServiceTest {
protected:
    std::string synthesize(const std::string& text, long timeout = 5)
    {
        return client_.get_tts_pcm(text, "", 5, 5, 9, 0, timeout);
    }

    KelbotASR client_;
};

TEST_F(TtsClientReplies, RealSpeechDecodesAsMp3)
{
    const std::string audio = synthesize("\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C hello 123");
    EXPECT_TRUE(decodes_as_mp3(audio)) << audio.size() << " bytes";
}

TEST_F(TtsClientReplies, OnlyACompleteReplyNamingAudioMp3WithinTheLimitsIsAudio)
{
    enum class Outcome { empty, speech, filler };
    struct Case {
        std::string mode;
        long timeout;
        Outcome outcome;
        size_t filler_bytes;  // of 'x', for Outcome::filler
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"fixed-body=1000", 5, Outcome::filler, 1000, "got data size = 1000"},
        {"content-type=text/html", 5, Outcome::empty, 0, "Content-Type: text/html"},
        {"content-type=audio/mpeg", 5, Outcome::empty, 0, "Content-Type: audio/mpeg"},
        {"status=500", 5, Outcome::speech, 0, "HTTP/1.1 500 Internal Server Error"},
        {"status=404", 5, Outcome::speech, 0, "HTTP/1.1 404 Not Found"},
        {"fixed-body=0", 5, Outcome::empty, 0, "got data size = 0"},
        {"close-mid-body", 5, Outcome::empty, 0, "curl_easy_perform() failed: "},
        {"slow=3000", 1, Outcome::empty, 0, "curl_easy_perform() failed: Timeout was reached"},
        {"fixed-body=8388608", 5, Outcome::filler, k_max_reply_body, "got data size = 8388608"},
        {"oversize=8388609", 5, Outcome::empty, 0, "reply body exceeds 8388608 bytes"},
        {"oversize=9000000", 5, Outcome::empty, 0, "reply body exceeds 8388608 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        set_mode(c.mode);
        testing::internal::CaptureStdout();
        const std::string audio = synthesize("abc", c.timeout);
        const std::string log = testing::internal::GetCapturedStdout();

        switch (c.outcome) {
            case Outcome::empty:
                EXPECT_EQ(audio.size(), 0u);
                break;
            case Outcome::speech:
                EXPECT_TRUE(decodes_as_mp3(audio));
                break;
            case Outcome::filler:
                EXPECT_EQ(audio, std::string(c.filler_bytes, 'x'));
                break;
        }
        EXPECT_THAT(log, HasSubstr(c.logged));
        EXPECT_THAT(log, HasSubstr("get_tts_pcm exit"));
    }
}

TEST_F(TtsClientReplies, NothingOfThePreviousReplyLeaksIntoTheNext)
{
    struct Case {
        std::string first_mode;
        std::string second_mode;
        std::string second_result;
    };
    const std::vector<Case> cases = {
        {"fixed-body=1000", "content-type=text/html", ""},
        {"normal", "fixed-body=10", "xxxxxxxxxx"},
        {"fixed-body=1000", "close-mid-body", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_mode + " then " + c.second_mode);
        set_mode(c.first_mode);
        EXPECT_NE(synthesize("abc"), "");
        set_mode(c.second_mode);
        EXPECT_EQ(synthesize("abc"), c.second_result);
    }
}

}  // namespace
}  // namespace kuv::external
