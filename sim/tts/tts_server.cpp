/*
 * Answers speech requests over HTTP, each connection on its own thread, and misbehaves as the
 * reply mode demands. The main thread runs the io_context, which accepts sockets and waits for a
 * stop signal; serve_connection then reads requests in a blocking loop and hands them to the one
 * shared Responder. That checks method, target and mode in this order before any speech is made.
 * The bool passed back up tells the loop whether to read another request. A stop signal closes the
 * acceptor, which lets the io_context run dry, and the connection threads are joined before the
 * server returns.
 */
#include "sim/tts/tts_server.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "sim/tts/connection_threads.h"
#include "sim/tts/tts_query.h"

namespace sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::empty_body>;

// The daemon percent-encodes every byte of the text, so a long spoken answer
// makes a request line several times its length.
constexpr std::uint32_t k_max_header_bytes = 1u << 20;
// Keeps the log line short. The fixed query up to "&text=" takes 71 characters, which leaves 29:
// nine whole escapes, or three Chinese characters, and a bit.
constexpr std::size_t k_logged_target_chars = 100;

// The view points into the request and is valid only as long as that lives unchanged.
std::string_view target_of(const Request& request)
{
    const auto target = request.target();
    return {target.data(), target.size()};
}

// Called before the bytes are written, so the size is the intended one even when the write fails.
// `note` may be empty but not null. The log goes to stderr because stdout carries the "ready"
// line.
void log_reply(const Request& request, unsigned status, std::uint64_t body_bytes, const char* note)
{
    const std::string target(target_of(request).substr(0, k_logged_target_chars));
    std::fprintf(stderr, "parlomat_tts_service: %s -> %u, %llu bytes%s%s\n", target.c_str(), status,
                 static_cast<unsigned long long>(body_bytes), *note ? ", " : "", note);
}

using Reply = http::response<http::string_body>;

// The version is set before keep_alive, which depends on it: a 1.1 reply stays open by default, a
// 1.0 reply does not.
Reply make_reply(const Request& request, unsigned status, const std::string& content_type, std::string body)
{
    Reply reply;
    reply.version(request.version());
    reply.result(status);
    reply.set(http::field::content_type, content_type);
    reply.keep_alive(request.keep_alive());
    reply.body() = std::move(body);
    // Derives Content-Length from the body, so it has to come after the body is in place.
    reply.prepare_payload();
    return reply;
}

// Writes a complete reply; true when the connection stays open for more.
bool write_reply(tcp::socket& socket, const Request& request, const Reply& reply)
{
    log_reply(request, reply.result_int(), reply.body().size(), "");
    beast::error_code error;
    http::write(socket, reply, error);
    // A failed write also ends the connection, since the client may have got part of a reply.
    return !error && reply.keep_alive();
}

bool send_reply(tcp::socket& socket, const Request& request, unsigned status, const std::string& content_type,
                std::string body)
{
    return write_reply(socket, request, make_reply(request, status, content_type, std::move(body)));
}

bool send_text(tcp::socket& socket, const Request& request, unsigned status, std::string text)
{
    return send_reply(socket, request, status, "text/plain", std::move(text) + '\n');
}

// A page, not speech, though "audio/mp3" stands in its header block.
bool send_html_naming_mp3(tcp::socket& socket, const Request& request)
{
    Reply reply = make_reply(request, 200, "text/html", "<html><body>Speech is served as audio/mp3.</body></html>\n");
    // Headers may still be added after make_reply, as the length depends on the body alone.
    reply.set("X-Accept-Formats", "audio/mp3");
    return write_reply(socket, request, reply);
}

// Writes a 200 audio/mp3 header whose body the caller then streams itself;
// the error of the write.
beast::error_code write_audio_header(tcp::socket& socket, const Request& request,
                                     http::response<http::empty_body>& reply)
{
    // The caller must have set length, chunking and keep-alive already: the whole header goes out
    // here and cannot be changed afterwards.
    reply.version(request.version());
    reply.result(http::status::ok);
    reply.set(http::field::content_type, "audio/mp3");
    http::response_serializer<http::empty_body> serializer(reply);
    beast::error_code error;
    http::write_header(socket, serializer, error);
    return error;
}

