// The speech service as a real process answering real HTTP on loopback, its
// MP3 replies decoded with libmpg123. Runs in a sandbox with its own network
// and /tmp.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "sim/services/mp3_probe.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using kuv::test::ChildProcess;

// What http_get learned before it finished or failed. A status of 0 means that no complete header
// arrived; an error together with a status means that the body broke off, and `body` then holds
// what came.
struct HttpReply {
    beast::error_code error;  // of reading the reply
    unsigned status = 0;
    std::string content_type;
    std::optional<std::uint64_t> content_length;
    std::string body;
};

// Every byte percent-encoded, as the daemon's client sends the text.
std::string encode_every_byte(const std::string& text)
{
    std::string encoded;
    // The byte must be unsigned: a negative char would be widened with its sign, 0xE5 would print
    // as FFFFFFE5, and the buffer would cut that to "%FF".
    for (const unsigned char byte : text) {
        // Room for '%', two digits and the terminating zero.
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", byte);
        encoded += escape;
    }
    return encoded;
}

// The parameters must stay in this order and with these values, since the service answers anything
// else with 400.
std::string databaker_target(const std::string& text)
{
    return "/tts?user_id=speech&domain=1&language=zh&speed=5&volume=9&pitch=5&text=" + encode_every_byte(text);
}

// Binding to port 0 makes the system choose a port. The acceptor closes on return, which leaves
// the port for the service to bind.
unsigned short free_port()
{
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

// Sends one request on a fresh connection and blocks until the reply is complete or broken. A
// failure of any step ends up in `error` instead of throwing.
HttpReply http_get(unsigned short port, const std::string& target, http::verb method = http::verb::get)
{
    asio::io_context io;
    tcp::socket socket(io);
    HttpReply reply;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), reply.error);
    if (reply.error) {
        return reply;
    }
    http::request<http::empty_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(socket, request, reply.error);
    if (reply.error) {
        return reply;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raised so that the large bodies of the oversize mode are not refused by the parser's own
    // limit.
    parser.body_limit(64u << 20);
    http::read(socket, buffer, parser, reply.error);
    // A read error alone does not end the function: a reply cut in mid-body still has its header
    // and some data, which the close-mid-body check inspects.
    if (!parser.is_header_done()) {
        return reply;
    }
    reply.status = parser.get().result_int();
    const auto type = parser.get()[http::field::content_type];
    reply.content_type.assign(type.data(), type.size());
    // Stays unset for a chunked reply, which the chunked check relies on.
    if (parser.get().has_content_length()) {
        const auto length = parser.get()[http::field::content_length];
        reply.content_length = std::stoull(std::string(length.data(), length.size()));
    }
    reply.body = parser.get().body();
    return reply;
}

// The decoder takes a path, so the body goes through a temporary file. An empty result means that
// the body is not MP3, which the refusal tests expect.
std::optional<sim::DecodedMp3> decode_body(const std::string& body)
{
    const std::string path = kuv::test::make_temp_dir() + "/reply.mp3";
    kuv::test::write_file(path, body);
    return sim::decode_mp3_file(path);
}

// Replaces the mode file in one step, so the service never reads half a word.
void set_mode_file(const std::string& path, const std::string& word)
{
    // The new file lies beside the old one because a rename replaces its target in one step only
    // within a file system. The word ends in a newline, as one written by a shell would.
    kuv::test::write_file(path + ".new", word + "\n");
    std::rename((path + ".new").c_str(), path.c_str());
}

// One service process for one test, with its own port and mode files. The constructor only names
// the two files; a test creates, replaces or removes them while the process runs.
class TtsService {
public:
    explicit TtsService(const std::string& mode = "normal")
        : port_(free_port()),
          mode_file_(kuv::test::make_temp_dir() + "/mode"),
          next_mode_file_(mode_file_ + ".next"),
          process_(std::make_unique<ChildProcess>(
              std::vector<std::string>{SIM_TTS_SERVICE_BINARY, "--port", std::to_string(port_), "--mode", mode,
                                       "--mode-file", mode_file_, "--next-mode-file", next_mode_file_},
              kuv::test::piped_output()))
    {
        // The server prints this line once it is listening, so a test can connect at once without
        // retrying.
        ready_ = process_->read_line() == "ready";
    }

