#include "parlomat/speech/speech_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <new>
#include <tuple>
#include <utility>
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
// Version 2 added the entry's expiry: an entry of version 1 was kept however
// its reply said it might be, and is removed as one without a header.
constexpr std::string_view k_entry_magic = "parlomat-speech-cache 2";
constexpr std::size_t k_max_entry_header = 256;
// The query parameters that name who asks, not what is said.
constexpr std::array<std::string_view, 3> k_caller_parameters = {"tok", "cuid", "user_id"};
// Directives under which a reply is not replayed: no-cache asks for a
// revalidation that this cache cannot make.
constexpr std::array<std::string_view, 2> k_forbidding_directives = {"no-store", "no-cache"};
constexpr std::array<std::string_view, 12> k_month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> k_day_names = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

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

// What a reply's Cache-Control says that this cache acts on.
struct CacheDirectives {
    std::string forbidding;               // the first of k_forbidding_directives given; empty without one
    std::optional<std::int64_t> max_age;  // the smallest max-age; -1 for one that is no number
    bool must_revalidate = false;
};

std::optional<std::int64_t> seconds_of(std::string_view digits)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

// s-maxage is a shared cache's, which this one is not.
CacheDirectives directives_of(std::string_view cache_control)
{
    CacheDirectives found;
    while (!cache_control.empty()) {
        const auto end = cache_control.find(',');
        const std::string_view directive = trimmed(cache_control.substr(0, end));
        const auto equals = directive.find('=');
        const std::string_view name = trimmed(directive.substr(0, equals));
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : trimmed(directive.substr(equals + 1));
        for (const std::string_view forbidding : k_forbidding_directives) {
            if (found.forbidding.empty() && equals_ignoring_case(name, forbidding)) {
                found.forbidding = std::string(forbidding);
            }
        }
        if (equals_ignoring_case(name, "max-age")) {
            // A number too large to hold is a long time, not a fault.
            const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
            const std::int64_t seconds = seconds_of(value).value_or(digits ? INT64_MAX : -1);
            found.max_age = found.max_age ? std::min(*found.max_age, seconds) : seconds;
        }
        found.must_revalidate = found.must_revalidate || equals_ignoring_case(name, "must-revalidate");
        cache_control.remove_prefix(end == std::string_view::npos ? cache_control.size() : end + 1);
    }
    return found;
}

template <std::size_t N>
std::optional<int> index_of(std::string_view name, const std::array<std::string_view, N>& names)
{
    const auto found = std::find(names.begin(), names.end(), name);
    return found == names.end() ? std::nullopt : std::optional<int>(static_cast<int>(found - names.begin()));
}

