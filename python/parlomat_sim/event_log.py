"""The daemon's event log (data/log_app.txt of a run): lines of
"<ms>\t<type>\t<dialog id>\t<text>", read into each dialog's milestones."""

import os
import re

WAKE_MILESTONES = {
    "Enter wakup_cb",
    "before notify led",
    "afer notify led and before notify player",
    "afer notify player",
}
SPEECH_END = "get EVENT_VAD_END"
SEMANTICS = "get MERVANI_SEMANTICS"
PARSE_START = "before parsing"
PARSE_END = "finish parsing"
TTS_START = "before generate tts audio"
TTS_END = "after generate tts audio"
PLAYER = "before notify player"
PLAYBACK_MILESTONES = {TTS_START, TTS_END, PLAYER}
# What "after generate tts audio" says of its speech while the daemon's
# speech cache is on; without it the line says nothing.
SPEECH_CACHE_NOTES = {"speech cache hit": "hit", "speech cache miss": "miss"}
# These lines carry whatever dialog id the daemon held at that moment: "0"
# after the semantic result or a time-out, or a newer wake-up's id when one
# slipped in between. Only their order says which dialog they belong to.
ANSWER_MILESTONES = {PARSE_START, PARSE_END} | PLAYBACK_MILESTONES

# In the order the daemon writes them: the interpreter logs its end only
# after playback has handed the answer to the player.
INTERVALS = [
    ("wakeup > led", "Enter wakup_cb", "before notify led"),
    ("led post", "before notify led", "afer notify led and before notify player"),
    ("player post", "afer notify led and before notify player", "afer notify player"),
    ("wakeup total", "Enter wakup_cb", "afer notify player"),
    ("speech end > semantics", SPEECH_END, SEMANTICS),
    ("semantics > parsing", SEMANTICS, PARSE_START),
    ("parsing", PARSE_START, TTS_START),
    ("synthesis", TTS_START, TTS_END),
    ("synthesis > player", TTS_END, PLAYER),
    ("player > parsing end", PLAYER, PARSE_END),
    ("speech end > player", SPEECH_END, PLAYER),
]

MILLISECONDS = re.compile(r"[0-9]+")
EVENT_LOG_IN_RUN = os.path.join("data", "log_app.txt")


class Dialog:
    def __init__(self, dialog_id):
        self.id = dialog_id
        self.times = {}
        self.timed_out = False
        self.speech_cache = None  # "hit" or "miss" with the speech cache on

    def mark(self, milestone, time):
        self.times.setdefault(milestone, time)

    def intervals(self):
        return {name: self.times[end] - self.times[start]
                for name, start, end in INTERVALS
                if start in self.times and end in self.times}

    def outcome(self):
        if self.timed_out:
            return "timed out"
        return "answer" if PARSE_START in self.times else "no answer"


class EventLog:
    """Replays the lines in the order they were written."""

    def __init__(self):
        self.dialogs = {}
        self.unusable = {}
        self.event_lines = 0  # lines of the event log's form, used or not
        self.last_woken = None
        self.last_semantics = None
        self.answering = None

    def dialog(self, dialog_id):
        return self.dialogs.setdefault(dialog_id, Dialog(dialog_id))

    def read(self, lines):
        for number, line in enumerate(lines, 1):
            reason = self.take(line.rstrip("\n").split("\t"))
            if reason:
                self.unusable.setdefault(reason, []).append(number)

    def take(self, fields):
        """Takes one line's fields; returns why they are unusable, if they are."""
        if len(fields) != 4:
            return "wrong field count"
        time, kind, dialog_id, append = fields
        if not MILLISECONDS.fullmatch(time):
            return "time not a number"
        self.event_lines += 1
        if kind == "wakeup" and append in WAKE_MILESTONES:
            self.take_wakeup(int(time), dialog_id, append)
        elif kind in (SPEECH_END, SEMANTICS):
            self.take_cloud_event(int(time), dialog_id, kind)
        elif kind in ANSWER_MILESTONES:
            return self.take_answer(int(time), kind, append)
        else:
            return "unknown type"
        return None

    def take_wakeup(self, time, dialog_id, milestone):
        if milestone == "Enter wakup_cb":
            self.last_woken = dialog_id
        elif milestone == "before notify led":
            # Written under the session lock, so an interpretation that
            # played nothing has ended.
            self.answering = None
        self.dialog(dialog_id).mark(milestone, time)

    def take_cloud_event(self, time, dialog_id, kind):
        if kind == SEMANTICS:
            self.last_semantics = dialog_id
        self.dialog(dialog_id).mark(kind, time)

    def take_answer(self, time, kind, append):
        if kind == PARSE_START:
            self.answering = self.dialogs.get(self.last_semantics)
        answer = self.answering
        # An answer is played once; playback after it is a time-out's prompt.
        if answer is not None and not (kind in PLAYBACK_MILESTONES and PLAYER in answer.times):
            answer.mark(kind, time)
            if kind == TTS_END:
                answer.speech_cache = SPEECH_CACHE_NOTES.get(append)
        elif kind in PLAYBACK_MILESTONES and self.last_woken is not None:
            # Playback with no interpretation before it: the session timed
            # out and a default prompt was played.
            self.dialogs[self.last_woken].timed_out = True
        else:
            return "no dialog to attribute to"
        return None


def event_log_path(argument):
    """The event log named directly, or the one in a run directory."""
    if os.path.isdir(argument):
        return os.path.join(argument, EVENT_LOG_IN_RUN)
    return argument


def ran_without_dialogs(argument):
    return os.path.isdir(os.path.join(argument, os.path.dirname(EVENT_LOG_IN_RUN)))
