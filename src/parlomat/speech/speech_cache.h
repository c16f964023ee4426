// Speech the speech service has already synthesised, kept on disk, so that an
// answer heard before is spoken at once, without a request.
//
// An entry is the MP3 body of one reply, under the SHA-256 of the request
// that fetched it. Least recently used entries go first once the bound is
// reached, counted in the blocks the entries take on disk, or once the
// filesystem has less than a margin free (journald's KeepFree=), which the
// cache leaves to everything else there, the state files above all; the
// order survives a restart in the entries' modification times.
//
// Not thread-safe: its owner, the voice server, uses it under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "KelbotASR.h"
#include "parlomat/base/failure.h"
#include "parlomat/files/settings.h"
#include "posix/unique_fd.h"

namespace kuv {

// In the unit's CacheDirectory=parlomat.
constexpr const char* k_speech_cache_dir = "/var/cache/parlomat/speech";

// What the speech client is asked for besides the URL it sends: the service
// may take the voice from elsewhere, and a change of voice must still miss.
struct VoiceParameters {
    int speed = 0;
    int pitch = 0;
    int volume = 0;
    int voice = 0;
};

// 64 lower-case hexadecimal digits: SHA-256 over the request's URL (scheme,
// host, port, path and every query parameter, in order) and the voice. The
// parameters that say who asks, not what is said, are left out: the token
// ("tok") and the client ids ("cuid", "user_id"). So no secret is ever part
// of a key, and none can be guessed back from one. Empty only when the
// digest cannot be made (no memory): the request then goes without the cache.
std::string speech_cache_key(std::string_view url, const VoiceParameters& voice);

// Seconds since the epoch of an HTTP date in its one current form,
// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"); nothing for any other text.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// How many seconds from `now` a reply may be replayed by a cache that cannot
// revalidate, at most `max_age`; a failure saying why when not at all.
// Cache-Control's no-store and no-cache forbid it; its max-age (the smallest
// given) goes before Expires (against the reply's Date when it has one), and
// without either the lifetime is `max_age`, unless must-revalidate asks for
// a revalidation. s-maxage is a shared cache's, not this one's.
Result<std::int64_t> reply_lifetime(const external::ReplyCaching& reply, std::int64_t max_age, std::int64_t now);

class SpeechCache {
public:
    // The cache of at most `max_bytes` in `dir`, made if missing (its parent
    // must exist), with the entries a former run left there. Unusable when
    // `dir` is not a directory of the daemon's own (a link, another user's,
    // one that others may write in) or another cache holds it (a second
    // daemon): that is logged, and nothing is found or kept. The folder stays
    // locked for this cache's life.
    SpeechCache(std::string dir, std::uint64_t max_bytes,
                std::chrono::seconds max_age = k_default_speech_cache_max_age);
    SpeechCache(const SpeechCache&) = delete;
    SpeechCache& operator=(const SpeechCache&) = delete;

    bool usable() const { return usable_; }

    // The speech kept under `key`, which becomes the most recently used; or
    // nothing. An entry that cannot be read whole and intact, or has expired,
    // is deleted and logged, and reads as nothing.
    std::optional<std::string> find(const std::string& key);

    // Keeps `speech`, a reply the client accepted as speech, under `key`,
    // until its reply_lifetime ends, unless that is none, its length is not
    // the reply's Content-Length (or it declared none), it does not begin as
    // MP3 does, or it is larger than the whole cache. Nothing is kept while
    // even an empty cache would leave less than the margin free: one line
    // says so when that begins. Logs what it did. The first failure to write
    // (a read-only folder, or one filled by others) is logged and ends
    // storing for this run; what is kept is still found.
    void store(const std::string& key, const std::string& speech, const external::ReplyCaching& reply);

private:
    struct Entry {
        std::string key;
        std::uint64_t bytes;  // on disk: its blocks, at least its size
    };

    void take_existing_entries();
    std::string path_of(const std::string& key) const;
    void remember_most_recent(const std::string& key, std::uint64_t bytes);
    void forget(const std::string& key);
    // Deletes least recently used entries until a file of `incoming` bytes
    // fits within the bound and the filesystem's margin.
    bool make_room_for(std::uint64_t incoming);
    void stop_storing(const std::string& failure);

    std::string dir_;
    UniqueFd folder_lock_;  // flock'ed: one cache a folder
    std::uint64_t max_bytes_;
    std::int64_t max_age_seconds_;
    std::uint64_t total_bytes_ = 0;
    bool usable_ = false;
    bool storing_ = false;
    bool short_of_space_ = false;  // said once, until there is room again
    std::list<Entry> by_recency_;  // the most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> entries_;
};

// The daemon's speech cache: nothing when `max_bytes` is 0 or the folder is
// unusable, and then every answer is fetched as without a cache.
std::unique_ptr<SpeechCache> open_speech_cache(const std::string& dir, std::uint64_t max_bytes,
                                               std::chrono::seconds max_age = k_default_speech_cache_max_age);

}  // namespace kuv
