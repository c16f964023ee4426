"""The stand-ins' journals and the scenario's script lines, read the one way
the Python tools, benches and tests share (the demo's end-to-end test runs
this file through `script-steps`, so it imports nothing of its package).

A journal line is "<CLOCK_MONOTONIC ns>\\t<field>\\t<field>...", written by
sim/common/journal_text.cpp with \\\\, \\t, \\n and \\xNN escapes inside a
field. Only lines ended by a line feed count: the last one may still be
being written.

    journals.py script-steps SCENARIO   prints the #key and #end lines of a
                                        scenario as JSON Lines
    journals.py script-check SCENARIO   prints what is wrong with them, one
                                        line each (exit status 1 for an error,
                                        0 for a warning or nothing)
"""
import json
import re
import sys
import time
from pathlib import Path

ENGINE_JOURNAL = Path("engine") / "engine.journal"
LED_JOURNAL = Path("journal") / "led.journal"
PLAYER_JOURNAL = Path("journal") / "mediaplayer.journal"

ESCAPE = re.compile(r"\\(\\|t|n|x[0-9a-f]{2})")


def unescape(text):
    def replace(match):
        code = match.group(1)
        return {"\\": "\\", "t": "\t", "n": "\n"}.get(code) or chr(int(code[1:], 16))
    return ESCAPE.sub(replace, text)


def key_value_fields(fields):
    """The "key=value" fields, unescaped; the first of a key wins."""
    values = {}
    for field in fields:
        key, _, value = field.partition("=")
        values.setdefault(key, unescape(value))
    return values


class Record:
    def __init__(self, stamp_ns, source, fields, number=0):
        self.stamp_ns = stamp_ns
        self.source = source
        self.fields = fields  # the fields after the time stamp, still escaped
        self.number = number  # line number in its journal


def records_of(lines, source, first_number=1):
    """Records of complete journal lines; a line without a time stamp is
    skipped but counted."""
    records = []
    for number, line in enumerate(lines, first_number):
        stamp, _, rest = line.partition("\t")
        if stamp.isdigit():
            records.append(Record(int(stamp), source, rest.split("\t"), number))
    return records


class JournalTail:
    """The complete lines appended to a journal since the last read."""

    def __init__(self, path, source):
        self.path = path
        self.source = source
        self.offset = 0
        self.lines_read = 0

    def read_new(self):
        try:
            with open(self.path, "rb") as journal:
                journal.seek(self.offset)
                data = journal.read()
        except FileNotFoundError:
            return []
        complete = data[:data.rfind(b"\n") + 1]
        self.offset += len(complete)
        lines = complete.decode("utf-8", "replace").splitlines()
        records = records_of(lines, self.source, self.lines_read + 1)
        self.lines_read += len(lines)
        return records


def read_journal(path, source=""):
    """Every complete record of a journal; none for a missing file."""
    return JournalTail(path, source).read_new()


# The LED record that ends the daemon's start-up: the ring dimmed (pattern 1
# of names.LED_PATTERNS; this file runs on its own too, importing nothing of
# its package).
STARTUP_END = {"type": "0", "value": "1"}
POLL_S = 0.05


def await_startup_end(led_tail, deadline, running=lambda: True):
    """Follows the LED journal until the daemon's start-up is over; False
    once the monotonic deadline has passed or running() is false."""
    while time.monotonic() < deadline and running():
        for record in led_tail.read_new():
            values = key_value_fields(record.fields[1:])
            if all(values.get(key) == value for key, value in STARTUP_END.items()):
                return True
        time.sleep(POLL_S)
    return False


def first_after(records, stamp_ns, wanted):
    """The first record after STAMP_NS whose key=value fields hold WANTED."""
    for record in records:
        values = key_value_fields(record.fields)
        if record.stamp_ns > stamp_ns and all(values.get(key) == value for key, value in wanted.items()):
            return record
    return None


# The intervals of one dialog that the latency budget gives: from an engine
# callback to the stand-in holding the record that answers it.
DIALOG_INTERVALS = [
    ("wake word → ring", "wakeup", "led", {"type": "2"}),
    ("wake word → acknowledgement posted", "wakeup", "player", {"op": "0"}),
    ("end of speech → thinking ring", "vad_end", "led", {"type": "0", "value": "4"}),
    ("semantic result → answer posted", "semantics", "player", {"op": "1"}),
]


