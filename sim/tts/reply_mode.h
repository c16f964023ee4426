// How the speech service answers, so that tests can make it misbehave in the
// ways a real service on a real network can.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct ReplyMode {
    enum class Kind {
        normal,           // "normal": 200, audio/mp3, the synthesised speech
        content_type,     // "content-type=<type>": the speech under another type
        status,           // "status=<code>": the speech, audio/mp3, with that status
        slow,             // "slow=<ms>": waits, then answers normally
        close_mid_body,   // "close-mid-body": announces the speech, sends half, closes
        close_delimited,  // "close-delimited": no Content-Length, half the speech, a clean close
        oversize,         // "oversize=<bytes>": an audio/mp3 body of that size, streamed
        fixed_body,       // "fixed-body=<n>": audio/mp3, exactly n bytes of 'x'
        interim,          // "interim=<code>": an interim 1xx reply, then the normal one
        html_naming_mp3,  // "html-naming-mp3": 200, text/html, a page, audio/mp3 named in another header
        chunked,          // "chunked=<n>": the speech, chunked in pieces of n bytes
        cache_control,    // "cache-control=<value>": the speech with a Cache-Control header
        expires,          // "expires=<value>": the speech with an Expires header
        down,             // "down": reads the request and closes the connection without a reply
    };
    Kind kind = Kind::normal;
    std::string content_type;
    std::string cache_control;
    std::string expires;
    unsigned status = 200;     // of the status and interim replies
    std::uint64_t amount = 0;  // milliseconds for slow, bytes for oversize, fixed-body and chunked
};

// Nothing for an unknown word or a value out of range.
std::optional<ReplyMode> parse_reply_mode(std::string_view word);

// The mode of the next request: the word of the next-mode file, which that
// one request takes away; otherwise the word held in the mode file while that
// file exists (re-read for every request); otherwise the command-line mode.
// Thread-safe.
class ReplyModeSource {
public:
    ReplyModeSource(ReplyMode command_line_mode, std::string mode_file, std::string next_mode_file = "");

    // Nothing, with the reason in `problem`, when the file read holds no
    // valid mode word.
    std::optional<ReplyMode> current(std::string& problem) const;

private:
    // The next-mode file's word, the file removed; nothing without one.
    std::optional<std::string> take_next_word() const;

    ReplyMode command_line_mode_;
    std::string mode_file_;
    std::string next_mode_file_;
    // Two connections' requests never both take one next mode.
    mutable std::mutex next_mtx_;
};

}  // namespace sim