// Announces the whole speech, sends its first half and drops the connection.
void send_half_and_close(tcp::socket& socket, const Request& request, const std::string& mp3)
{
    http::response<http::empty_body> reply;
    // The full size is announced although only half follows; this mismatch is what lets the client
    // notice the loss.
    reply.content_length(mp3.size());
    log_reply(request, 200, mp3.size() / 2, "closed mid-body");
    beast::error_code error = write_audio_header(socket, request, reply);
    if (!error) {
        // An odd size rounds down: of 5 bytes, 2 are sent.
        asio::write(socket, asio::buffer(mp3.data(), mp3.size() / 2), error);
    }
    socket.shutdown(tcp::socket::shutdown_both, error);
}

// The first half of the speech as a whole reply that ends where the
// connection does: without a Content-Length, the client cannot tell it from
// the whole.
void send_half_close_delimited(tcp::socket& socket, const Request& request, const std::string& mp3)
{
    http::response<http::empty_body> reply;
    // With neither a length nor chunking, the end of the connection is the only end of the body,
    // so it cannot be kept open.
    reply.keep_alive(false);
    log_reply(request, 200, mp3.size() / 2, "close-delimited half");
    beast::error_code error = write_audio_header(socket, request, reply);
    if (!error) {
        asio::write(socket, asio::buffer(mp3.data(), mp3.size() / 2), error);
    }
    socket.shutdown(tcp::socket::shutdown_both, error);
}

// Streams `size` bytes from one small buffer, so any size costs no memory.
void send_oversize(tcp::socket& socket, const Request& request, std::uint64_t size)
{
    http::response<http::empty_body> reply;
    reply.content_length(size);
    reply.keep_alive(false);
    log_reply(request, 200, size, "streamed");
    beast::error_code error = write_audio_header(socket, request, reply);
    // Built on the first call and only read after that, so the connection threads can share it
    // without a lock.
    static const std::array<char, 65536> filler = [] {
        std::array<char, 65536> bytes{};
        bytes.fill('x');
        return bytes;
    }();
    // For 3000001 bytes this writes 45 full buffers and a last piece of 50881. A failed write ends
    // the loop, so a client that leaves early does not keep the thread busy.
    for (std::uint64_t left = size; left > 0 && !error;) {
        // Compared in 64 bits and narrowed only when the rest is smaller than the buffer, so a
        // huge size is not cut.
        const std::size_t chunk = left < filler.size() ? static_cast<std::size_t>(left) : filler.size();
        asio::write(socket, asio::buffer(filler.data(), chunk), error);
        left -= chunk;
    }
}

// An interim reply (100 Continue, 103 Early Hints) ahead of the real one, as
// a proxy or a server that preloads may send.
bool send_interim(tcp::socket& socket, unsigned status)
{
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    // Written as raw text because the real reply follows on the same connection. The empty line
    // ends the interim message; without it the next status line would be read as one of its
    // headers.
    const std::string interim = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.data(), reason.size()) +
                                "\r\nLink: </speech.css>; rel=preload\r\n\r\n";
    beast::error_code error;
    asio::write(socket, asio::buffer(interim), error);
    return !error;
}

// Sends the speech in chunks of `chunk_size` bytes, each written on its own,
// so that the client takes it in as many pieces.
void send_chunked(tcp::socket& socket, const Request& request, const std::string& mp3, std::size_t chunk_size)
{
    http::response<http::empty_body> reply;
    reply.chunked(true);
    reply.keep_alive(false);
    log_reply(request, 200, mp3.size(), "chunked");
    beast::error_code error = write_audio_header(socket, request, reply);
    // With a chunk size of 7, 16 bytes go out as 7, 7 and 2. The size must not be 0, or `at` would
    // stand still; parse_reply_mode refuses "chunked=0".
    for (std::size_t at = 0; at < mp3.size() && !error; at += chunk_size) {
        const std::size_t size = std::min(chunk_size, mp3.size() - at);
        asio::write(socket, http::make_chunk(asio::buffer(mp3.data() + at, size)), error);
    }
    // The closing empty chunk marks the body as complete, so it is left out after an error.
    if (!error) {
        asio::write(socket, http::make_chunk_last(), error);
    }
}