// The two digits at `at`.
std::optional<int> two_digits(std::string_view text, std::size_t at)
{
    const auto value = seconds_of(text.substr(at, 2));
    return value && text.substr(at, 2).size() == 2 ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text)
{
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    if (text.size() != 29 || !index_of(text.substr(0, 3), k_day_names) || text.substr(3, 2) != ", " || text[7] != ' ' ||
        text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    const auto day = two_digits(text, 5);
    const auto month = index_of(text.substr(8, 3), k_month_names);
    const auto year = seconds_of(text.substr(12, 4));
    const auto hour = two_digits(text, 17);
    const auto minute = two_digits(text, 20);
    const auto second = two_digits(text, 23);
    if (!day || !month || !year || !hour || !minute || !second || *year < 1970 || *hour > 23 || *minute > 59 ||
        *second > 60) {
        return std::nullopt;
    }
    std::tm fields{};
    fields.tm_year = static_cast<int>(*year) - 1900;
    fields.tm_mon = *month;
    fields.tm_mday = *day;
    fields.tm_hour = *hour;
    fields.tm_min = *minute;
    fields.tm_sec = std::min(*second, 59);
    const time_t seconds = ::timegm(&fields);
    // timegm moves a day past its month's end into the next month.
    if (seconds == static_cast<time_t>(-1) || fields.tm_mday != *day || fields.tm_mon != *month) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(seconds);
}

Result<std::int64_t> reply_lifetime(const external::ReplyCaching& reply, std::int64_t max_age, std::int64_t now)
{
    const CacheDirectives directives = directives_of(reply.cache_control);
    if (!directives.forbidding.empty()) {
        return Failure("the reply says Cache-Control: " + directives.forbidding);
    }
    std::int64_t lifetime = max_age;
    if (directives.max_age) {
        if (*directives.max_age < 0) {
            return Failure("the reply's Cache-Control max-age is not a number of seconds");
        }
        lifetime = *directives.max_age;
    } else if (!reply.expires.empty()) {
        const std::optional<std::int64_t> expires = parse_http_date(reply.expires);
        if (!expires) {
            return Failure("the reply's Expires is not a date");
        }
        // Against the service's own clock when it gives one: the speaker's
        // may be far off before its first time sync.
        lifetime = *expires - parse_http_date(reply.date).value_or(now);
    } else if (directives.must_revalidate) {
        return Failure("the reply says Cache-Control: must-revalidate with no age limit");
    }
    if (lifetime <= 0) {
        return Failure("the reply is stale as it comes");
    }
    return std::min(lifetime, max_age);
}

namespace {

// An ID3v2 tag or an MPEG audio frame's sync bits.
bool begins_as_mp3(std::string_view speech)
{
    if (speech.compare(0, 3, "ID3") == 0) {
        return true;
    }
    return speech.size() >= 2 && static_cast<unsigned char>(speech[0]) == 0xFF &&
           (static_cast<unsigned char>(speech[1]) & 0xE0) == 0xE0;
}

// The reply's lifetime in seconds, when its speech may be kept.
Result<std::int64_t> keepable_for(std::string_view speech, const external::ReplyCaching& reply, std::int64_t max_age,
                                  std::int64_t now)
{
    // A reply without a length ends where its connection does: one cut short
    // by a clean close cannot be told from the whole.
    if (!reply.content_length) {
        return Failure("the reply declared no Content-Length");
    }
    if (*reply.content_length != speech.size()) {
        return Failure("its " + std::to_string(speech.size()) + " bytes are not the reply's Content-Length of " +
                       std::to_string(*reply.content_length));
    }
    const Result<std::int64_t> lifetime = reply_lifetime(reply, max_age, now);
    if (!lifetime) {
        return lifetime;
    }
    if (!begins_as_mp3(speech)) {
        return Failure("the reply does not begin as MP3 does");
    }
    return lifetime;
}

std::string entry_header(const std::string& key, std::string_view speech, std::int64_t expires)
{
    return std::string(k_entry_magic) + " " + key + " " + std::to_string(speech.size()) + " " + sha256_hex(speech) +
           " " + std::to_string(expires) + "\n";
}

std::int64_t wall_clock_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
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
struct KeptSpeech {
    std::string speech;
    std::int64_t expires;  // seconds since the epoch
};

// The expiry that ends an entry's header line.
std::optional<std::int64_t> declared_expiry(std::string_view header)
{
    const auto space = header.rfind(' ');
    return space == std::string_view::npos ? std::nullopt : seconds_of(header.substr(space + 1));
}

Result<KeptSpeech> read_entry(int fd, const std::string& key, std::uint64_t max_bytes)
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
    const std::string_view header = std::string_view(*head).substr(0, line_end);
    const std::optional<std::uint64_t> size = declared_speech_size(header, key);
    const std::optional<std::int64_t> expires = declared_expiry(header);
    if (!size || !expires || *size != file_size - (line_end + 1)) {
        return Failure("its header does not match its key, size or digest");
    }
    Result<std::string> speech = read_at(fd, line_end + 1, static_cast<std::size_t>(*size));
    if (!speech) {
        return speech.failure();
    }
    if (speech->size() != *size) {
        return Failure("shorter than its size");
    }
    if (head->compare(0, line_end + 1, entry_header(key, *speech, *expires)) != 0) {
        return Failure("its header does not match its key, size or digest");
    }
    return KeptSpeech{std::move(*speech), *expires};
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

// The folder, open and locked for this cache alone: a second daemon on the
// same folder would keep its own bound beside the first's, and each would
// evict the other's entries by an order it does not know.
Result<UniqueFd> lock_folder(const std::string& dir)
{
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        return Failure::of_call("open", dir, errno);
    }
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return Failure(dir + " is in use by another daemon's speech cache");
        }
        return Failure::of_call("flock", dir, errno);
    }
    return Result<UniqueFd>(std::move(folder));
}

// What a file takes of its filesystem: its blocks, which a small entry fills
// far beyond its bytes, and never less than its bytes, which a file kept
// inline or compressed still takes somewhere.
std::uint64_t footprint(const struct stat& info)
{
    return std::max(static_cast<std::uint64_t>(info.st_size), static_cast<std::uint64_t>(info.st_blocks) * 512);
}

// The free space the cache leaves to everything else on its filesystem, as
// journald's KeepFree= does: 5 % of the filesystem, at least 1 MiB and at
// most journald's 4 GiB. A speaker's /var is small and also holds the state
// files (the kept mute and volume): the floor leaves them, and their
// temporary files while they are replaced, room many times over, so the
// cache is never the reason a state file cannot be written.
constexpr std::uint64_t k_min_keep_free = std::uint64_t{1} << 20;
constexpr std::uint64_t k_max_keep_free = std::uint64_t{4} << 30;

struct FolderSpace {
    std::uint64_t free;       // to the daemon's user, without root's reserve
    std::uint64_t keep_free;  // what the cache never takes
    std::uint64_t block;      // what a file's size is rounded up to
};

Result<FolderSpace> space_of(int folder)
{
    struct statvfs info {};
    if (::fstatvfs(folder, &info) != 0) {
        return Failure::of_call("fstatvfs", "", errno);
    }
    const std::uint64_t block = std::max<std::uint64_t>(info.f_frsize, 1);
    const std::uint64_t size = static_cast<std::uint64_t>(info.f_blocks) * block;
    return FolderSpace{static_cast<std::uint64_t>(info.f_bavail) * block,
                       std::clamp(size / 20, k_min_keep_free, k_max_keep_free), block};
}

