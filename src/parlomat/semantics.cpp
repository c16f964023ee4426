#include "semantics.h"

#include <mutex>

#include "app_data.h"
#include "device_channels.h"
#include "event_log.h"
#include "kuv_logger.h"
#include "playback.h"

namespace kuv {
namespace {

auto logger() { return log::get("parlomat"); }

const std::string k_confirmation_prefix = "好的,";
// Far deeper than any real result; a result nested deeper is unusable, and
// nothing that walks it (the debug serialisation, the parser's own clean-up)
// recurses without bound on an engine thread's stack.
constexpr int k_max_result_depth = 64;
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

bool has_no_answer(const json* answer) { return answer == nullptr || answer->is_null(); }

std::string read_content(const json& holder)
{
    if (!holder.is_object()) {
        return "";
    }
    const auto content = holder.find("content");
    return content == holder.end() ? "" : content->get<std::string>();
}

void answer_with_text(const json* answer)
{
    std::string tts_text;
    if (has_no_answer(answer)) {
        tts_text = k_server_error_text;
    } else if (answer->is_array()) {
        tts_text = answer->empty() ? "" : read_content(answer->front());
    } else {
        tts_text = read_content(*answer);
    }
    logger()->debug("{} Story or Cmd or Chitchat or Weathrer: tts text={}", "semantics_parser", tts_text);
    play_audio(KuvPlayerOpration::Op_play, tts_text, "");
}

void answer_with_media(const json& j_semantics, const json* answer)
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
    logger()->debug("{} Music or Radio: tts text={}", "semantics_parser", tts_text);
    play_audio(KuvPlayerOpration::Op_play, tts_text, music_uri);
}

struct PlayerCommand {
    int play_action;
    std::string tts_text;
    std::string music_uri;
};

// A song operation speaks the title when the answer has one, otherwise the
// confirmation.
PlayerCommand song_command(int play_action, const json& j_semantics, const std::string& confirmation)
{
    std::string parse_text;
    std::string music_uri = parse_kuvnet_song_url(j_semantics, parse_text);
    return {play_action, parse_text.empty() ? confirmation : parse_text, std::move(music_uri)};
}

PlayerCommand player_command(const std::string& operation_type, const json& j_semantics,
                             const std::string& confirmation)
{
    using namespace KuvPlayerOpration;
    if (operation_type == "pause") return {Op_pause, confirmation, ""};
    if (operation_type == "continue") return {Op_resume, confirmation, ""};
    if (operation_type == "upvolume") {
        adjustVolume(false);
        return {Op_volume_up, confirmation, ""};
    }
    if (operation_type == "downvolume") {
        adjustVolume(true);
        return {Op_volume_down, confirmation, ""};
    }
    if (operation_type == "stop") return {Op_stop, confirmation, ""};
    if (operation_type == "next") return song_command(Op_play_next, j_semantics, confirmation);
    if (operation_type == "previous") return song_command(Op_play_previous, j_semantics, confirmation);
    if (operation_type == "newsongplay") return song_command(Op_play, j_semantics, confirmation);
    // An operation the player does not know is answered like a plain reply.
    return {Op_play, confirmation, ""};
}

void answer_with_operation(const json& j_semantics)
{
    const std::string tts_text = k_confirmation_prefix + j_semantics.at("query").get<std::string>();
    std::string operation_type = j_semantics.at("operation").get<std::string>();
    logger()->debug("{} Operation={} tts text= {}", "semantics_parser", operation_type, tts_text);
    ascii_to_lower(operation_type);
    logger()->debug("{} after trandform tolow", "semantics_parser");
    const PlayerCommand command = player_command(operation_type, j_semantics, tts_text);
    play_audio(command.play_action, command.tts_text, command.music_uri);
}

void interpret(const json& j_semantics)
{
    const std::string service_type = j_semantics.at("serviceType").get<std::string>();
    const KuvSemanticsType::DomainType type = kuvnet_tag_domain(service_type);
    const json* answer = find_answer(j_semantics);
    logger()->debug("serviceType: {}, {}, answer: {}", service_type, static_cast<int>(type),
                    answer == nullptr ? std::string("null") : compact(*answer));
    logger()->debug("is answer array: {}", answer != nullptr && answer->is_array());

    switch (type) {
    case KuvSemanticsType::None:
        play_default_tts(KuvPlayerOpration::Op_play);
        break;
    case KuvSemanticsType::Chitchat:
    case KuvSemanticsType::Weather:
    case KuvSemanticsType::Cmd:
    case KuvSemanticsType::Story:
        answer_with_text(answer);
        break;
    case KuvSemanticsType::Radio:
    case KuvSemanticsType::Music:
        answer_with_media(j_semantics, answer);
        break;
    case KuvSemanticsType::Operation:
        answer_with_operation(j_semantics);
        break;
    }
}

// Counts the nesting of arrays and objects outside strings before anything
// parses the text; malformed text is left for the parser to refuse.
bool nested_too_deep(const char* text)
{
    int depth = 0;
    bool in_string = false;
    for (const char* c = text; *c != '\0'; ++c) {
        if (in_string) {
            if (*c == '\\' && c[1] != '\0') {
                ++c;
            } else if (*c == '"') {
                in_string = false;
            }
        } else if (*c == '"') {
            in_string = true;
        } else if (*c == '[' || *c == '{') {
            if (++depth > k_max_result_depth) {
                return true;
            }
        } else if (*c == ']' || *c == '}') {
            --depth;
        }
    }
    return false;
}

// Whatever the cloud sent, the user gets an answer and the ring leaves its
// thinking pattern.
void answer_unusable(const char* reason)
{
    logger()->debug("{} unusable semantic result: {}", "semantics_parser", reason);
    play_default_tts(KuvPlayerOpration::Op_play);
}

}  // namespace

void semantics_parser(const char* semantics, std::optional<std::uint64_t> accepted_in)
{
    logger()->debug("{} semantics={}", __func__, semantics != nullptr ? semantics : "(null)");
    if (semantics == nullptr) {
        return;
    }
    app_data& data = *global_data;
    const std::lock_guard<std::mutex> lock(data.data_mtx_);
    if (!data.may_post_for(accepted_in)) {
        logger()->debug("tts playing canceled due to old ivw");
        return;
    }
    log_info(data.current_dialog_id_, "before parsing", "");
    if (nested_too_deep(semantics)) {
        answer_unusable("nested too deep");
        return;
    }
    try {
        interpret(json::parse(semantics));
    } catch (const json::exception& e) {
        answer_unusable(e.what());
        return;
    }
    log_info(data.current_dialog_id_, "finish parsing", "");
}

}  // namespace kuv
