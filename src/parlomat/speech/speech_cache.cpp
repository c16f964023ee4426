#include "parlomat/speech/speech_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <new>
#include <tuple>
#include <vector>

#include "KelbotASR.h"
#include "parlomat/base/ascii_text.h"
#include "parlomat/base/daemon_logger.h"
#include "parlomat/base/failure.h"
#include "parlomat/files/private_file.h"
#include "posix/unique_fd.h"

namespace kuv {
namespace {

constexpr std::size_t k_key_length = 64;
// The first line of every entry, before the speech: what it holds, so that a
// file cut short, changed or put under another name is never spoken.
constexpr std::string_view k_entry_magic = "parlomat-speech-cache 1";
constexpr std::size_t k_max_entry_header = 256;
// The query parameters that name who asks, not what is said.
constexpr std::array<std::string_view, 3> k_caller_parameters = {"tok", "cuid", "user_id"};
// Directives under which a reply is not replayed: no-cache asks for a
// revalidation that this cache cannot make.
constexpr std::array<std::string_view, 2> k_forbidding_directives = {"no-store", "no-cache"};

std::string hex(const unsigned char* bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// Empty when libcrypto cannot make the digest.
std::string sha256_hex(std::string_view bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        return "";
    }
    return hex(digest.data(), size);
}

bool is_key(std::string_view name)
{
    return name.size() == k_key_length && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// write_file_replacing's temporary name for an entry: the key, a dot and six
// characters of mkostemp's.
bool is_left_over_temporary(std::string_view name)
{
    return name.size() == k_key_length + 7 && is_key(name.substr(0, k_key_length)) && name[k_key_length] == '.';
}

std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The URL with the caller's parameters taken out of its query.
std::string without_caller_parameters(std::string_view url)
{
    const auto query_start = url.find('?');
    if (query_start == std::string_view::npos) {
        return std::string(url);
    }
    std::string kept(url.substr(0, query_start));
    char separator = '?';
    std::string_view query = url.substr(query_start + 1);
    while (true) {
        const auto end = query.find('&');
        const std::string_view parameter = query.substr(0, end);
        const std::string_view name = parameter.substr(0, parameter.find('='));
        if (std::find(k_caller_parameters.begin(), k_caller_parameters.end(), name) == k_caller_parameters.end()) {
            kept += separator;
            kept += parameter;
            separator = '&';
        }
        if (end == std::string_view::npos) {
            return kept;
        }
        query.remove_prefix(end + 1);
    }
}

std::string forbidding_directive(std::string_view cache_control)
{
    while (!cache_control.empty()) {
        const auto end = cache_control.find(',');
        const std::string_view directive = trimmed(cache_control.substr(0, end));
        const std::string_view name = trimmed(directive.substr(0, directive.find('=')));
        for (const std::string_view forbidding : k_forbidding_directives) {
            if (equals_ignoring_case(name, forbidding)) {
                return std::string(forbidding);
            }
        }
        cache_control.remove_prefix(end == std::string_view::npos ? cache_control.size() : end + 1);
    }
    return "";
}

// An ID3v2 tag or an MPEG audio frame's sync bits.
bool begins_as_mp3(std::string_view speech)
{
    if (speech.compare(0, 3, "ID3") == 0) {
        return true;
    }
    return speech.size() >= 2 && static_cast<unsigned char>(speech[0]) == 0xFF &&
           (static_cast<unsigned char>(speech[1]) & 0xE0) == 0xE0;
}

// Empty when the reply may be kept; otherwise why not.
std::string why_not_kept(std::string_view speech, std::string_view cache_control)
{
    const std::string directive = forbidding_directive(cache_control);
    if (!directive.empty()) {
        return "the reply says Cache-Control: " + directive;
    }
    if (!begins_as_mp3(speech)) {
        return "the reply does not begin as MP3 does";
    }
    return "";
}

std::string entry_header(const std::string& key, std::string_view speech)
{
    return std::string(k_entry_magic) + " " + key + " " + std::to_string(speech.size()) + " " + sha256_hex(speech) +
           "\n";
}

// No entry of ours is larger: the speech client takes no longer reply.
constexpr std::uint64_t k_max_entry_bytes = k_max_entry_header + 1 + external::k_max_reply_body;

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t size)
{
    std::string bytes;
    try {
        bytes.resize(size);
    } catch (const std::bad_alloc&) {
        return Failure("no memory for " + std::to_string(size) + " bytes");
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Failure::of_call("read", "", errno);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

// The size of the speech that an entry's header line declares, when the
// header is one of ours for `key`.
std::optional<std::uint64_t> declared_speech_size(std::string_view header, const std::string& key)
{
    const std::string prefix = std::string(k_entry_magic) + " " + key + " ";
    if (header.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    header.remove_prefix(prefix.size());
    std::uint64_t size = 0;
    const auto [end, error] = std::from_chars(header.data(), header.data() + header.size(), size);
    if (error != std::errc() || end == header.data() || end == header.data() + header.size() || *end != ' ') {
        return std::nullopt;
    }
    return size;
}

// The speech of an entry, when it is a regular file no larger than an entry
// can be, whole and intact, and written for `key`. The header is read first:
// nothing is allocated for more than it declares, and it must declare what
// the file's size says.
Result<std::string> read_entry(int fd, const std::string& key, std::uint64_t max_bytes)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return Failure::of_call("fstat", "", errno);
    }
    const auto file_size = static_cast<std::uint64_t>(info.st_size);
    if (!S_ISREG(info.st_mode) || file_size > std::min(max_bytes, k_max_entry_bytes)) {
        return Failure("not a regular file within the size of an entry");
    }
    const Result<std::string> head = read_at(fd, 0, k_max_entry_header + 1);
    if (!head) {
        return head.failure();
    }
    const auto line_end = head->find('\n');
    if (line_end == std::string::npos) {
        return Failure("no header");
    }
    const std::optional<std::uint64_t> size = declared_speech_size(std::string_view(*head).substr(0, line_end), key);
    if (!size || *size != file_size - (line_end + 1)) {
        return Failure("its header does not match its key, size or digest");
    }
    Result<std::string> speech = read_at(fd, line_end + 1, static_cast<std::size_t>(*size));
    if (!speech) {
        return speech.failure();
    }
    if (speech->size() != *size) {
        return Failure("shorter than its size");
    }
    if (head->compare(0, line_end + 1, entry_header(key, *speech)) != 0) {
        return Failure("its header does not match its key, size or digest");
    }
    return speech;
}

// How an unlink of an entry went: 0, or the errno it left.
std::string removal_note(int error)
{
    return error == 0 ? "removed" : "left in place (" + Failure::of_call("unlink", "", error).why() + ")";
}

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

struct FoundEntry {
    timespec modified;
    std::string key;
    std::uint64_t bytes;
};

bool less_recent(const FoundEntry& a, const FoundEntry& b)
{
    return std::tie(a.modified.tv_sec, a.modified.tv_nsec, a.key) <
           std::tie(b.modified.tv_sec, b.modified.tv_nsec, b.key);
}

}  // namespace

std::string speech_cache_key(std::string_view url, const VoiceParameters& voice)
{
    const std::string request = without_caller_parameters(url);
    const std::string material = std::to_string(request.size()) + ":" + request + "\nvoice " +
                                 std::to_string(voice.speed) + " " + std::to_string(voice.pitch) + " " +
                                 std::to_string(voice.volume) + " " + std::to_string(voice.voice) + "\n";
    return sha256_hex(material);
}

SpeechCache::SpeechCache(std::string dir, std::uint64_t max_bytes) : dir_(std::move(dir)), max_bytes_(max_bytes)
{
    const Failure problem = prepare_own_directory(dir_, 0700);
    if (problem.failed()) {
        logger()->debug("{} {}: no speech cache, every answer is fetched", __func__, problem.why());
        return;
    }
    usable_ = true;
    storing_ = true;
    take_existing_entries();
}

std::optional<std::string> SpeechCache::find(const std::string& key)
{
    if (entries_.count(key) == 0) {
        return std::nullopt;
    }
    // Whatever lies there, a FIFO included, must not hold the answer up.
    const UniqueFd file(::open(path_of(key).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    Result<std::string> speech =
        file.valid() ? read_entry(file.get(), key, max_bytes_) : Failure::of_call("open", "", errno);
    if (!speech) {
        const int error = ::unlink(path_of(key).c_str()) == 0 || errno == ENOENT ? 0 : errno;
        logger()->debug("{} entry {} unusable ({}); {}, its speech is fetched again", __func__, key,
                        speech.failure().why(), removal_note(error));
        forget(key);
        return std::nullopt;
    }
    // The order of use outlives the daemon in the modification times; a
    // read-only folder keeps the old time, and only this run's order.
    ::futimens(file.get(), nullptr);
    remember_most_recent(key, entries_.at(key)->bytes);
    return std::move(*speech);
}

void SpeechCache::store(const std::string& key, const std::string& speech, std::string_view cache_control)
{
    if (!storing_) {
        return;
    }
    const std::string refusal = why_not_kept(speech, cache_control);
    if (!refusal.empty()) {
        logger()->debug("{} not kept: {}", __func__, refusal);
        return;
    }
    const std::string entry = entry_header(key, speech) + speech;
    if (entry.size() > max_bytes_) {
        logger()->debug("{} not kept: {} bytes exceed the cache's {}", __func__, entry.size(), max_bytes_);
        return;
    }
    // What lies at one entry's name and cannot be replaced (a directory) is
    // that entry's problem: the others are still kept.
    struct stat existing {};
    if (::lstat(path_of(key).c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        logger()->debug("{} not kept: {} is not a file the cache can replace", __func__, path_of(key));
        return;
    }
    if (!make_room_for(entry.size())) {
        return;
    }
    const Failure failure = write_file_replacing(path_of(key), entry);
    if (failure.failed()) {
        stop_storing(failure.why());
        return;
    }
    remember_most_recent(key, entry.size());
    logger()->debug("{} kept {} bytes as {}; {} of {} bytes in use", __func__, speech.size(), key, total_bytes_,
                    max_bytes_);
}

void SpeechCache::take_existing_entries()
{
    const std::unique_ptr<DIR, CloseDir> dir(::opendir(dir_.c_str()));
    if (!dir) {
        stop_storing(Failure::of_call("opendir", dir_, errno).why());
        return;
    }
    std::vector<FoundEntry> found;
    // The stream is this call's own, which is all readdir needs.
    while (const dirent* item = ::readdir(dir.get())) {  // NOLINT(concurrency-mt-unsafe)
        const std::string_view name = item->d_name;
        struct stat info {};
        if (is_left_over_temporary(name)) {
            // A write that a former run did not finish.
            ::unlinkat(::dirfd(dir.get()), item->d_name, 0);
        } else if (is_key(name) && ::fstatat(::dirfd(dir.get()), item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISREG(info.st_mode)) {
            const auto bytes = static_cast<std::uint64_t>(info.st_size);
            if (bytes <= k_max_entry_bytes) {
                found.push_back({info.st_mtim, std::string(name), bytes});
            } else {
                const int error = ::unlinkat(::dirfd(dir.get()), item->d_name, 0) == 0 ? 0 : errno;
                logger()->debug("{} entry {} holds {} bytes, more than any entry: {}", __func__, name, bytes,
                                removal_note(error));
            }
        }
    }
    std::sort(found.begin(), found.end(), less_recent);
    for (const FoundEntry& entry : found) {
        remember_most_recent(entry.key, entry.bytes);
    }
    // The bound may have shrunk since the entries were kept.
    make_room_for(0);
}

std::string SpeechCache::path_of(const std::string& key) const
{
    return dir_ + "/" + key;
}

void SpeechCache::remember_most_recent(const std::string& key, std::uint64_t bytes)
{
    forget(key);
    by_recency_.push_front({key, bytes});
    entries_[key] = by_recency_.begin();
    total_bytes_ += bytes;
}

void SpeechCache::forget(const std::string& key)
{
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        return;
    }
    total_bytes_ -= found->second->bytes;
    by_recency_.erase(found->second);
    entries_.erase(found);
}

bool SpeechCache::make_room_for(std::uint64_t incoming)
{
    while (!by_recency_.empty() && total_bytes_ + incoming > max_bytes_) {
        const std::string oldest = by_recency_.back().key;
        if (::unlink(path_of(oldest).c_str()) != 0 && errno != ENOENT) {
            stop_storing(Failure::of_call("unlink", path_of(oldest), errno).why());
            return false;
        }
        forget(oldest);
    }
    return true;
}

void SpeechCache::stop_storing(const std::string& failure)
{
    storing_ = false;
    logger()->debug("{} {}; the speech cache keeps no more entries until the daemon restarts", __func__, failure);
}

std::unique_ptr<SpeechCache> open_speech_cache(const std::string& dir, std::uint64_t max_bytes)
{
    if (max_bytes == 0) {
        return nullptr;
    }
    auto cache = std::make_unique<SpeechCache>(dir, max_bytes);
    if (!cache->usable()) {
        return nullptr;
    }
    return cache;
}

}  // namespace kuv
