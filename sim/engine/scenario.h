// The stand-in engine's scenario lines, shared by the scenario file and the
// live pipe:
//   <delay_ms> wakeup <dialog_id> <key_word> <angle>
//   <delay_ms> event <dialog_id> <type> <rc> <msg...>
//   <delay_ms> status <code> <msg...>
//   <delay_ms> client_id <id>
// The message is the rest of the line. "" stands for an empty dialog id.
// Types, rc values and status codes may be numbers or names.
#pragma once

#include <string>

namespace simengine {

struct Action {
    enum class Kind { wakeup, event, status, client_id };
    Kind kind = Kind::wakeup;
    int delay_ms = 0;
    std::string dialog_id;
    std::string key_word;
    float angle = 0.0F;
    std::string angle_text;
    int type = 0;
    int rc = 0;
    int code = 0;
    std::string msg;  // for client_id: the new identifier
};

// False for blank and comment lines (error empty) and for unusable lines
// (error says why, naming the word it could not take; delay_ms is the
// line's delay when its first field is one, 0 otherwise).
bool parse_line(const std::string& line, Action& action, std::string& error);

}  // namespace simengine
