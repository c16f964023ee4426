// The records the daemon posts to the media player and the LED service, and
// what their numbers mean: one vocabulary for the daemon, the stand-in
// services, the fuzzers and the tests. python/parlomat_sim/names.py names
// the same numbers for people; a test (tests/tools/console/test_names.py)
// holds the two together.
#pragma once

#include <string>

namespace kuv {

// The player's operations (the platform spells the name so).
namespace KuvPlayerOpration {
enum : int {
    Op_wakeup = 0,
    Op_play = 1,
    Op_play_next = 2,
    Op_play_previous = 3,
    Op_stop = 4,
    Op_pause = 5,
    Op_resume = 6,
    Op_volume_up = 7,
    Op_volume_down = 8,
    Op_mute = 9,
    Op_unmute = 10,
};
}  // namespace KuvPlayerOpration

// The LED service's settings: a pattern, the volume shown, or the listening
// direction (the value is then the angle).
namespace OperateServiceLED {
enum SettingType : int {
    Op_LED_Mode = 0,
    Op_LED_Vol = 1,
    Op_LED_Listen = 2,
};
namespace LEDMode {
enum : int {
    LED_All_blue = 0,
    LED_All_dimmed = 1,
    LED_Light_Yellow_circle = 2,
    LED_Active_listening = 3,
    LED_Thinking = 4,
    LED_Speaking = 5,
    LED_Mic_off = 6,
    LED_All_origin = 7,
    LED_All_cyan = 8,
    LED_Light_Blue_circle = 9,
    LED_Switch_To_dimmed = 10,
    LED_MIC_recovery = 11,
    LED_Blue_tooth = 12,
};
}  // namespace LEDMode
}  // namespace OperateServiceLED

// The player splits its record at spaces and reads it up to the first zero
// byte; a control byte may cut a line of its journal. A content URL carries
// such bytes percent-encoded, a file path cannot carry them at all.
constexpr bool breaks_player_record(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
}

// "op SP tts SP content SP volume SP": the content may be empty, and is
// everything between the second field and the last one.
inline std::string player_record(int op, const std::string& tts, const std::string& content, int volume)
{
    return std::to_string(op) + " " + tts + " " + content + " " + std::to_string(volume) + " ";
}

// "type SP value LF", as "%d %d\n" prints them.
inline std::string led_record(int type, int value)
{
    return std::to_string(type) + " " + std::to_string(value) + "\n";
}

}  // namespace kuv
