#include "parlomat/semantics/domain_and_song_url.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "parlomat/base/daemon_logger.h"

namespace kuv {
namespace {

// A song entry counts only when it carries a "url"; its title is read only
// from the same object.
bool read_song_entry(const json& entry, std::string& url, std::string& song_name)
{
    if (!entry.is_object()) {
        return false;
    }
    const auto found_url = entry.find("url");
    if (found_url == entry.end()) {
        return false;
    }
    url = found_url->get<std::string>();
    const auto found_text = entry.find("text");
    if (found_text != entry.end()) {
        song_name = found_text->get<std::string>();
    }
    return true;
}

}  // namespace

KuvSemanticsType::DomainType kuvnet_tag_domain(const std::string& domain)
{
    using namespace KuvSemanticsType;
    static const std::pair<const char*, DomainType> table[] = {
        {"faq", Chitchat}, {"datetime", Chitchat}, {"chat", Chitchat}, {"calc", Chitchat},
        {"music", Music},  {"weather", Weather},   {"story", Story},   {"smartHome", Operation},
    };
    for (const auto& [service_type, tag] : table) {
        if (domain == service_type) {
            return tag;
        }
    }
    return None;
}

std::string parse_kuvnet_song_url(const json& j_semantics, std::string& song_name)
{
    logger()->debug("{} Enter", __func__);
    const auto answer = j_semantics.find("answer");
    if (answer == j_semantics.end() || answer->is_null()) {
        logger()->debug("{} invalid responces: no answer key", __func__);
        return "";
    }
    std::string url;
    if (answer->is_array()) {
        for (auto Iter = answer->begin(); Iter != answer->end(); ++Iter) {
            if (read_song_entry(*Iter, url, song_name)) {
                break;
            }
        }
    } else {
        read_song_entry(*answer, url, song_name);
    }
    logger()->debug("{} Exit", __func__);
    return url;
}

}  // namespace kuv
