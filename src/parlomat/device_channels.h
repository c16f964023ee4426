// The channels to the media player and LED services: discovery through /proc,
// their System V shared-memory mailboxes, and the posts announced by signals.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "mailbox/mailbox_channels.h"

namespace kuv {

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

// What one service's channel keeps from post to post; app_data holds one
// per service. One post's clear-and-write must not interleave with
// another's on the same channel, so each post holds `mtx`, a leaf lock,
// which guards the sizes and, once the daemon runs, the service's fields of
// app_data.
struct ChannelPosts {
    std::mutex mtx;
    // A segment keeps its size for its life, so it is asked once per
    // mailbox id.
    int sized_shm_id = -1;
    std::size_t shm_bytes = 0;
};

// Pid of the first process whose program base name equals procName exactly,
// or -1.
int getServicePid(const std::string& procName);

// The player splits its record at spaces and reads it up to the first zero
// byte; a control byte may cut a line of its journal. A content URL carries
// such bytes percent-encoded, a file path cannot carry them at all.
bool breaks_player_record(char c);

// Id of the peer's existing mailbox, or -1. Never creates a segment.
int init_shm_for_mediaplayer();
int init_shm_for_ledctrl();

// Post one record and signal the peer. Failures go to the debug log only.
// Only the process under the service's name that made the mailbox is
// signalled, and none that merely took its pid later. A service that
// restarted since the last post is looked up again: before the record when
// its mailbox is gone, after it when the signal finds its process gone. A
// record that does not fit the mailbox, with the zero byte after it, is not
// written. Either may be called from any thread.
void notify_service_mediaplayer(int op_num, const std::string& tts_uri, const std::string& content_uri);
void notify_service_ledctrl(OperateServiceLED::SettingType type, int value);

}  // namespace kuv