// Shared by the connection threads. It holds only references and no state of its own; the mode
// source and the synthesizer do their own locking. What it refers to must outlive it.
class Responder {
public:
    Responder(const ReplyModeSource& modes, SpeechSynthesizer& synthesizer, ConnectionThreads& threads)
        : modes_(modes), synthesizer_(synthesizer), threads_(threads)
    {}

    // True when the connection stays open for another request.
    bool answer(tcp::socket& socket, const Request& request)
    {
        if (request.method() != http::verb::get) {
            return send_text(socket, request, 405, "only GET is served");
        }
        const TtsRequest tts = parse_tts_target(target_of(request));
        if (tts.outcome == TtsRequest::Outcome::not_found) {
            return send_text(socket, request, 404, tts.problem);
        }
        if (tts.outcome == TtsRequest::Outcome::bad_query) {
            return send_text(socket, request, 400, tts.problem);
        }

        // Read only after the checks above, so a refused request does not use up the word in the
        // next-mode file.
        std::string problem;
        const std::optional<ReplyMode> mode = modes_.current(problem);
        if (!mode) {
            return send_text(socket, request, 500, problem);
        }
        return answer_in_mode(socket, request, *mode, tts.text);
    }

private:
    // Modes that need no speech return before the synthesis. Slow and interim do their part first
    // and then go on to the normal reply.
    bool answer_in_mode(tcp::socket& socket, const Request& request, const ReplyMode& mode, const std::string& text)
    {
        using Kind = ReplyMode::Kind;
        if (mode.kind == Kind::down) {
            // As a service behind a proxy that has lost it: the request is
            // taken and no reply ever comes.
            log_reply(request, 0, 0, "down: closed without a reply");
            beast::error_code error;
            socket.shutdown(tcp::socket::shutdown_both, error);
            return false;
        }
        if (mode.kind == Kind::fixed_body) {
            // The whole body is built in memory, unlike that of oversize, so the amount has to
            // stay moderate.
            return send_reply(socket, request, 200, "audio/mp3",
                              std::string(static_cast<std::size_t>(mode.amount), 'x'));
        }
        if (mode.kind == Kind::oversize) {
            send_oversize(socket, request, mode.amount);
            return false;
        }
        // A false from pause means that the wait did not run its course; the connection then ends
        // without a reply, as the stop-signal test expects.
        if (mode.kind == Kind::slow && !threads_.pause(std::chrono::milliseconds(mode.amount))) {
            return false;
        }
        if (mode.kind == Kind::html_naming_mp3) {
            return send_html_naming_mp3(socket, request);
        }
        if (mode.kind == Kind::interim && !send_interim(socket, mode.status)) {
            return false;
        }

        // Callers wait for each other here, since the synthesizer works on one text at a time.
        std::string mp3 = synthesize_mp3(synthesizer_, text);
        // Empty stands for failure. In interim mode the 1xx is already out by now, and this 500
        // becomes the final reply.
        if (mp3.empty()) {
            return send_text(socket, request, 500, "speech synthesis failed");
        }
        switch (mode.kind) {
            case Kind::content_type:
                return send_reply(socket, request, 200, mode.content_type, std::move(mp3));
            case Kind::status:
                return send_reply(socket, request, mode.status, "audio/mp3", std::move(mp3));
            case Kind::cache_control: {
                Reply reply = make_reply(request, 200, "audio/mp3", std::move(mp3));
                reply.set(http::field::cache_control, mode.cache_control);
                return write_reply(socket, request, reply);
            }
            case Kind::expires: {
                Reply reply = make_reply(request, 200, "audio/mp3", std::move(mp3));
                reply.set(http::field::expires, mode.expires);
                return write_reply(socket, request, reply);
            }
            case Kind::close_delimited:
                send_half_close_delimited(socket, request, mp3);
                return false;
            case Kind::close_mid_body:
                send_half_and_close(socket, request, mp3);
                return false;
            case Kind::chunked:
                send_chunked(socket, request, mp3, static_cast<std::size_t>(mode.amount));
                // Like the other streamed replies, this one was sent with keep-alive off, so the
                // loop must not wait for another request.
                return false;
            // Normal, slow and interim end up here; the remaining kinds have returned above.
            default:
                return send_reply(socket, request, 200, "audio/mp3", std::move(mp3));
        }
    }

