// The semantic result interpreter and its helpers: domain tagging and song
// URL extraction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kuv {

using json = nlohmann::json;

namespace KuvSemanticsType {
enum DomainType : int {
    None = 0,
    Chitchat = 1,
    Weather = 2,
    Radio = 3,
    Music = 4,
    Cmd = 5,
    Operation = 6,
    Story = 7,
};
}  // namespace KuvSemanticsType

KuvSemanticsType::DomainType kuvnet_tag_domain(const std::string& domain);
// Media URL of the first song entry in "answer" (empty when none); writes the
// entry's title into song_name when it has one.
std::string parse_kuvnet_song_url(const json& j_semantics, std::string& song_name);
// Takes app_data::data_mtx_ for its whole run; the caller must not hold it.
// A result accepted in `accepted_in` is dropped when that session number is
// no longer current by the time the lock is taken.
void semantics_parser(const char* semantics, std::optional<std::uint64_t> accepted_in = std::nullopt);

}  // namespace kuv
