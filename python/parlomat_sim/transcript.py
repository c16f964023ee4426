"""What a simulated speaker run did, as a transcript a person can follow.

    transcript OUT_DIR [--follow] [--script SCENARIO] [--speaker-pid PID]
               [--save FILE] [--sound]

OUT_DIR is the output directory of a sim/speaker/simspeaker run. The lines
come from the stand-ins' journals, never from the daemon's own log: the
engine's journal says what the user said and what the daemon asked of the
engine, the LED service's what the ring showed, the media player's what the
player was told to play, how long its speech lasts and at what volume.

--follow prints the journals as they grow, until Ctrl-C (or SIGTERM), the end
of --script, the end of the process --speaker-pid or, without it, the end of
the run (the speaker's sandbox, named in OUT_DIR/sandbox.json): on a run that
has ended it prints the whole transcript and stops. --script plays the
"#key" and "#end" lines of the scenario the speaker runs: it presses each key
(sim/speaker/press-key) at its moment and stops at the end. --sound first
prints what the media player said about its sound output (simspeaker --play).

Exit status 141 when the reader of the output went away (as `... | head`),
as for a program that SIGPIPE ended.
"""

import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

from .journals import (ENGINE_JOURNAL, KEYS, LED_JOURNAL, PLAYER_JOURNAL, JournalTail, Record, ScriptError,
                       key_value_fields, read_script, unescape)
from .cli import ArgumentParser, check_run_directory, fail
from .names import LED_PATTERN_CODES, LED_PATTERNS, PLAYER_OP_CODES, PLAYER_OPS, SERVICE_TYPES
from .output import reader_gone
from .processes import process_gone, run_ended

REPO = Path(__file__).resolve().parents[2]
PRESS_KEY = REPO / "sim" / "speaker" / "press-key"
PROMPTS = REPO / "sim" / "res" / "prompts.cmake"

SPEECH_COPIES = Path("speech")
SERVICES_LOG = Path("services.log")
PLAYER_SOUND_PREFIX = "MediaPlayer_Service: sound:"
PLAYER_READY = "MediaPlayer_Service: ready"
SOUND_REPORT_S = 20

# Records from the three journals reach their files a few milliseconds after
# their time stamps; while following, each waits this long so that the
# transcript stays in time order across the journals.
HOLD_BACK_NS = 300_000_000
POLL_S = 0.05

VAD_STATES = {
    0: None, 1: "starts speaking", 2: "stops speaking",
    3: "says nothing (no speech began in time)", 4: "speech end timed out",
}
# The cloud's results, which a stand-in engine whose cloud is down never
# delivers.
CLOUD_RESULTS = {0: "recognised text", 1: "partial text", 4: "semantic result"}
# The network reports that move the cloud connection, as the daemon reads
# them: down or not.
CLOUD_DOWN = {3: True, 4: True, 5: True, 2: False, 7: False}
NET_STATUS = {
    0: "slow", 1: "very slow", 2: "connected", 3: "reconnecting", 4: "closed",
    5: "shut down", 6: "idle", 7: "recovered",
}


# A player operation is confirmed aloud with this before the user's words;
# a song operation speaks the song's title instead when the answer has one.
CONFIRMATION_PREFIX = "好的,"
SONG_OPERATIONS = {"next", "previous", "newsongplay"}
DEFAULT_PROMPT = re.compile(r"default_[0-9]+\.mp3")
OFFLINE_PROMPT = "offline.mp3"


def load_prompt_texts():
    """The text each prompt file is spoken from, by file name."""
    try:
        text = PROMPTS.read_text(encoding="utf-8")
    except OSError:
        return {}
    return dict(re.findall(r'"([^"|]+\.mp3)\|([^"]*)"', text))


def quoted(text):
    return f"「{text}」"


def parse_semantics(message):
    """The semantic result as a dict; None when the daemon cannot read it."""
    try:
        result = json.loads(message)
    except ValueError:
        return None
    if not isinstance(result, dict) or not isinstance(result.get("serviceType"), str):
        return None
    return result


def first_answer(result):
    answer = result.get("answer")
    if isinstance(answer, list):
        answer = answer[0] if answer else None
    return answer if isinstance(answer, dict) else None


