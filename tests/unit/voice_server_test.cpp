// The voice server's text preparation, seen through the request URL it has
// the client build. Requests to a real speech service are tested in
// speech_service/.
#include "parlomat/speech/voice_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kuvlogger/kuv_logger.h"

namespace kuv {
namespace {

// Checks how text is prepared for speech without a service: with its last argument true,
// generate_tts_data_blocking returns the request URL, which is compared whole with the one built
// here. The speed, pitch, volume and voice in it are fixed, so a change to the server's settings
// must be made here too.
std::string baidu_url(const std::string& encoded_text)
{
    return PARLOMAT_BAIDU_ENDPOINT + std::string("/text2audio?tex=") + encoded_text +
           "&lan=zh&cuid=8322578&ctp=1&tok=&spd=5&pit=5&vol=9&per=0";
}

TEST(VoiceServer, RemovesOnlyPlainSpacesAndAppliesTheFixedVoice)
{
    struct Case {
        std::string text;
        std::string encoded;
    };
    // Every byte is percent-encoded, plain letters too: a becomes %61. Tabs, line feeds and the
    // three-byte ideographic space are kept. Its literal is split because the b after \x80 would
    // be read as another hex digit.
    const std::vector<Case> cases = {
        {"abc", "%61%62%63"},
        {"a b  c", "%61%62%63"},
        {"  abc ", "%61%62%63"},
        {"a\tb\nc", "%61%09%62%0A%63"},
        {"\xE4\xBD\xA0 \xE5\xA5\xBD", "%E4%BD%A0%E5%A5%BD"},
        {"a\xE3\x80\x80"
         "b",
         "%61%E3%80%80%62"},
    };
    voiceServer server;
    for (const Case& c : cases) {
        EXPECT_EQ(server.generate_tts_data_blocking(c.text, 5, true), baidu_url(c.encoded));
    }
}

TEST(VoiceServer, TextOfSpacesMakesNoRequestAndNoLogLine)
{
    voiceServer server;
    // At the lowest level no line is filtered out, so empty output means that nothing was logged.
    log::set_level("parlomat", log::Level::trace);
    for (const bool using_url : {false, true}) {
        for (const std::string text : {"", " ", "   "}) {
            testing::internal::CaptureStdout();
            const std::string result = server.generate_tts_data_blocking(text, 5, using_url);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_EQ(result, "");
        }
    }
}

}  // namespace
}  // namespace kuv
