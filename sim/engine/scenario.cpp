/*
 * Turns one scenario line into an Action. The delay and the kind are read first, then the branch
 * for that kind reads its own words and sets only the fields it uses, leaving the others as the
 * caller passed them. Words that may be a number or a name go through the tables below, which also
 * supply the names listed in the error text.
 */
#include "sim/engine/scenario.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "kuv_sdk.h"

namespace simengine {
namespace {

const std::map<std::string, int> k_event_types = {
    {"FINAL_RESULT", MERVANI_FINAL_RESULT},
    {"TEMP_RESULT", MERVANI_TEMP_RESULT},
    {"ERROR", MERVANI_ERROR},
    {"VAD", MERVANI_VAD},
    {"SEMANTICS", MERVANI_SEMANTICS},
};
const std::map<std::string, int> k_vad_states = {
    {"VAD_NORMAL", EVENT_VAD_NORMAL},
    {"VAD_BEGIN", EVENT_VAD_BEGIN},
    {"VAD_END", EVENT_VAD_END},
    {"VAD_BEGIN_TIMEOUT", EVENT_VAD_BEGIN_TIMEOUT},
    {"VAD_END_TIMEOUT", EVENT_VAD_END_TIMEOUT},
};
const std::map<std::string, int> k_status_codes = {
    {"SLOW_SPEED", SLOW_SPEED},
    {"VERY_SLOW_SPEED", VERY_SLOW_SPEED},
    {"CONNECTED", CONNECTED},
    {"RECONNECTING", RECONNECTING},
    {"CLOSED", CLOSED},
    {"SHUTDOWN", SHUTDOWN},
    {"IDLE", IDLE},
    {"RECOVERED", RECOVERED},
};

bool to_int(const std::string& text, int& value)
{
    // strtol would leave end on the terminator of an empty text, which would then pass as 0.
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtol does not clear errno on success, so a stale ERANGE would refuse a good number.
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // The number must reach the end of the word: "12ms" stops at the m and is refused.
    if (*end != '\0' || errno == ERANGE) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

// Names are tried first. A number is taken even when no name in the table has that value, so a
// scenario can send codes the tables do not list.
bool number_or_name(const std::string& text, const std::map<std::string, int>& names, int& value)
{
    const auto named = names.find(text);
    if (named != names.end()) {
        value = named->second;
        return true;
    }
    return to_int(text, value);
}

// "a number or A, B or C".
std::string number_or(const std::map<std::string, int>& names)
{
    std::string list;
    std::size_t left = names.size();
    for (const auto& [name, value] : names) {
        list += name;
        --left;
        // left now counts the names still to come: with three names it is 2, 1 and 0, which gives
        // "A, B or C".
        list += left > 1 ? ", " : left == 1 ? " or " : "";
    }
    return "a number or " + list;
}

// What is wrong with a field that must be a number or one of the names:
// missing, or the word that is neither.
std::string bad_field(const char* field, const std::string& word, const std::map<std::string, int>& names)
{
    if (word.empty()) {
        return std::string("no ") + field + " (" + number_or(names) + ")";
    }
    return std::string("unknown ") + field + " '" + word + "' (" + number_or(names) + ")";
}

// Reading by words cannot yield an empty one, so a pair of quotes stands for it.
std::string dialog_token(const std::string& token)
{
    return token == "\"\"" ? "" : token;
}

// Reading goes on right after the last word taken, so the separating spaces are dropped here.
// Spaces inside and after the text stay, and a missing text gives an empty string.
std::string rest_of_line(std::istringstream& in)
{
    std::string rest;
    std::getline(in, rest);
    const auto start = rest.find_first_not_of(' ');
    return start == std::string::npos ? "" : rest.substr(start);
}

}  // namespace

bool parse_line(const std::string& line, Action& action, std::string& error)
{
    // An empty error is how the caller tells a blank or comment line from an unusable one, so an
    // old text must not remain.
    error.clear();
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') {
        return false;
    }
    std::istringstream in(line);
    std::string delay;
    std::string kind;
    in >> delay >> kind;
    // Settled before the kind is looked at, so a line that fails later still carries its delay and
    // the player can wait it out.
    if (!to_int(delay, action.delay_ms) || action.delay_ms < 0) {
        action.delay_ms = 0;
        error = "the first field must be a delay in milliseconds";
        return false;
    }
    std::string dialog;
    if (kind == "wakeup") {
        action.kind = Action::Kind::wakeup;
        in >> dialog >> action.key_word >> action.angle_text;
        action.dialog_id = dialog_token(dialog);
        char* end = nullptr;
        action.angle = std::strtof(action.angle_text.c_str(), &end);
        // With the key word left out, as in "5 wakeup d1 30", the 30 becomes the key word and the
        // angle is empty. strtof alone would take that as 0.
        if (action.angle_text.empty() || *end != '\0') {
            error = "wakeup needs <dialog_id> <key_word> <angle>";
            if (!action.angle_text.empty()) {
                error += ": the angle '" + action.angle_text + "' is not a number";
            }
            return false;
        }
        return true;
    }
    if (kind == "event") {
        action.kind = Action::Kind::event;
        std::string type;
        std::string rc;
        in >> dialog >> type >> rc;
        action.dialog_id = dialog_token(dialog);
        // A missing word arrives here empty and fails both lookups; bad_field then says "no type"
        // instead of quoting it.
        if (!number_or_name(type, k_event_types, action.type)) {
            error = "event needs <dialog_id> <type> <rc> <msg>: " + bad_field("type", type, k_event_types);
            return false;
        }
        if (!number_or_name(rc, k_vad_states, action.rc)) {
            error = "event needs <dialog_id> <type> <rc> <msg>: " + bad_field("rc", rc, k_vad_states);
            return false;
        }
        action.msg = rest_of_line(in);
        return true;
    }
    if (kind == "status") {
        action.kind = Action::Kind::status;
        std::string code;
        in >> code;
        if (!number_or_name(code, k_status_codes, action.code)) {
            error = "status needs <code> <msg>: " + bad_field("code", code, k_status_codes);
            return false;
        }
        action.msg = rest_of_line(in);
        return true;
    }
    if (kind == "client_id") {
        action.kind = Action::Kind::client_id;
        action.msg = rest_of_line(in);
        // Unlike the message of an event or a status, the identifier may not be empty.
        if (action.msg.empty()) {
            error = "client_id needs <id>";
            return false;
        }
        return true;
    }
    // A line with nothing but a delay also ends here, with an empty kind.
    error = "unknown kind '" + kind + "' (wakeup, event, status or client_id)";
    return false;
}

}  // namespace simengine
