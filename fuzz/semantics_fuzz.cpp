// The semantic result interpreter's decision on arbitrary cloud replies:
// whatever arrives, parsing (with its size and depth guard) and deciding
// either give a decision the player can take or refuse the result, which the
// daemon answers with a default prompt. No speech service, channel or file is
// touched, so every input is cheap.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kuvlogger/kuv_logger.h"
#include "mailbox/records.h"
#include "parlomat/semantics/semantic_decision.h"
#include "parlomat/semantics/semantics.h"

namespace {

void set_up_once()
{
    static const bool ready = [] {
        kuv::log::set_level("parlomat", kuv::log::Level::off);
        return true;
    }();
    (void)ready;
}

bool is_player_operation(int play_action)
{
    return play_action >= kuv::KuvPlayerOpration::Op_wakeup && play_action <= kuv::KuvPlayerOpration::Op_unmute;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    set_up_once();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const kuv::ParsedResult parsed = kuv::parse_semantic_result(text);
    if (!parsed.value) {
        return 0;  // unusable: the daemon plays a default prompt
    }
    try {
        const kuv::SemanticDecision decision = kuv::decide_semantics(*parsed.value);
        if (!is_player_operation(decision.play_action) || decision.volume_step < -1 || decision.volume_step > 1) {
            __builtin_trap();
        }
    } catch (const kuv::json::exception&) {
        // Refused: the daemon plays a default prompt.
    }
    return 0;
}