def dialog_figures(engine, led, player):
    """Milliseconds of each interval of DIALOG_INTERVALS over the dialogs of
    the three journals' records (each on its own CLOCK_MONOTONIC stamps, so
    all from one machine), as {interval name: [ms, ...]}."""
    callbacks = []
    for record in engine:
        if len(record.fields) < 2 or record.fields[0] != "callback":
            continue
        values = key_value_fields(record.fields[2:])
        if record.fields[1] == "wakeup":
            callbacks.append(("wakeup", record.stamp_ns))
        elif record.fields[1] == "net_event" and values.get("type") == "3" and values.get("rc") == "2":
            callbacks.append(("vad_end", record.stamp_ns))
        elif record.fields[1] == "net_event" and values.get("type") == "4":
            callbacks.append(("semantics", record.stamp_ns))
    journals = {"led": led, "player": player}
    figures = {name: [] for name, *_ in DIALOG_INTERVALS}
    for name, callback, journal, wanted in DIALOG_INTERVALS:
        for kind, stamp in callbacks:
            answer = first_after(journals[journal], stamp, wanted) if kind == callback else None
            if answer is not None:
                figures[name].append((answer.stamp_ns - stamp) / 1e6)
    return figures


KEYS = {"volup": "volume-up", "voldown": "volume-down", "micmute": "microphone-mute"}
SCRIPT_LINE = re.compile(r"#(key|end)\s+([0-9]+)(?:\s+(\S+))?")
# A word right after the "#" makes a script line; a comment has a space there.
SCRIPT_WORD = re.compile(r"#([A-Za-z_]\w*)")
SCRIPT_FORMS = f"'#key <delay_ms> <{'|'.join(KEYS)}>' or '#end <delay_ms>'"


class ScriptAction:
    """A "#key <delay_ms> <key>" or "#end <delay_ms>" line: a moment measured
    from the engine's playing of the scenario line before it."""

    def __init__(self, kind, delay_ms, key, lines_before, lines):
        self.kind = kind
        self.delay_ms = delay_ms
        self.key = key
        self.lines_before = lines_before  # engine lines before it
        self.lines = lines  # the scenario lines since the action before


class ScriptError(Exception):
    pass


def script_action(text):
    """The kind, delay and key of a script line; ScriptError says what is wrong."""
    word = SCRIPT_WORD.match(text).group(1)
    if word not in ("key", "end"):
        raise ScriptError(f"unknown script line '#{word}': want {SCRIPT_FORMS} "
                          "(a comment starts with '# ')")
    match = SCRIPT_LINE.fullmatch(text)
    if not match or (match.group(1) == "key") != (match.group(3) is not None):
        raise ScriptError(f"want {SCRIPT_FORMS}")
    kind, delay, key = match.groups()
    if key and key not in KEYS and not key.isdigit():
        raise ScriptError(f"unknown key '{key}': want {', '.join(KEYS)} or a key code")
    return kind, int(delay), key


def read_script(path):
    """The #key and #end lines of a scenario; ScriptError for a malformed one."""
    actions = []
    engine_lines = 0
    lines_since = []
    for number, line in enumerate(Path(path).read_text(encoding="utf-8").splitlines(), 1):
        text = line.strip()
        if not text:
            continue
        if not text.startswith("#"):
            lines_since.append(line)
            # A client_id line calls nothing back: the journal has no mark of it.
            if text.split()[1:2] != ["client_id"]:
                engine_lines += 1
            continue
        if not SCRIPT_WORD.match(text):
            continue
        try:
            kind, delay, key = script_action(text)
        except ScriptError as error:
            raise ScriptError(f"{path}:{number}: {error}: {text}") from None
        actions.append(ScriptAction(kind, delay, key, engine_lines, lines_since))
        lines_since = []
    return actions


def script_warnings(path, actions):
    """What a driver of the scenario should hear before it starts."""
    if not any(action.kind == "end" for action in actions):
        return [f"{path} has no '#end <delay_ms>' line: the conversation never ends by itself "
                "(Ctrl-C stops it)"]
    return []


def main(argv):
    """script-steps prints the steps as JSON Lines; script-check prints what
    is wrong with the script lines, exit status 1 for an error."""
    if len(argv) != 3 or argv[1] not in ("script-steps", "script-check"):
        sys.exit(__doc__)
    try:
        actions = read_script(argv[2])
    except OSError as error:
        actions, problem = None, f"cannot read {argv[2]}: {error.strerror}"
    except ScriptError as error:
        actions, problem = None, str(error)
    if actions is None:
        if argv[1] == "script-check":
            print(problem)
            sys.exit(1)
        sys.exit(f"journals.py: {problem}")
    if argv[1] == "script-check":
        for warning in script_warnings(argv[2], actions):
            print(warning)
        return
    for action in actions:
        print(json.dumps({"what": action.key or action.kind, "delay_ms": action.delay_ms,
                          "engine_lines_before": action.lines_before, "lines": action.lines}))


if __name__ == "__main__":
    main(sys.argv)
