#include "parlomat/semantics/semantic_decision.h"

#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>

#include "mailbox/records.h"
#include "parlomat/base/daemon_logger.h"
#include "parlomat/base/log_text.h"

namespace kuv {
namespace {

const std::string k_confirmation_prefix = "好的,";
const std::string k_server_error_text = "服务器返回结果错误";

std::string compact(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Only the 26 ASCII capitals change, whatever the locale, so multi-byte
// UTF-8 characters pass through untouched.
void ascii_to_lower(std::string& text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

const json* find_answer(const json& j_semantics)
{
    const auto answer = j_semantics.find("answer");
    return answer == j_semantics.end() ? nullptr : &*answer;
}

bool has_no_answer(const json* answer)
{
    return answer == nullptr || answer->is_null();
}

std::string read_content(const json& holder)
{
    if (!holder.is_object()) {
        return "";
    }
    const auto content = holder.find("content");
    return content == holder.end() ? "" : content->get<std::string>();
}

SemanticDecision answer_with_text(const json* answer)
{
    std::string tts_text;
    if (has_no_answer(answer)) {
        tts_text = k_server_error_text;
    } else if (answer->is_array()) {
        tts_text = answer->empty() ? "" : read_content(answer->front());
    } else {
        tts_text = read_content(*answer);
    }
    logger()->debug("{} Story or Cmd or Chitchat or Weathrer: tts text={}", "semantics_parser",
                    bounded_for_log(tts_text));
    return {KuvPlayerOpration::Op_play, std::move(tts_text), "", 0};
}

SemanticDecision answer_with_media(const json& j_semantics, const json* answer)
{
    std::string tts_text;
    std::string music_uri;
    if (has_no_answer(answer)) {
        tts_text = k_server_error_text;
    } else {
        std::string parse_text;
        music_uri = parse_kuvnet_song_url(j_semantics, parse_text);
        tts_text = parse_text;
    }
    logger()->debug("{} Music or Radio: tts text={}", "semantics_parser", bounded_for_log(tts_text));
    return {KuvPlayerOpration::Op_play, std::move(tts_text), std::move(music_uri), 0};
}

// A song operation speaks the title when the answer has one, otherwise the
// confirmation.
SemanticDecision song_command(int play_action, const json& j_semantics, const std::string& confirmation)
{
    std::string parse_text;
    std::string music_uri = parse_kuvnet_song_url(j_semantics, parse_text);
    return {play_action, parse_text.empty() ? confirmation : parse_text, std::move(music_uri), 0};
}

SemanticDecision player_command(const std::string& operation_type, const json& j_semantics,
                                const std::string& confirmation)
{
    using namespace KuvPlayerOpration;
    if (operation_type == "pause") {
        return {Op_pause, confirmation, "", 0};
    }
    if (operation_type == "continue") {
        return {Op_resume, confirmation, "", 0};
    }
    if (operation_type == "upvolume") {
        return {Op_volume_up, confirmation, "", +1};
    }
    if (operation_type == "downvolume") {
        return {Op_volume_down, confirmation, "", -1};
    }
    if (operation_type == "stop") {
        return {Op_stop, confirmation, "", 0};
    }
    if (operation_type == "next") {
        return song_command(Op_play_next, j_semantics, confirmation);
    }
    if (operation_type == "previous") {
        return song_command(Op_play_previous, j_semantics, confirmation);
    }
    if (operation_type == "newsongplay") {
        return song_command(Op_play, j_semantics, confirmation);
    }
    // An operation the player does not know is answered like a plain reply.
    return {Op_play, confirmation, "", 0};
}

SemanticDecision answer_with_operation(const json& j_semantics)
{
    const std::string tts_text = k_confirmation_prefix + j_semantics.at("query").get<std::string>();
    std::string operation_type = j_semantics.at("operation").get<std::string>();
    logger()->debug("{} Operation={} tts text= {}", "semantics_parser", bounded_for_log(operation_type),
                    bounded_for_log(tts_text));
    ascii_to_lower(operation_type);
    logger()->debug("{} after trandform tolow", "semantics_parser");
    return player_command(operation_type, j_semantics, tts_text);
}

}  // namespace

SemanticDecision decide_semantics(const json& j_semantics)
{
    const std::string service_type = j_semantics.at("serviceType").get<std::string>();
    const KuvSemanticsType::DomainType type = kuvnet_tag_domain(service_type);
    const json* answer = find_answer(j_semantics);
    logger()->debug("serviceType: {}, {}, answer: {}", service_type, static_cast<int>(type),
                    answer == nullptr ? std::string("null") : bounded_for_log(compact(*answer)));
    logger()->debug("is answer array: {}", answer != nullptr && answer->is_array());

    switch (type) {
        case KuvSemanticsType::Chitchat:
        case KuvSemanticsType::Weather:
        case KuvSemanticsType::Cmd:
        case KuvSemanticsType::Story:
            return answer_with_text(answer);
        case KuvSemanticsType::Radio:
        case KuvSemanticsType::Music:
            return answer_with_media(j_semantics, answer);
        case KuvSemanticsType::Operation:
            return answer_with_operation(j_semantics);
        case KuvSemanticsType::None:
            break;
    }
    // A domain the speaker has no answer for gets a default prompt.
    return {KuvPlayerOpration::Op_play, "", "", 0};
}

}  // namespace kuv
