// Reading a semantic result's service type and its song entries.
#pragma once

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

// The domain of a "serviceType"; None for one the speaker does not know.
KuvSemanticsType::DomainType kuvnet_tag_domain(const std::string& domain);
// Media URL of the first song entry in "answer" (empty when none); writes the
// entry's title into song_name when it has one.
std::string parse_kuvnet_song_url(const json& j_semantics, std::string& song_name);

}  // namespace kuv
