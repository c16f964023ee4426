#!/usr/bin/python3
"""Wake-ups during an answer's synthesis, with the setting barge_in.

    barge_in.py --build BUILD_DIR [--wakeups N] [--keep DIR] [--off]

In one simulated speaker with barge_in=yes, measures on one clock
(CLOCK_MONOTONIC) from the engine's wake-up callback to the media player
stand-in's journal stamp of the acknowledgement record (operation 0):

  plain       N wake-ups with nothing in progress, 300 ms apart;
  barge-in    N wake-ups, each while an answer is being synthesised: a
              dialog's semantic result on the engine's first pipe, a speech
              service that answers after 20 s (past the client's 5 s
              limit), and once the synthesis has begun (the event log's
              "before generate tts audio"), after a random 0 to 300 ms, a
              wake-up on the engine's second pipe.

The goal is a barge-in median within 1.2 times the plain median. --off runs
the same without the setting, to show the wait behind the synthesis (each
barge-in wake-up then takes up to 5 s). Prints minimum, median and maximum in
milliseconds; exit status 1 when the run fails or a wake-up goes unanswered.
"""

import argparse
import pathlib
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from parlomat_sim.bench import start_speaker  # noqa: E402
from parlomat_sim.event_log import TTS_START  # noqa: E402
from parlomat_sim.journals import (ENGINE_JOURNAL, LED_JOURNAL, PLAYER_JOURNAL, JournalTail,  # noqa: E402
                                   await_startup_end, key_value_fields, read_journal)

SAY = REPO / "sim" / "speaker" / "say"
EVENT_LOG = pathlib.Path("data") / "log_app.txt"
START_TIMEOUT_S = 60
RECORD_TIMEOUT_S = 10
POLL_S = 0.002
GAP_S = 0.3
SLOW_MODE = "slow=20000"
ANSWER = '{"serviceType":"chat","answer":{"content":"今天北京晴，最高气温二十五度。"}}'


def say(out, lines, second=False):
    result = subprocess.run([str(SAY), *(["--second"] if second else []), str(out), *lines],
                            capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"say: {result.stderr.strip()}")


def set_tts_mode(out, mode):
    staged = out / "tts.mode.next"
    staged.write_text(mode + "\n", encoding="utf-8")
    staged.replace(out / "tts.mode")


def wait_for(read, timeout_s=RECORD_TIMEOUT_S):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        value = read()
        if value is not None:
            return value
        time.sleep(POLL_S)
    return None


def wakeup_callback_ns(out, dialog_id):
    for record in read_journal(out / ENGINE_JOURNAL):
        if record.fields[:2] == ["callback", "wakeup"] and \
                key_value_fields(record.fields[2:]).get("dialog_id") == dialog_id:
            return record.stamp_ns
    return None


def ack_after_ns(out, stamp_ns):
    for record in read_journal(out / PLAYER_JOURNAL):
        if record.stamp_ns > stamp_ns and key_value_fields(record.fields[1:]).get("op") == "0":
            return record.stamp_ns
    return None


def syntheses_begun(out):
    try:
        lines = (out / EVENT_LOG).read_text(encoding="utf-8", errors="replace").splitlines()
    except FileNotFoundError:
        return 0
    return sum(1 for line in lines if line.split("\t")[1:2] == [TTS_START])


def acknowledgement_ms(out, dialog_id):
    """The callback of `dialog_id`'s wake-up to its acknowledgement record."""
    called = wait_for(lambda: wakeup_callback_ns(out, dialog_id))
    acked = called and wait_for(lambda: ack_after_ns(out, called))
    return (acked - called) / 1e6 if acked else None


def plain_pass(out, wakeups, problems):
    figures = []
    for n in range(wakeups):
        dialog_id = f"plain-{n}"
        say(out, [f"0 wakeup {dialog_id} 小酷小酷 90"])
        figure = acknowledgement_ms(out, dialog_id)
        if figure is None:
            problems.append(f"{dialog_id}: no acknowledgement")
        else:
            figures.append(figure)
        time.sleep(GAP_S)
    return figures


def barge_in_pass(out, wakeups, problems):
    set_tts_mode(out, SLOW_MODE)
    figures = []
    for n in range(wakeups):
        old, new = f"old-{n}", f"new-{n}"
        begun = syntheses_begun(out)
        say(out, [f"0 wakeup {old} 小酷小酷 30", f"100 event {old} VAD VAD_END",
                  f"100 event {old} SEMANTICS 0 {ANSWER}"])
        if wait_for(lambda: syntheses_begun(out) > begun or None) is None:
            problems.append(f"{old}: the synthesis never began")
            continue
        time.sleep(random.uniform(0, 0.3))
        say(out, [f"0 wakeup {new} 小酷小酷 200"], second=True)
        figure = acknowledgement_ms(out, new)
        if figure is None:
            problems.append(f"{new}: no acknowledgement")
        else:
            figures.append(figure)
        # Without the setting the old answer is still to be posted.
        time.sleep(GAP_S)
    return figures


def summary_row(name, values):
    ordered = sorted(values)
    return f"| {name} | {len(values)} | {ordered[0]:.2f} | {statistics.median(ordered):.2f} | {ordered[-1]:.2f} |"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--wakeups", type=int, default=100)
    parser.add_argument("--keep", type=pathlib.Path, help="directory to keep the run in (new or empty)")
    parser.add_argument("--off", action="store_true", help="without the setting barge_in")
    args = parser.parse_args()
    if args.wakeups < 1:
        parser.error("--wakeups must be at least 1")

    problems = []
    with tempfile.TemporaryDirectory(prefix="barge-in-") as scratch:
        base = args.keep if args.keep else pathlib.Path(scratch)
        base.mkdir(parents=True, exist_ok=True)
        settings = base / "barge_in.conf"
        settings.write_text("[Speaker]\nbarge_in=%s\n" % ("no" if args.off else "yes"), encoding="utf-8")
        out = base / "run"
        speaker = start_speaker(args.build.resolve(), out, "--settings", str(settings), "--tts-mode", "normal")
        try:
            if not await_startup_end(JournalTail(out / LED_JOURNAL, "led"), time.monotonic() + START_TIMEOUT_S,
                                     lambda: speaker.poll() is None):
                print("barge_in: the daemon did not start up", file=sys.stderr)
                return 1
            plain = plain_pass(out, args.wakeups, problems)
            barging = barge_in_pass(out, args.wakeups, problems)
        finally:
            speaker.send_signal(signal.SIGTERM)
            speaker.wait(timeout=30)
    for problem in problems:
        print("barge_in:", problem, file=sys.stderr)
    if not plain or not barging:
        return 1
    setting = "off" if args.off else "on"
    print(f"barge_in={'no' if args.off else 'yes'}: engine's wake-up callback → player's acknowledgement record")
    print("| wake-up | wake-ups | min ms | median ms | max ms |")
    print("|---|---|---|---|---|")
    print(summary_row("nothing in progress", plain))
    print(summary_row(f"during a synthesis (barge_in {setting})", barging))
    print(f"median ratio: {statistics.median(barging) / statistics.median(plain):.2f}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