def spoken_text(result):
    """What the daemon synthesises for a semantic result it answers: the
    answer's text, the song's title or the operation's confirmation; ""
    when it has none to speak."""
    answer = first_answer(result) or {}
    how = SERVICE_TYPES.get(result["serviceType"])
    title = answer.get("text") if "url" in answer else None
    if how == "operation":
        query, operation = result.get("query"), result.get("operation")
        if isinstance(operation, str) and operation.lower() in SONG_OPERATIONS and title:
            return title
        return CONFIRMATION_PREFIX + query if isinstance(query, str) else ""
    if how == "song":
        return title or ""
    content = answer.get("content")
    return content if isinstance(content, str) else ""


def describe_semantics(message):
    """What the user asked and what the cloud made of it."""
    result = parse_semantics(message)
    if result is None:
        return [("cloud", f"sends a malformed semantic result: {message}")]
    service = result.get("serviceType")
    query = result.get("query")
    asked = f"asks {quoted(query)} ({service})" if query else f"makes a {service} request"
    lines = [("user", asked)]
    answer = first_answer(result)
    if "operation" in result:
        # The daemon takes the operation in any case.
        lines.append(("cloud", f"operation {str(result['operation']).lower()}"))
    if answer:
        if "url" in answer:
            title = quoted(answer["text"]) + " " if "text" in answer else ""
            lines.append(("cloud", f"song {title}{answer['url']}"))
        elif "content" in answer:
            lines.append(("cloud", f"answer {quoted(answer['content'])}"))
    return lines


def describe_engine_call(name, values):
    if name == "start_service":
        return [("engine", "started")]
    if name == "stop_service":
        return [("engine", "stopped")]
    if name == "set_mute_mode":
        muted = values.get("mute") == "1"
        return [("engine", "microphone muted" if muted else "microphone on again")]
    if name == "get_client_id":
        return [("engine", f"client id {values.get('result', '')}")]
    if name == "bad_line":
        return [("engine", f"skips a bad scenario line ({values.get('error')}): "
                           f"{values.get('line')}")]
    return []


def describe_net_event(values):
    event_type = int(values.get("type", -1))
    rc = int(values.get("rc", -1))
    message = values.get("msg", "")
    if event_type == 3:
        state = VAD_STATES.get(rc, f"voice activity {rc}")
        return [("user", state)] if state else []
    if event_type == 4:
        return describe_semantics(message)
    if event_type == 0:
        return [("user", f"said {quoted(message)}")]
    if event_type == 1:
        return [("user", f"… {quoted(message)}")]
    if event_type == 2:
        return [("cloud", f"error {rc}: {message}")]
    return [("cloud", f"event {event_type}, rc {rc}: {message}")]


def describe_undelivered(values):
    """A result the engine never delivered, its cloud being down: what the
    user asked, then the loss."""
    event_type = int(values.get("type", -1))
    asked = [line for line in describe_net_event(values) if line[0] == "user"] if event_type == 4 else []
    what = CLOUD_RESULTS.get(event_type, f"event {event_type}")
    return asked + [("cloud", f"offline: the {what} never comes (dialog {values.get('id')})")]


def describe_net_status(values):
    code = int(values.get("code", -1))
    return [("cloud", f"{NET_STATUS.get(code, f'status {code}')}: {values.get('msg', '')}")]


def describe_led(record):
    values = key_value_fields(record.fields[1:])
    setting, value = values.get("type"), values.get("value")
    if setting == "2":
        return [("ring", f"listening at {value}°")]
    if setting == "0" and value.isdigit():
        pattern = LED_PATTERNS.get(int(value), f"pattern {value}")
        if record.number == 1 and int(value) == LED_PATTERN_CODES["blue circle"]:
            # The daemon's first record, before it starts the engine.
            pattern += " (the daemon is starting up)"
        return [("ring", pattern)]
    if setting == "1":
        return [("ring", f"volume display {value}")]
    return [("ring", f"unreadable record {record.fields[0]}")]


