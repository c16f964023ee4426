// The texts the daemon writes that tests and benchmarks look for, each as
// src/parlomat/ writes it today, byte for byte, misspellings included: the
// event log's milestones, the debug messages and the lines it prints. A
// rewording there is followed here, in one place. Where the daemon goes on
// after the text (a dialog id, a record, a number), the name holds the part
// up to it, and a test adds the rest.
#pragma once

#include <string>

namespace kuv::daemon_lines {

// --- The event log (/data/log_app.txt): "<ms>\t<type>\t<dialog id>\t<append>".

// The type of a wake-up's lines, and their appends in the order written.
inline const std::string k_wakeup_event = "wakeup";
inline const std::string k_wakeup_entered = "Enter wakup_cb";
inline const std::string k_before_led_post = "before notify led";
inline const std::string k_between_posts = "afer notify led and before notify player";
inline const std::string k_after_player_post = "afer notify player";

// Types of the lines of the end of speech and of the result.
inline const std::string k_end_of_speech_event = "get EVENT_VAD_END";
inline const std::string k_result_event = "get MERVANI_SEMANTICS";

// Types of the lines of an answer, in the order written.
inline const std::string k_before_parsing = "before parsing";
inline const std::string k_before_speech = "before generate tts audio";
inline const std::string k_after_speech = "after generate tts audio";
inline const std::string k_before_player_post = "before notify player";
inline const std::string k_finish_parsing = "finish parsing";

// Appends of k_after_speech with a speech cache: where the speech came from.
inline const std::string k_speech_cache_hit = "speech cache hit";
inline const std::string k_speech_cache_miss = "speech cache miss";
// Ends the append of k_after_speech of an answer that a wake-up abandoned
// (barge_in), after the cache's note when there is one.
inline const std::string k_abandoned_note = "abandoned for a new wake-up";
// The append of k_before_player_post.
inline const std::string k_from_play_audio = "from play audio";

// --- Debug messages of the logger "parlomat", as a DaemonLog keeps them and
// as the daemon's output shows them after "[debug] ".

// A result or an end of speech of a dialog that a newer wake-up replaced.
inline const std::string k_old_dialog_dropped = "tts playing canceled due to old ivw";

// Then "<id> key word=<word> angle=<angle>".
inline const std::string k_wakeup_message = "wakeup_cb dialog_Id=";
// Then the prompt's path.
inline const std::string k_wakeup_prompt = "wakeup_cb before notify service, tts_param=";
inline const std::string k_wakeup_in_shutdown = "wakeup_cb ignored: shutting down";
// Then "<id> type=<type> rc=<rc> Msg=<message>".
inline const std::string k_net_event_message = "net_event_cb dialog_Id=";
// Then the result as the engine gave it.
inline const std::string k_semantics_message = "semantics_parser semantics=";

// The session timer: its handler's first line, the cancel a new wake-up
// makes, a time-out that ends the session and one of an earlier session.
inline const std::string k_timeout_entered = "wakeup_timeout_cb enter";
inline const std::string k_timer_cancelled = "timer cancelled!";
inline const std::string k_session_timed_out = "wakeup_timeout_cb TIMEOUT";
inline const std::string k_earlier_timeout_ignored = "wakeup_timeout_cb time-out of an earlier session ignored";

// An answer: then the text to speak; k_played once the player has its record.
inline const std::string k_speaking = "play_audio Enter. tts_text: ";
inline const std::string k_played = "play_audio Exit";
// An answer that gave way to a wake-up (barge_in), in place of k_played.
inline const std::string k_answer_abandoned = "play_audio abandoned for a new wake-up: nothing posted";

// The posts to the services' mailboxes: then the record.
inline const std::string k_led_post = "notify_service_ledctrl sending data: ";
inline const std::string k_player_post = "notify_service_mediaplayer sending data: ";

// Then the signal's number.
inline const std::string k_stopping_on_signal = "stopping on signal ";
inline const std::string k_ignoring_signal = "ignoring signal ";

// --- Whole lines the daemon prints to standard output, in the order of a
// run: the engine started, then the shut-down's three.
inline const std::string k_started = "start service!";
inline const std::string k_before_stop = "before stop service";
inline const std::string k_stopped = "stop service";
inline const std::string k_terminated = "terminate system";

}  // namespace kuv::daemon_lines
