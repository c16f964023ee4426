// The text-to-speech client against the local speech service over real HTTP:
// real speech, and the ways a service can answer with something else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KelbotASR.h"
#include "tests/support/speech_service/speech_service_fixture.h"

namespace kuv::external {
namespace {

using testing::HasSubstr;
using testing::Not;

class TtsClientReplies : public test::SpeechServiceTest {
protected:
    // The service's speech, which starts with an MP3 frame, and nothing of
    // a header block before or within it.
    static bool is_speech_alone(const std::string& audio)
    {
        return decodes_as_mp3(audio) && audio.compare(0, 1, "\xFF") == 0 &&
               audio.find("HTTP/1.1") == std::string::npos && audio.find("Content-Type") == std::string::npos;
    }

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

// Audio is a complete final reply of status 200 whose own Content-Type is
// audio/mp3, within the size limit; nothing of a header block reaches it.
TEST_F(TtsClientReplies, OnlyACompleteReplyOf200TypedAudioMp3WithinTheLimitsIsAudio)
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
        {"normal", 5, Outcome::speech, 0, "is_valid_data got tts success"},
        {"content-type=text/html", 5, Outcome::empty, 0, "Content-Type: text/html"},
        {"content-type=audio/mpeg", 5, Outcome::empty, 0, "Content-Type: audio/mpeg"},
        {"content-type=text/html; x=audio/mp3", 5, Outcome::empty, 0, "not speech: status 200, content type text/html"},
        {"content-type=Audio/MP3; charset=binary", 5, Outcome::speech, 0, "is_valid_data got tts success"},
        {"html-naming-mp3", 5, Outcome::empty, 0, "X-Accept-Formats: audio/mp3"},
        // The speech itself, typed audio/mp3, under a status that is not 200.
        {"status=500", 5, Outcome::empty, 0, "HTTP/1.1 500 Internal Server Error"},
        {"status=503", 5, Outcome::empty, 0, "not speech: status 503, content type audio/mp3"},
        {"status=404", 5, Outcome::empty, 0, "HTTP/1.1 404 Not Found"},
        {"status=301", 5, Outcome::empty, 0, "not speech: status 301, content type audio/mp3"},
        {"status=206", 5, Outcome::empty, 0, "not speech: status 206, content type audio/mp3"},
        {"interim=100", 5, Outcome::speech, 0, "is_valid_data got tts success"},
        {"interim=103", 5, Outcome::speech, 0, "is_valid_data got tts success"},
        {"chunked=1000", 5, Outcome::speech, 0, "is_valid_data got tts success"},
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
                EXPECT_TRUE(is_speech_alone(audio)) << audio.substr(0, 40);
                break;
            case Outcome::filler:
                EXPECT_EQ(audio, std::string(c.filler_bytes, 'x'));
                break;
        }
        EXPECT_THAT(log, HasSubstr(c.logged));
        EXPECT_THAT(log, HasSubstr("get_tts_pcm exit"));
    }
}

// Each callback call logs its own lines while there are few; a reply that
// comes in a byte at a time makes one summing line instead of four lines a
// byte.
TEST_F(TtsClientReplies, OnlyTheFirstCallbackCallsOfATransferLogLinesOfTheirOwn)
{
    constexpr size_t k_log_bound = 64 * 1024;
    const std::string text = "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C hello 123, one two three four five";
    struct Case {
        std::string mode;
        bool summed_up;
    };
    const std::vector<Case> cases = {{"normal", false}, {"chunked=1", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        set_mode(c.mode);
        testing::internal::CaptureStdout();
        const std::string audio = synthesize(text);
        const std::string log = testing::internal::GetCapturedStdout();

        EXPECT_TRUE(is_speech_alone(audio)) << audio.size() << " bytes";
        EXPECT_THAT(log, HasSubstr("curl_header_cb after append data and exit."));
        EXPECT_THAT(log, HasSubstr("curl_write_cb after append data and exit."));
        if (c.summed_up) {
            EXPECT_THAT(log, HasSubstr("more callback calls with "));
            EXPECT_LT(log.size(), k_log_bound) << "for a reply of " << audio.size() << " bytes";
        } else {
            EXPECT_THAT(log, Not(HasSubstr("not logged one by one")));
        }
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
