#include "sim/tts/reply_mode.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

namespace sim {
namespace {

// fixed-body is built in memory; oversize is the mode for large bodies.
constexpr std::uint64_t k_max_fixed_body = 64u << 20;
constexpr std::uint64_t k_max_chunk = 1u << 20;

// The whole text must be digits: from_chars takes no sign or leading space for an unsigned type,
// the end pointer catches "12x", and overflow sets an error.
std::optional<std::uint64_t> parse_unsigned(std::string_view digits)
{
    std::uint64_t value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// A carriage return or line feed would end the header line early and turn the rest of the value
// into further headers.
bool is_header_safe(std::string_view value)
{
    return !value.empty() && value.find_first_of("\r\n") == std::string_view::npos;
}

std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The maximum itself is accepted, and so is zero.
std::optional<ReplyMode> with_amount(ReplyMode::Kind kind, std::string_view digits, std::uint64_t max)
{
    const auto amount = parse_unsigned(digits);
    if (!amount || *amount > max) {
        return std::nullopt;
    }
    ReplyMode mode;
    mode.kind = kind;
    mode.amount = *amount;
    return mode;
}

// Nothing when there is no such file.
std::optional<std::string> read_file(const std::string& path)
{
    std::ifstream file(path);
    if (!file) {
        return std::nullopt;
    }
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<ReplyMode> parse_reply_mode(std::string_view word)
{
    const auto equals = word.find('=');
    const std::string_view name = word.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : word.substr(equals + 1);
    const bool has_value = equals != std::string_view::npos;

    ReplyMode mode;
    if (name == "normal" && !has_value) {
        return mode;
    }
    if (name == "down" && !has_value) {
        mode.kind = ReplyMode::Kind::down;
        return mode;
    }
    if (name == "close-mid-body" && !has_value) {
        mode.kind = ReplyMode::Kind::close_mid_body;
        return mode;
    }
    if (name == "close-delimited" && !has_value) {
        mode.kind = ReplyMode::Kind::close_delimited;
        return mode;
    }
    if (name == "expires" && is_header_safe(value)) {
        mode.kind = ReplyMode::Kind::expires;
        mode.expires = std::string(value);
        return mode;
    }
    if (name == "content-type" && is_header_safe(value)) {
        mode.kind = ReplyMode::Kind::content_type;
        mode.content_type = std::string(value);
        return mode;
    }
    if (name == "cache-control" && is_header_safe(value)) {
        mode.kind = ReplyMode::Kind::cache_control;
        mode.cache_control = std::string(value);
        return mode;
    }
    if (name == "status") {
        const auto code = parse_unsigned(value);
        if (!code || *code < 200 || *code > 599) {
            return std::nullopt;
        }
        mode.kind = ReplyMode::Kind::status;
        mode.status = static_cast<unsigned>(*code);
        return mode;
    }
    if (name == "html-naming-mp3" && !has_value) {
        mode.kind = ReplyMode::Kind::html_naming_mp3;
        return mode;
    }
    if (name == "interim") {
        // 101 would switch the connection to another protocol.
        const auto code = parse_unsigned(value);
        if (!code || *code < 100 || *code > 199 || *code == 101) {
            return std::nullopt;
        }
        mode.kind = ReplyMode::Kind::interim;
        mode.status = static_cast<unsigned>(*code);
        return mode;
    }
    if (name == "chunked") {
        auto chunked = with_amount(ReplyMode::Kind::chunked, value, k_max_chunk);
        return chunked && chunked->amount > 0 ? chunked : std::nullopt;
    }
    if (name == "slow") {
        return with_amount(ReplyMode::Kind::slow, value, 3600u * 1000u);
    }
    if (name == "oversize") {
        return with_amount(ReplyMode::Kind::oversize, value, UINT64_MAX);
    }
    if (name == "fixed-body") {
        return with_amount(ReplyMode::Kind::fixed_body, value, k_max_fixed_body);
    }
    return std::nullopt;
}

ReplyModeSource::ReplyModeSource(ReplyMode command_line_mode, std::string mode_file, std::string next_mode_file)
    : command_line_mode_(std::move(command_line_mode)),
      mode_file_(std::move(mode_file)),
      next_mode_file_(std::move(next_mode_file))
{}

std::optional<ReplyMode> ReplyModeSource::current(std::string& problem) const
{
    std::string path = next_mode_file_;
    std::optional<std::string> content = take_next_word();
    if (!content && !mode_file_.empty()) {
        path = mode_file_;
        content = read_file(mode_file_);
    }
    if (!content) {
        return command_line_mode_;
    }
    const std::string_view word = trim(*content);
    auto mode = parse_reply_mode(word);
    if (!mode) {
        problem = "mode file " + path + " holds no mode word: '" + std::string(word) + "'";
    }
    return mode;
}

std::optional<std::string> ReplyModeSource::take_next_word() const
{
    if (next_mode_file_.empty()) {
        return std::nullopt;
    }
    const std::lock_guard<std::mutex> lock(next_mtx_);
    auto content = read_file(next_mode_file_);
    if (content) {
        std::remove(next_mode_file_.c_str());
    }
    return content;
}

}  // namespace sim
