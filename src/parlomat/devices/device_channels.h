// The channels to the media player and LED services: discovery through /proc,
// their System V shared-memory mailboxes, and the posts announced by signals.
#pragma once

#include <string>

#include "mailbox/mailbox_channels.h"
#include "mailbox/records.h"
#include "parlomat/base/thread_annotations.h"
#include "parlomat/state/app_data.h"

namespace kuv {

// Pid of the first process whose program base name equals procName exactly,
// or -1.
int getServicePid(const std::string& procName);

// Id of the peer's existing mailbox, or -1. Never creates a segment.
int init_shm_for_mediaplayer();
int init_shm_for_ledctrl();

// Post one record and signal the peer. Failures go to the debug log only.
// Only the process under the service's name that made the mailbox is
// signalled, and none that merely took its pid later. A service that
// restarted since the last post is looked up again: before the record when
// its mailbox is gone, after it when the signal finds its process gone. A
// record that does not fit the mailbox, with the zero byte after it, is not
// written. Either may be called from any thread, never under a channel's
// post lock: each takes its own.
void notify_service_mediaplayer(app_data& data, int op_num, const std::string& tts_uri, const std::string& content_uri)
    EXCLUDES(data.mediaplayer_.mtx, data.ledctrl_.mtx);
void notify_service_ledctrl(app_data& data, OperateServiceLED::SettingType type, int value)
    EXCLUDES(data.mediaplayer_.mtx, data.ledctrl_.mtx);

// A dialog's ring pattern: listening, thinking, speaking. With show_mute,
// while the microphone is muted the ring shows the mute again right after
// it, so that a dialog under way when the key muted never leaves the ring
// hiding the mute.
void notify_dialog_ring(app_data& data, OperateServiceLED::SettingType type, int value)
    EXCLUDES(data.mute_ring_.mtx, data.mediaplayer_.mtx, data.ledctrl_.mtx);

// The ring shows the microphone's mute (LED_Mic_off) or its end
// (LED_MIC_recovery), and the dialogs' patterns follow it from now on. With
// show_mute only.
void show_mute(app_data& data, bool muted) EXCLUDES(data.mute_ring_.mtx, data.mediaplayer_.mtx, data.ledctrl_.mtx);

}  // namespace kuv