class Transcript:
    def __init__(self, out_dir, save=None):
        self.out_dir = out_dir
        self.save = save
        self.prompts = load_prompt_texts()
        self.start_ns = None
        self.volume = None
        self.listening = False  # since a wake-up, until the engine is told to stop
        self.unheard = set()  # dialogs whose wake word the muted microphone did not hear
        self.key_pressed = False
        self.dialog = DialogState(None)  # of the last wake-up heard
        self.cloud_down = False  # as the engine's last network report left it

    def print_record(self, record):
        describe = {"engine": self.describe_engine, "led": describe_led,
                    "player": self.describe_player, "key": self.describe_key}[record.source]
        lines = describe(record)
        if record.source == "engine" and record.fields[:2] in (["callback", "wakeup"],
                                                               ["callback", "wakeup_unheard"]):
            self.emit("")
        for who, text in lines:
            self.emit(self.line(record.stamp_ns, who, text))

    def describe_engine(self, record):
        kind, name = (record.fields + ["", ""])[:2]
        values = key_value_fields(record.fields[2:])
        if kind == "call" and name == "set_unwakeup_status":
            # The daemon tells it again when the session times out after the
            # engine's own end of listening.
            text = "told to stop listening" if self.listening else "told again to stop listening"
            self.listening = False
            return [("engine", text)]
        if kind == "call":
            return describe_engine_call(name, values)
        heard_from = f"{quoted(values.get('key_word'))} from {values.get('angle')}°"
        if name == "wakeup":
            self.listening = True
            self.dialog = DialogState(values.get("dialog_id"))
            return [("user", f"{heard_from} wakes the speaker (dialog {values.get('dialog_id')})")]
        if name == "wakeup_unheard":
            self.unheard.add(values.get("dialog_id"))
            return [("user", f"{heard_from}: wake word not heard ({values.get('reason')}; "
                             f"dialog {values.get('dialog_id')})")]
        if name == "net_event" and values.get("id") in self.unheard:
            # The engine still calls back what follows such a wake word; the
            # daemon has no dialog for it.
            return [(who, f"{text} · ignored: dialog {values.get('id')} was not heard")
                    for who, text in describe_net_event(values)]
        if name == "net_event":
            self.dialog.observe(values)
            return describe_net_event(values)
        if name == "net_event_undelivered":
            self.dialog.observe_lost(values)
            return describe_undelivered(values)
        if name == "net_status":
            self.cloud_down = CLOUD_DOWN.get(int(values.get("code", -1)), self.cloud_down)
            return describe_net_status(values)
        return []

    def describe_key(self, record):
        self.key_pressed = True
        return [("key", f"{KEYS.get(record.fields[0], record.fields[0])} key pressed")]

    def line(self, stamp_ns, who, text):
        if self.start_ns is None:
            self.start_ns = stamp_ns
        seconds = (stamp_ns - self.start_ns) / 1e9
        return f"{seconds:7.1f} s  {who:<7} {text}"

    def emit(self, text):
        print(text, flush=True)
        if self.save:
            self.save.write(text + "\n")
            self.save.flush()

    def describe_player(self, record):
        values = key_value_fields(record.fields[1:5])
        if values.get("op") == "?":
            return [("player", f"unreadable record {unescape(record.fields[0])}")]
        op = int(values["op"])
        text = PLAYER_OPS.get(op, f"operation {op}")
        # The daemon's first record, at the end of its start-up, sets the
        # volume with the volume-up operation; no key asked for it.
        if op == PLAYER_OP_CODES["volume up"] and record.number == 1 and not self.key_pressed:
            text = "start-up volume"

        speech_field = record.fields[5] if len(record.fields) > 5 else ""
        speech = self.describe_speech(values["tts"], speech_field, record.number)
        if speech:
            text += f": {speech}"
        if values["content"]:
            text += f"{', then' if speech else ':'} {values['content']}"
        text += f" · {self.describe_volume(values['volume'])}"
        if op != PLAYER_OP_CODES["wake-up"] and values["tts"]:
            why = self.dialog.why_prompt(os.path.basename(values["tts"]), self.cloud_down)
            if why:
                text += f" · why: {why}"
        return [("player", text)]

    def describe_speech(self, path, speech, record_number):
        if not path:
            return ""
        name = os.path.basename(path)
        length = ""
        if speech.startswith("tts_mp3_ms="):
            length = f"{int(speech.partition('=')[2]) / 1000:.1f} s"
        elif speech == "tts_missing":
            length = "file missing"
        elif speech == "tts_not_mp3":
            length = "not MP3 audio"
        if name in self.prompts:
            return f"prompt {name} {quoted(self.prompts[name])} ({length})"
        copy = SPEECH_COPIES / f"{record_number:04d}-{name}"
        kept = f", kept as {copy}" if (self.out_dir / copy).exists() else ""
        # An answer's text shows in the cloud's line; a confirmation only here.
        said = f" {quoted(self.dialog.confirmation)}" if self.dialog.confirmation else ""
        return f"speech {path}{said} ({length}{kept})"

    def describe_volume(self, volume):
        text = f"volume {volume}"
        if self.volume is not None and volume != self.volume:
            text = f"volume {self.volume} → {volume}"
        self.volume = volume
        return text


