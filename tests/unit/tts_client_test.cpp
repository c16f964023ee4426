// The text-to-speech client without a speech service: its request URLs, its
// callbacks fed the way libcurl feeds them, and a service that is not there.
// The replies of a real service are tested in speech_service/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KelbotASR.h"

namespace kuv::external {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

// Checks the request URLs the client builds, what its libcurl callbacks collect, and how a
// transfer that cannot succeed ends. The URL tests compare whole strings, with the text
// percent-encoded byte by byte. For the callbacks, deliver plays libcurl's part and feeds header
// lines and then body pieces into one CurlData, whose header, body and size are checked
// afterwards. Tests that look at the log capture standard output around a single call.
const std::string k_databaker_query = "/tts?user_id=speech&domain=1&language=zh&speed=5&volume=9&pitch=5&text=";

TEST(TtsClientUrl, DataBakerUrlCarriesEveryByteOfTheTextPercentEncoded)
{
    struct Case {
        std::string text;
        std::string encoded;
    };
    // Letters and digits are encoded too, so "A" becomes %41. Bytes from 0x80 up would come out
    // wrong if a signed char were widened with its sign. The last text is given its length because
    // a plain literal would end at its null byte.
    const std::vector<Case> cases = {
        {"A", "%41"},
        {"\n", "%0A"},
        {"\xE4\xBD\xA0", "%E4%BD%A0"},
        {"", ""},
        {"az09", "%61%7A%30%39"},
        {"a b&c=d", "%61%20%62%26%63%3D%64"},
        {std::string("\x00\x7F\x80\xFF", 4), "%00%7F%80%FF"},
    };
    KelbotASR client;
    for (const Case& c : cases) {
        EXPECT_EQ(client.get_tts_url_from_databaker(c.text),
                  PARLOMAT_DATABAKER_ENDPOINT + k_databaker_query + c.encoded)
            << "text of " << c.text.size() << " bytes";
    }
}

TEST(TtsClientUrl, BaiduUrlCarriesTheVoiceParametersInDecimal)
{
    struct Case {
        std::string text;
        std::string token;
        int spd, pit, vol, per;
        std::string query;
    };
    // The numbers go in as given, without a range check: a vol of -1 appears as "-1". The token is
    // written as it stands, beside a text that is encoded.
    const std::vector<Case> cases = {
        {"", "", 5, 5, 9, 0, "?tex=&lan=zh&cuid=8322578&ctp=1&tok=&spd=5&pit=5&vol=9&per=0"},
        {"abc", "", 5, 5, 9, 0, "?tex=%61%62%63&lan=zh&cuid=8322578&ctp=1&tok=&spd=5&pit=5&vol=9&per=0"},
        {"\xE4\xBD\xA0", "24.abc-def", 15, 0, -1, 106,
         "?tex=%E4%BD%A0&lan=zh&cuid=8322578&ctp=1&tok=24.abc-def&spd=15&pit=0&vol=-1&per=106"},
    };
    KelbotASR client;
    for (const Case& c : cases) {
        // The final argument, 5, has no counterpart in the expected query.
        EXPECT_EQ(client.get_tts_url(c.text, c.token, c.spd, c.pit, c.vol, c.per, 5),
                  PARLOMAT_BAIDU_ENDPOINT + std::string("/text2audio") + c.query);
    }
}

TEST(TtsClientUrl, BaiduUrlLogLineLeavesTheTokenOut)
{
    KelbotASR client;
    testing::internal::CaptureStdout();
    const std::string url = client.get_tts_url("abc", "SECRET", 5, 5, 9, 0, 5);
    // The capture ends before the checks, since a failing check prints to standard output as well.
    const std::string log = testing::internal::GetCapturedStdout();

    // The caller's URL must keep the token, or the request would go out without it; only the
    // logged copy loses it.
    EXPECT_THAT(url, HasSubstr("&tok=SECRET&spd=5"));
    EXPECT_THAT(log, HasSubstr("[kuv_external_bidu] [debug] BIDU TTS url: " PARLOMAT_BAIDU_ENDPOINT
                               "/text2audio?tex=%61%62%63&lan=zh&cuid=8322578&ctp=1&tok=&spd=5"));
    EXPECT_THAT(log, Not(HasSubstr("SECRET")));
}

TEST(TtsClientUrl, UrlWithoutTokenDropsOnlyTheTokenValue)
{
    struct Case {
        std::string url;
        std::string logged;
    };
    // The value runs to the next '&' or to the end of the URL. An empty token, or a URL with no
    // token at all, comes back unchanged.
    const std::vector<Case> cases = {
        {"http://h/text2audio?tex=%61&tok=SECRET&spd=5", "http://h/text2audio?tex=%61&tok=&spd=5"},
        {"http://h/text2audio?tex=%61&tok=SECRET", "http://h/text2audio?tex=%61&tok="},
        {"http://h/text2audio?tex=%61&tok=&spd=5", "http://h/text2audio?tex=%61&tok=&spd=5"},
        {"http://h:8005/tts?user_id=speech&text=%61", "http://h:8005/tts?user_id=speech&text=%61"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(url_without_token(c.url), c.logged);
    }
}

// Hands the chunks to the callbacks as libcurl does: one header callback call
// per header line, the body to the write callback in pieces.
struct Delivery {
    std::vector<std::string> header_lines;
    std::vector<std::string> body_pieces;
};

// Returns what each callback call reported as taken, header calls first. libcurl ends a transfer
// when a callback takes a different number of bytes than it was offered, so these counts matter as
// much as the stored data.
std::vector<size_t> deliver(CurlData& data, const Delivery& delivery)
{
    std::vector<size_t> taken;
    // A copy, because the callbacks take a pointer to non-const characters.
    for (std::string line : delivery.header_lines) {
        taken.push_back(KelbotASR::curl_header_cb(line.data(), 1, line.size(), &data));
    }
    for (std::string piece : delivery.body_pieces) {
        taken.push_back(KelbotASR::curl_write_cb(piece.data(), 1, piece.size(), &data));
    }
    return taken;
}

TEST(TtsClientCallbacks, KeepTheFinalHeaderBlockApartFromTheBody)
{
    const std::string body(1000, '\xFF');
    struct Case {
        const char* name;
        Delivery delivery;
        std::string header;
        std::string body;
    };
    // A new status line starts the header afresh, so of the replies 100, 103 and 200 only the last
    // block is kept, without its closing blank line. Which callback receives the bytes decides
    // where they go, not what they look like: a body piece that reads "HTTP/1.1 200 OK" stays in
    // the body.
    const std::vector<Case> cases = {
        {"audio reply",
         {{"HTTP/1.1 200 OK\r\n", "Content-Type: audio/mp3\r\n", "\r\n"}, {body.substr(0, 400), body.substr(400)}},
         "HTTP/1.1 200 OK\r\nContent-Type: audio/mp3\r\n",
         body},
        {"body that looks like a blank line or a header block",
         {{"HTTP/1.1 200 OK\r\n", "\r\n"}, {"\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"}},
         "HTTP/1.1 200 OK\r\n",
         "\r\nHTTP/1.1 200 OK\r\n\r\n"},
        {"interim replies before the final one",
         {{"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n", "Link: </a.css>\r\n", "\r\n",
           "HTTP/1.1 200 OK\r\n", "Content-Type: audio/mp3\r\n", "\r\n"},
          {body}},
         "HTTP/1.1 200 OK\r\nContent-Type: audio/mp3\r\n",
         body},
        {"header block without a body",
         {{"HTTP/1.1 204 No Content\r\n", "\r\n"}, {}},
         "HTTP/1.1 204 No Content\r\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CurlData data;
        // Every call must take all it was offered, in the order in which deliver makes the calls.
        std::vector<size_t> sizes;
        for (const std::string& line : c.delivery.header_lines) {
            sizes.push_back(line.size());
        }
        for (const std::string& piece : c.delivery.body_pieces) {
            sizes.push_back(piece.size());
        }
        EXPECT_EQ(deliver(data, c.delivery), sizes);
        EXPECT_EQ(data.response_header, c.header);
        EXPECT_EQ(data.response_data, c.body);
        EXPECT_EQ(data.size, c.body.size());
    }
}

TEST(TtsClientCallbacks, RefuseBodyBytesBeyondTheLimit)
{
    CurlData data;
    // One byte short of the limit: "y" fills it exactly and is taken, "z" would pass it and gets
    // 0, which makes libcurl stop. The 17 and 2 expected below are the lengths of the two header
    // lines.
    const std::string up_to_limit(k_max_reply_body - 1, 'x');
    EXPECT_THAT(deliver(data, {{"HTTP/1.1 200 OK\r\n", "\r\n"}, {up_to_limit, "y", "z"}}),
                testing::ElementsAre(17u, 2u, up_to_limit.size(), 1u, 0u));
    EXPECT_EQ(data.size, k_max_reply_body);
    // Ending in "xy" shows that nothing of the refused piece was stored.
    EXPECT_THAT(data.response_data, EndsWith("xy"));
}

TEST(TtsClientCallbacks, WithoutABufferEndTheTransfer)
{
    char line[] = "HTTP/1.1 200 OK\r\n";
    // The size leaves out the array's terminating null. Taking 0 of the 17 bytes offered is an
    // error to libcurl, so the transfer ends instead of writing through a null pointer.
    EXPECT_EQ(KelbotASR::curl_header_cb(line, 1, sizeof line - 1, nullptr), 0u);
    EXPECT_EQ(KelbotASR::curl_write_cb(line, 1, sizeof line - 1, nullptr), 0u);
}

TEST(TtsClientTransfer, UnreachableServiceGivesNoAudio)
{
    KelbotASR client;
    testing::internal::CaptureStdout();
    const std::string audio = client.get_tts_pcm("abc", "", 5, 5, 9, 0, 5);
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(audio, "");
    // Only the start of the line is compared, as the reason after it comes from libcurl.
    EXPECT_THAT(log, HasSubstr("get_tts_pcm curl_easy_perform() failed: "));
    EXPECT_THAT(log, HasSubstr("get_tts_pcm exit"));
}

// A text whose request URL is longer than libcurl takes (8 MiB): the option
// it refuses is named, and nothing is sent.
TEST(TtsClientTransfer, AnOptionLibcurlRefusesIsNamedAndNothingIsSent)
{
    KelbotASR client;
    // Each 'a' becomes three characters, so 3 MiB of text makes a URL of more than 9 MiB.
    const std::string text(3 * 1024 * 1024, 'a');
    testing::internal::CaptureStdout();
    const std::string audio = client.get_tts_pcm(text, "", 5, 5, 9, 0, 5);
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(audio, "");
    EXPECT_THAT(log, HasSubstr("get_tts_pcm curl_easy_setopt CURLOPT_URL failed: "));
    EXPECT_THAT(log, Not(HasSubstr("curl_easy_perform")));
}

}  // namespace
}  // namespace kuv::external