    bool ready() const { return ready_; }
    unsigned short port() const { return port_; }
    const std::string& mode_file() const { return mode_file_; }
    const std::string& next_mode_file() const { return next_mode_file_; }
    HttpReply speak(const std::string& text) const { return http_get(port_, databaker_target(text)); }
    // Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS.
    int stop(int signal) { return process_->stop(signal); }

private:
    // The declaration order matters: members are initialised in it, the next-mode path is built
    // from the mode path, and the process arguments use all three values above the process.
    unsigned short port_;
    std::string mode_file_;
    std::string next_mode_file_;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

TEST(TtsService, SpeaksTheDecodedTextAsMandarinMp3)
{
    TtsService service;
    ASSERT_TRUE(service.ready());

    const HttpReply short_reply = service.speak("\xe5\x9c\xa8\xe5\x91\xa2");  // 在呢
    ASSERT_FALSE(short_reply.error) << short_reply.error.message();
    EXPECT_EQ(short_reply.status, 200u);
    EXPECT_EQ(short_reply.content_type, "audio/mp3");
    const auto short_audio = decode_body(short_reply.body);
    // Fatal here and below, because the decoded audio is dereferenced next.
    ASSERT_TRUE(short_audio.has_value());
    EXPECT_EQ(short_audio->channels, 1);
    EXPECT_EQ(short_audio->sample_rate, 22050);

    // 今天天气晴，最高气温二十五度，适合出门散步。
    const HttpReply long_reply = service.speak(
        "\xe4\xbb\x8a\xe5\xa4\xa9\xe5\xa4\xa9\xe6\xb0\x94\xe6\x99\xb4\xef\xbc\x8c\xe6\x9c\x80"
        "\xe9\xab\x98\xe6\xb0\x94\xe6\xb8\xa9\xe4\xba\x8c\xe5\x8d\x81\xe4\xba\x94\xe5\xba\xa6"
        "\xef\xbc\x8c\xe9\x80\x82\xe5\x90\x88\xe5\x87\xba\xe9\x97\xa8\xe6\x95\xa3\xe6\xad\xa5"
        "\xe3\x80\x82");
    EXPECT_EQ(long_reply.status, 200u);
    const auto long_audio = decode_body(long_reply.body);
    ASSERT_TRUE(long_audio.has_value());
    // The long text has nineteen characters besides punctuation, the short one two. A factor of
    // three leaves room for pauses and padding, yet fails if the text is ignored or cut after its
    // first words.
    EXPECT_GT(long_audio->duration_ms(), 3 * short_audio->duration_ms()) << "the spoken length follows the text";
}

TEST(TtsService, RefusesRequestsOutsideTheDataBakerForm)
{
    TtsService service;
    ASSERT_TRUE(service.ready());
    const std::string fixed = "/tts?user_id=speech&domain=1&language=zh&speed=5&volume=9&pitch=5";
    // The POST carries a valid target and still gets 405, since the method is checked before the
    // query. The other path gets 404, and every fault in the query gets 400.
    const struct {
        std::string target;
        http::verb method;
        unsigned status;
    } cases[] = {
        {fixed, http::verb::get, 400},
        {fixed + "&text=", http::verb::get, 400},
        {fixed + "&text=%E5%9C", http::verb::get, 400},
        {fixed + "&text=%41&mode=slow", http::verb::get, 400},
        {"/tts?text=%41", http::verb::get, 400},
        {"/tts", http::verb::get, 400},
        {"/text2audio?tex=%41", http::verb::get, 404},
        {databaker_target("A"), http::verb::post, 405},
    };
    for (const auto& c : cases) {
        const HttpReply reply = http_get(service.port(), c.target, c.method);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.content_type, "text/plain") << c.target;
        // An error body must not pass for speech, even with a client that overlooks the status.
        EXPECT_FALSE(decode_body(reply.body).has_value()) << c.target;
    }
}

// The next-mode file answers one request, ahead of the mode file, and is gone
// after it.
TEST(TtsService, NextModeFileChangesOnlyTheNextReply)
{
    TtsService service;
    ASSERT_TRUE(service.ready());
    const std::string text = "\xe5\xa5\xbd";  // 好
    // Both files are in place before the first request, so the order in which the service looks at
    // them decides the reply.
    set_mode_file(service.mode_file(), "status=503");
    set_mode_file(service.next_mode_file(), "content-type=text/html");

    EXPECT_EQ(service.speak(text).content_type, "text/html");
    EXPECT_FALSE(std::filesystem::exists(service.next_mode_file()));
    // With the next-mode file used up, the mode file applies again.
    const HttpReply after = service.speak(text);
    EXPECT_EQ(after.status, 503u);
    EXPECT_EQ(after.content_type, "audio/mp3");

    // A bad word spoils one reply only: the file is taken away before its word is judged, so the
    // second request is back at 503.
    set_mode_file(service.next_mode_file(), "no-such-mode");
    EXPECT_EQ(service.speak(text).status, 500u);
    EXPECT_EQ(service.speak(text).status, 503u);
}