class DialogState:
    """What the engine called back for the dialog of the last wake-up: why
    the daemon would play a default prompt for it, and the confirmation it
    speaks for a player operation."""

    def __init__(self, dialog_id):
        self.dialog_id = dialog_id
        self.result = None  # the semantic result, once one came
        self.malformed = False
        self.silent = False  # the engine heard no speech begin
        self.lost = False  # the cloud was down when the result was due
        self.confirmation = ""

    def observe(self, values):
        if self.dialog_id is None or values.get("id") != self.dialog_id:
            return
        event_type, rc = int(values.get("type", -1)), int(values.get("rc", -1))
        if event_type == 3 and rc == 3:
            self.silent = True
        if event_type != 4:
            return
        self.result = parse_semantics(values.get("msg", ""))
        self.malformed = self.result is None
        if self.result and SERVICE_TYPES.get(self.result["serviceType"]) == "operation":
            self.confirmation = spoken_text(self.result)
            if not self.confirmation.startswith(CONFIRMATION_PREFIX):
                self.confirmation = ""

    def observe_lost(self, values):
        if values.get("id") == self.dialog_id and int(values.get("type", -1)) == 4:
            self.lost = True

    def why_prompt(self, prompt, cloud_down):
        """Why this dialog got a default prompt (or the offline cue in its
        place); "" for any other speech."""
        if not (DEFAULT_PROMPT.fullmatch(prompt) or prompt == OFFLINE_PROMPT) or self.dialog_id is None:
            return ""
        if self.malformed:
            return "a malformed semantic result"
        if self.result is None:
            if self.silent:
                return "the session timed out, nothing was said"
            if self.lost or cloud_down:
                return "the session timed out, the cloud being offline"
            return "the session timed out before a semantic result came"
        service = self.result["serviceType"]
        if service not in SERVICE_TYPES:
            return f"a service the speaker does not know ({service})"
        if spoken_text(self.result):
            return "the speech synthesis failed"
        return "the answer has no text to speak"


class ScriptPlayer:
    """Presses the script's keys at their moments, measured on the engine's journal."""

    def __init__(self, actions, out_dir):
        self.actions = list(actions)
        self.out_dir = out_dir
        self.started_ns = None
        self.played_ns = []  # when the engine played each scenario line
        self.ended = False

    def observe(self, engine_records):
        for record in engine_records:
            kind, name = (record.fields + ["", ""])[:2]
            if kind == "call" and name == "start_service":
                self.started_ns = record.stamp_ns
            elif kind == "callback" or name == "bad_line":
                self.played_ns.append(record.stamp_ns)

    def due(self, now_ns):
        """Presses the keys that are due; the key records, in order."""
        pressed = []
        while self.actions and not self.ended:
            action = self.actions[0]
            anchor = self.anchor_ns(action.lines_before)
            if anchor is None or now_ns < anchor + action.delay_ms * 1_000_000:
                break
            self.actions.pop(0)
            if action.kind == "end":
                self.ended = True
            else:
                pressed.append(self.press(action.key))
        return pressed

    def anchor_ns(self, lines_before):
        if lines_before == 0:
            return self.started_ns
        if len(self.played_ns) >= lines_before:
            return self.played_ns[lines_before - 1]
        return None

    def press(self, key):
        stamp = time.monotonic_ns()
        result = subprocess.run([str(PRESS_KEY), str(self.out_dir), key], check=False)
        if result.returncode != 0:
            print(f"transcript: press-key {key} failed", file=sys.stderr)
        return Record(stamp, "key", [key])


