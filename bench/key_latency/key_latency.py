#!/usr/bin/python3
"""Key press latency in the simulated speaker.

    key_latency.py --build BUILD_DIR [--presses N] [--keep DIR]
                   [--mute [--fsync-delay-ms MS]]

Presses the volume keys, up and down in turn, one press at a time with
sim/speaker/press-key, and measures on one clock (CLOCK_MONOTONIC) up to the
media player stand-in's journal stamp of the volume record:

  key device  from the key events entering the key FIFO (press-key --stamp):
              the daemon's key thread, its post and the player taking the
              signal;
  press-key   from press-key's start, as the console starts it for :volup:
              the above plus starting the tool.

The goal is 50 ms for both. With --mute, the microphone-mute key instead,
with remember_mute and show_mute on, up to the engine's journal stamp of
set_mute_mode (the goal: 100 ms); --fsync-delay-ms preloads the slow flash
(tests/support/slow_fsync) into the daemon, every fsync waiting that long.
Prints minimum, median and maximum in milliseconds; exit status 1 when the
run fails or a press goes unanswered.
"""

import argparse
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from parlomat_sim.bench import start_speaker  # noqa: E402
from parlomat_sim.journals import ENGINE_JOURNAL, PLAYER_JOURNAL, key_value_fields, read_journal  # noqa: E402
from parlomat_sim.names import VOLUME_KEY_OPS  # noqa: E402

PRESS_KEY = REPO / "sim" / "speaker" / "press-key"
START_TIMEOUT_S = 60
RECORD_TIMEOUT_S = 5
POLL_S = 0.001
# Between presses, so that one press's work is over before the next starts.
GAP_S = 0.1


def player_ops(out):
    """Time stamp and operation of every record the player journalled."""
    return [(record.stamp_ns, key_value_fields(record.fields[1:]).get("op"))
            for record in read_journal(out / PLAYER_JOURNAL)]


def mute_calls(out):
    """Time stamp and argument of every set_mute_mode the engine journalled."""
    return [(record.stamp_ns, key_value_fields(record.fields[2:]).get("mute"))
            for record in read_journal(out / ENGINE_JOURNAL)
            if record.fields[:2] == ["call", "set_mute_mode"]]


def wait_for_record(out, count, timeout_s, read=player_ops):
    """The record number `count` (from 0) that `read` lists, or None at the
    deadline."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        records = read(out)
        if len(records) > count:
            return records[count]
        time.sleep(POLL_S)
    return None


def press(out, key):
    """When press-key started and when it wrote the events."""
    started_ns = time.monotonic_ns()
    result = subprocess.run([str(PRESS_KEY), str(out), key, "--stamp"],
                            capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"press-key {key}: {result.stderr.strip()}")
    return started_ns, int(result.stdout)


def measure(out, presses, mute):
    """Milliseconds from the key device and from press-key's start, and the
    problems met."""
    device_ms, tool_ms, problems = [], [], []
    # The daemon's start-up volume record: the key thread runs by then.
    if wait_for_record(out, 0, START_TIMEOUT_S) is None:
        return device_ms, tool_ms, ["the daemon did not start up"]
    read = mute_calls if mute else player_ops
    for n in range(presses):
        if mute:
            key, op = "micmute", "1" if n % 2 == 0 else "0"
        else:
            key, op = VOLUME_KEY_OPS[n % len(VOLUME_KEY_OPS)]
        count = len(read(out))
        started_ns, written_ns = press(out, key)
        record = wait_for_record(out, count, RECORD_TIMEOUT_S, read)
        if record is None or record[1] != op:
            problems.append(f"press {n + 1} ({key}): no {'set_mute_mode' if mute else 'volume record'} ({op})")
            continue
        device_ms.append((record[0] - written_ns) / 1e6)
        tool_ms.append((record[0] - started_ns) / 1e6)
        time.sleep(GAP_S)
    return device_ms, tool_ms, problems


def summary_row(name, values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    median = ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2
    return f"| {name} | {len(values)} | {ordered[0]:.2f} | {median:.2f} | {ordered[-1]:.2f} |"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--presses", type=int, default=50)
    parser.add_argument("--keep", type=pathlib.Path, help="directory to keep the run in (new or empty)")
    parser.add_argument("--mute", action="store_true", help="the mute key, with remember_mute and show_mute")
    parser.add_argument("--fsync-delay-ms", type=int, help="every fsync of the daemon waits this long (with --mute)")
    args = parser.parse_args()
    if args.presses < 1:
        parser.error("--presses must be at least 1")

    with tempfile.TemporaryDirectory(prefix="key-latency-") as scratch:
        out = (args.keep if args.keep else pathlib.Path(scratch)) / "run"
        out.parent.mkdir(parents=True, exist_ok=True)
        # The keys need no speech service.
        options = ["--no-tts"]
        if args.mute:
            settings = pathlib.Path(scratch) / "parlomat.conf"
            settings.write_text("[Speaker]\nremember_mute=yes\nshow_mute=yes\n")
            options += ["--settings", str(settings)]
            if args.fsync_delay_ms is not None:
                preload = args.build.resolve() / "tests" / "support" / "libparlomat_slow_fsync.so"
                options += ["--daemon-env", f"LD_PRELOAD={preload}",
                            "--daemon-env", f"PARLOMAT_FSYNC_DELAY_MS={args.fsync_delay_ms}"]
        speaker = start_speaker(args.build.resolve(), out, *options)
        try:
            device_ms, tool_ms, problems = measure(out, args.presses, args.mute)
        finally:
            speaker.send_signal(signal.SIGTERM)
            speaker.wait(timeout=30)
    for problem in problems:
        print("key_latency:", problem, file=sys.stderr)
    if not device_ms:
        return 1
    print("| interval | presses | min ms | median ms | max ms |")
    print("|---|---|---|---|---|")
    target = "engine's set_mute_mode" if args.mute else "player's volume record"
    print(summary_row(f"key events in the key device → {target}", device_ms))
    print(summary_row(f"press-key started → {target}", tool_ms))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