TEST(TtsService, ModeFileChangesEachFollowingReply)
{
    TtsService service;
    ASSERT_TRUE(service.ready());
    const std::string text = "\xe5\xa5\xbd\xe7\x9a\x84";  // 好的

    // All steps of this test share one process, so each one also shows that the mode file is read
    // anew. Here only the label changes; the body is still speech.
    set_mode_file(service.mode_file(), "content-type=text/html");
    HttpReply reply = service.speak(text);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "text/html");
    EXPECT_TRUE(decode_body(reply.body).has_value());

    set_mode_file(service.mode_file(), "status=503");
    reply = service.speak(text);
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(reply.content_type, "audio/mp3");
    EXPECT_TRUE(decode_body(reply.body).has_value());

    set_mode_file(service.mode_file(), "fixed-body=1000");
    reply = service.speak(text);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "audio/mp3");
    EXPECT_EQ(reply.body, std::string(1000, 'x'));

    // Not a multiple of the server's filler buffer, so the last write is a short one.
    set_mode_file(service.mode_file(), "oversize=3000001");
    reply = service.speak(text);
    EXPECT_FALSE(reply.error) << reply.error.message();
    EXPECT_EQ(reply.content_type, "audio/mp3");
    EXPECT_EQ(reply.body.size(), 3000001u);

    set_mode_file(service.mode_file(), "close-mid-body");
    reply = service.speak(text);
    // The header announced the whole speech, so the early close shows up as an incomplete message.
    EXPECT_EQ(reply.error, http::error::partial_message);
    ASSERT_TRUE(reply.content_length.has_value());
    // Halved with the same rounding down as in the server.
    EXPECT_EQ(reply.body.size(), *reply.content_length / 2);
    EXPECT_GT(reply.body.size(), 0u);

    set_mode_file(service.mode_file(), "html-naming-mp3");
    reply = service.speak(text);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "text/html");
    EXPECT_NE(reply.body.find("<html>"), std::string::npos);

    // The client reads the interim reply as a message of its own.
    set_mode_file(service.mode_file(), "interim=103");
    reply = service.speak(text);
    EXPECT_EQ(reply.status, 103u);
    // A 1xx message ends with its header, so the parser stops there and the 200 behind it stays
    // unread on the socket.
    EXPECT_EQ(reply.body, "");

    set_mode_file(service.mode_file(), "chunked=7");
    reply = service.speak(text);
    EXPECT_FALSE(reply.error) << reply.error.message();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_FALSE(reply.content_length.has_value());
    // The parser joins the seven-byte pieces again; the speech must come out whole.
    EXPECT_TRUE(decode_body(reply.body).has_value());

    // Taken down: the request gets no reply at all.
    set_mode_file(service.mode_file(), "down");
    reply = service.speak(text);
    // The connection closed before any header, so the status keeps its initial 0.
    EXPECT_TRUE(reply.error);
    EXPECT_EQ(reply.status, 0u);
    EXPECT_EQ(reply.body, "");

    set_mode_file(service.mode_file(), "slow=20");
    reply = service.speak(text);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(decode_body(reply.body).has_value());

    // An unknown word gives an error reply but does not stop the service; the next step uses the
    // same process.
    set_mode_file(service.mode_file(), "louder");
    reply = service.speak(text);
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.content_type, "text/plain");

    // Without the file, the mode given on the command line applies again, here the default
    // "normal".
    std::remove(service.mode_file().c_str());
    reply = service.speak(text);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "audio/mp3");
    EXPECT_TRUE(decode_body(reply.body).has_value());
}

TEST(TtsService, CommandLineModeHoldsWhileNoModeFileExists)
{
    TtsService service("fixed-body=7");
    ASSERT_TRUE(service.ready());
    EXPECT_EQ(service.speak("A").body, "xxxxxxx");
    // A mode file outranks the command line only while it exists; the removal below brings the
    // seven bytes back.
    set_mode_file(service.mode_file(), "status=502");
    EXPECT_EQ(service.speak("A").status, 502u);
    std::remove(service.mode_file().c_str());
    EXPECT_EQ(service.speak("A").body, "xxxxxxx");
}

TEST(TtsService, EndsCleanlyOnStopSignalsEvenWithARequestWaiting)
{
    for (const int stop_signal : {SIGTERM, SIGINT}) {
        // Ten minutes, far longer than the test may take: the service can end in time only if the
        // stop cuts the wait short.
        TtsService service("slow=600000");
        ASSERT_TRUE(service.ready());
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.port()));
        http::request<http::empty_body> request(http::verb::get, databaker_target("A"), 11);
        // Returns once the request is handed to the system, so the signal may come before or
        // during the wait. The expectations hold in both cases.
        http::write(socket, request);

        const int status = service.stop(stop_signal);
        // WIFEXITED tells an orderly exit from a death by the signal itself.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << stop_signal;
        beast::flat_buffer buffer;
        http::response<http::string_body> reply;
        beast::error_code error;
        http::read(socket, buffer, reply, error);
        EXPECT_TRUE(error) << "no reply may arrive from a stopped service";
    }
}

TEST(TtsServiceCommandLine, SynthesizeWritesOneMp3File)
{
    const std::string path = kuv::test::make_temp_dir() + "/wakeup.mp3";
    // Here the program gets no port and serves nothing: it writes the file and exits.
    ChildProcess synthesis({SIM_TTS_SERVICE_BINARY, "--synthesize", "\xe6\x88\x91\xe5\x9c\xa8", "--output", path},
                           kuv::test::piped_output());
    // The file may be read only after the process has ended, or it could be incomplete.
    const int status = synthesis.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto audio = sim::decode_mp3_file(path);
    ASSERT_TRUE(audio.has_value());
    EXPECT_GT(audio->duration_ms(), 100u);
}

}  // namespace