// `bytes` in whole blocks of `block`.
std::uint64_t in_blocks(std::uint64_t bytes, std::uint64_t block)
{
    return (bytes + block - 1) / block * block;
}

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

SpeechCache::SpeechCache(std::string dir, std::uint64_t max_bytes, std::chrono::seconds max_age)
    : dir_(std::move(dir)), max_bytes_(max_bytes), max_age_seconds_(static_cast<std::int64_t>(max_age.count()))
{
    const Failure problem = prepare_own_directory(dir_, 0700);
    if (problem.failed()) {
        logger()->debug("{} {}: no speech cache, every answer is fetched", __func__, problem.why());
        return;
    }
    Result<UniqueFd> locked = lock_folder(dir_);
    if (!locked) {
        logger()->debug("{} {}: no speech cache, every answer is fetched", __func__, locked.failure().why());
        return;
    }
    folder_lock_ = std::move(*locked);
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
    Result<KeptSpeech> kept =
        file.valid() ? read_entry(file.get(), key, max_bytes_) : Failure::of_call("open", "", errno);
    const std::int64_t now = wall_clock_seconds();
    // An expiry further off than the longest lifetime means the clock went
    // back since the entry was kept: its age is unknown.
    if (kept && (kept->expires <= now || kept->expires - now > max_age_seconds_)) {
        kept = Failure("expired");
    }
    if (!kept) {
        const int error = ::unlink(path_of(key).c_str()) == 0 || errno == ENOENT ? 0 : errno;
        logger()->debug("{} entry {} unusable ({}); {}, its speech is fetched again", __func__, key,
                        kept.failure().why(), removal_note(error));
        forget(key);
        return std::nullopt;
    }
    // The order of use outlives the daemon in the modification times; a
    // read-only folder keeps the old time, and only this run's order.
    ::futimens(file.get(), nullptr);
    remember_most_recent(key, entries_.at(key)->bytes);
    return std::move(kept->speech);
}

void SpeechCache::store(const std::string& key, const std::string& speech, const external::ReplyCaching& reply)
{
    if (!storing_) {
        return;
    }
    const std::int64_t now = wall_clock_seconds();
    const Result<std::int64_t> lifetime = keepable_for(speech, reply, max_age_seconds_, now);
    if (!lifetime) {
        logger()->debug("{} not kept: {}", __func__, lifetime.failure().why());
        return;
    }
    const std::string entry = entry_header(key, speech, now + *lifetime) + speech;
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
    struct stat written {};
    const bool measured = ::fstatat(folder_lock_.get(), key.c_str(), &written, AT_SYMLINK_NOFOLLOW) == 0;
    remember_most_recent(key, measured ? footprint(written) : entry.size());
    // The filesystem may have given the entry more blocks than it was
    // rounded up to.
    make_room_for(0);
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
                found.push_back({info.st_mtim, std::string(name), footprint(info)});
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
    while (true) {
        const Result<FolderSpace> space = space_of(folder_lock_.get());
        if (!space) {
            stop_storing(space.failure().why());
            return false;
        }
        const std::uint64_t taken = in_blocks(incoming, space->block);
        const bool within_bound = total_bytes_ + taken <= max_bytes_;
        const bool leaves_free = space->free >= space->keep_free + taken;
        if (within_bound && leaves_free) {
            short_of_space_ = false;
            return true;
        }
        if (by_recency_.empty()) {
            if (!within_bound) {
                logger()->debug("{} not kept: {} bytes on disk exceed the cache's {}", __func__, taken, max_bytes_);
            } else if (!short_of_space_) {
                short_of_space_ = true;
                logger()->debug(
                    "{} {} has {} bytes free, and the speech cache leaves {} free: no speech is kept "
                    "while it has less",
                    __func__, dir_, space->free, space->keep_free);
            }
            return false;
        }
        const std::string oldest = by_recency_.back().key;
        if (::unlink(path_of(oldest).c_str()) != 0 && errno != ENOENT) {
            stop_storing(Failure::of_call("unlink", path_of(oldest), errno).why());
            return false;
        }
        forget(oldest);
    }
}

void SpeechCache::stop_storing(const std::string& failure)
{
    storing_ = false;
    logger()->debug("{} {}; the speech cache keeps no more entries until the daemon restarts", __func__, failure);
}

std::unique_ptr<SpeechCache> open_speech_cache(const std::string& dir, std::uint64_t max_bytes,
                                               std::chrono::seconds max_age)
{
    if (max_bytes == 0) {
        return nullptr;
    }
    auto cache = std::make_unique<SpeechCache>(dir, max_bytes, max_age);
    if (!cache->usable()) {
        return nullptr;
    }
    return cache;
}

}  // namespace kuv