    const ReplyModeSource& modes_;
    SpeechSynthesizer& synthesizer_;
    ConnectionThreads& threads_;
};

// The parser's errors share one category, so any one of them serves to find it. Socket errors
// belong to others and get no reply.
bool is_http_parse_error(const beast::error_code& error)
{
    return error.category() == http::make_error_code(http::error::bad_target).category();
}

void serve_connection(tcp::socket& socket, Responder& responder)
{
    // Lives across requests: a read may take in the start of the next request, which would be lost
    // with a fresh buffer.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles a single message, so each request needs a new one.
        http::request_parser<http::empty_body> parser;
        // A three-byte character takes nine characters when encoded, so this limit has room for
        // about 116,000 of them.
        parser.header_limit(k_max_header_bytes);
        beast::error_code error;
        http::read(socket, buffer, parser, error);
        // A client that leaves between requests is the normal end of a connection and needs no
        // answer.
        if (error == http::error::end_of_stream || error == asio::error::connection_reset) {
            return;
        }
        if (error) {
            if (is_http_parse_error(error)) {
                // The parser has no usable request to offer, so an empty one supplies the version
                // for the reply and an empty target for the log.
                Request refused;
                send_text(socket, refused, 400, "malformed request: " + error.message());
            }
            return;
        }
        if (!responder.answer(socket, parser.get())) {
            return;
        }
    }
}

// Each step runs only if the one before it succeeded, so the message names the first failure.
bool open_acceptor(tcp::acceptor& acceptor, const ServerConfig& config)
{
    beast::error_code error;
    // Takes numeric addresses only; a host name is reported as a bad address.
    const auto address = asio::ip::make_address(config.address, error);
    if (error) {
        std::fprintf(stderr, "parlomat_tts_service: bad listen address %s\n", config.address.c_str());
        return false;
    }
    const tcp::endpoint endpoint(address, config.port);
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
        // Must come before bind. It lets the service start again on a port where old connections
        // are still timing out.
        acceptor.set_option(asio::socket_base::reuse_address(true), error);
    }
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        std::fprintf(stderr, "parlomat_tts_service: cannot listen on %s:%u: %s\n", config.address.c_str(), config.port,
                     error.message().c_str());
        return false;
    }
    return true;
}

}  // namespace

// Blocks until SIGTERM or SIGINT; returns 1 if it cannot listen and 0 after a stop.
int run_tts_server(const ServerConfig& config, const ReplyModeSource& modes, SpeechSynthesizer& synthesizer)
{
    asio::io_context io;
    tcp::acceptor acceptor(io);
    if (!open_acceptor(acceptor, config)) {
        return 1;
    }

    ConnectionThreads threads;
    Responder responder(modes, synthesizer, threads);
    asio::signal_set stop_signals(io, SIGTERM, SIGINT);
    // Runs inside io.run like the accept handler, on the same thread, so the acceptor needs no
    // lock. Closing it also completes the pending accept.
    stop_signals.async_wait([&acceptor](const beast::error_code&, int) {
        beast::error_code ignored;
        acceptor.close(ignored);
    });

    // A std::function, so that the handler can call it by name to queue the next accept. It is
    // captured by reference and has to live until io.run returns.
    std::function<void()> accept_next = [&] {
        acceptor.async_accept([&](const beast::error_code& error, tcp::socket socket) {
            // After a stop no new accept is queued, so io.run has nothing left to wait for and
            // returns.
            if (!acceptor.is_open()) {
                return;
            }
            // A failed accept costs only that one connection; the next accept is queued all the
            // same.
            if (!error) {
                threads.start(std::move(socket), [&responder](tcp::socket& s) { serve_connection(s, responder); });
            }
            accept_next();
        });
    };
    accept_next();

    // Connections queue from listen onwards, so clients may come as soon as they see this line.
    // Into a pipe stdout is buffered, and without the flush a waiting parent would not get it.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    io.run();
    // Connection threads use the responder and the caller's synthesizer, so they must be gone
    // before this function returns.
    threads.stop_and_join();
    return 0;
}

}  // namespace sim