class Stop:
    requested = False

    @classmethod
    def on_signal(cls, _signal, _frame):
        cls.requested = True


def sound_report(out_dir, speaker_pid):
    """The media player's word on its sound output, which it logs before it
    is ready; nothing when it played no sound or did not come up in time."""
    deadline = time.monotonic() + SOUND_REPORT_S
    while time.monotonic() < deadline:
        try:
            text = (out_dir / SERVICES_LOG).read_text(encoding="utf-8", errors="replace")
        except OSError:
            text = ""
        lines = text.splitlines()
        for line in lines:
            if line.startswith(PLAYER_SOUND_PREFIX):
                return line[len(PLAYER_SOUND_PREFIX):].strip()
        if PLAYER_READY in lines or (speaker_pid and process_gone(speaker_pid)):
            return None
        time.sleep(POLL_S)
    return None


def read_all(tails):
    records = []
    for tail in tails:
        records.extend(tail.read_new())
    return records


def follow(transcript, tails, script, speaker_pid):
    pending = []
    while True:
        # The end of the process named stands for the run's: it may end
        # after the sandbox (the demo learns from it how the run ended).
        ending = Stop.requested or (script and script.ended) or (
            process_gone(speaker_pid) if speaker_pid else run_ended(transcript.out_dir))
        fresh = read_all(tails)
        if script:
            script.observe(r for r in fresh if r.source == "engine")
            fresh += script.due(time.monotonic_ns())
        pending = sorted(pending + fresh, key=lambda r: r.stamp_ns)
        ready_before = float("inf") if ending else time.monotonic_ns() - HOLD_BACK_NS
        while pending and pending[0].stamp_ns <= ready_before:
            transcript.print_record(pending.pop(0))
        if ending:
            return
        time.sleep(POLL_S)


def main():
    parser = ArgumentParser(
        "tools/transcript", description=__doc__.splitlines()[0],
        usage="tools/transcript OUT_DIR [--follow] [--script SCENARIO] [--speaker-pid PID] "
              "[--save FILE] [--sound]")
    parser.add_argument("out_dir", type=Path, help="the simulated speaker's output directory")
    parser.add_argument("--follow", action="store_true", help="print the journals as they grow")
    parser.add_argument("--script", metavar="SCENARIO",
                        help="press the scenario's #key keys, stop at its #end (implies --follow)")
    parser.add_argument("--speaker-pid", type=int, metavar="PID",
                        help="stop following when this process has ended")
    parser.add_argument("--save", metavar="FILE", help="write the transcript to FILE as well")
    parser.add_argument("--sound", action="store_true",
                        help="first print what the media player said about its sound output")
    args = parser.parse_args()

    signal.signal(signal.SIGINT, Stop.on_signal)
    signal.signal(signal.SIGTERM, Stop.on_signal)
    check_run_directory("transcript", args.out_dir)
    try:
        script = ScriptPlayer(read_script(args.script), args.out_dir) if args.script else None
    except ScriptError as error:
        fail("transcript", error)
    except OSError as error:
        fail("transcript", f"cannot read {args.script}: {error.strerror}")
    tails = [JournalTail(args.out_dir / ENGINE_JOURNAL, "engine"),
             JournalTail(args.out_dir / LED_JOURNAL, "led"),
             JournalTail(args.out_dir / PLAYER_JOURNAL, "player")]
    try:
        save = open(args.save, "w", encoding="utf-8") if args.save else None
    except OSError as error:
        fail("transcript", f"cannot write {args.save}: {error.strerror}")
    try:
        sound = sound_report(args.out_dir, args.speaker_pid) if args.sound else None
        if sound:
            print(f"sound: {sound}", flush=True)
        transcript = Transcript(args.out_dir, save)
        if args.follow or script:
            follow(transcript, tails, script, args.speaker_pid)
        else:
            for record in sorted(read_all(tails), key=lambda r: r.stamp_ns):
                transcript.print_record(record)
    except BrokenPipeError:
        return reader_gone()
    finally:
        if save:
            save.close()
    return 0
