#!/usr/bin/python3
"""Soak: many dialogs back to back in one simulated speaker.

    soak.py --build BUILD_DIR [--dialogs N] [--timeout-every K] [--time-limit S]
            [--progress N] [--keep DIR] [--engine-file NAME=VALUE ...]
            [--slow-speech MS] [--mute-keys] [--watchdog-usec USEC]
            [--settings FILE] [--key-storm N]

Each dialog is sent through the engine's pipe once the one before it has been
answered: spoken answers, songs, player operations, malformed results, and
every K-th dialog only a wake word, answered by the session's time-out. Every
tenth dialog is followed by a volume key press. A dialog counts as answered
when the media player gets a record other than the wake-up acknowledgement;
a key press when the player gets its volume record.

Reports for the daemon, at the start, after the first 100 dialogs and at the
end: resident memory (VmRSS), open descriptors, attached System V segments
and threads; and the dialogs answered. Exit status 1 when a dialog or key
goes unanswered, the daemon ends, or a descriptor, segment or thread count
grew. With --time-limit, no dialog starts after S seconds; the report then
says how many were played.

With --slow-speech the speech service answers each synthesis after MS ms, so
that each answer holds the session lock that long. With --mute-keys the
microphone-mute key is pressed twice (mute, unmute) while each answer is
being synthesised; the report gives the times from each release to the
engine's set_mute_mode. With --watchdog-usec the soak plays the service
manager: the daemon gets a notification socket and WATCHDOG_USEC, and the
report gives the longest gap between its pings; a stall it reports
(WATCHDOG=trigger) is a problem.

--settings runs the daemon with that settings file (simspeaker --settings).
--key-storm N makes each tenth dialog's key press a storm of N presses as
fast as press-key goes, the volume keys and the mute key in turn. The report
then also counts the files the daemon wrote into its state directory
(remember_mute, remember_volume), per hour of soak: its flash writes.
"""

import argparse
import os
import pathlib
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
from parlomat_sim.bench import ServiceManager, start_speaker  # noqa: E402
from parlomat_sim.journals import (ENGINE_JOURNAL, LED_JOURNAL, PLAYER_JOURNAL,  # noqa: E402
                                   JournalTail,
                                   await_startup_end, key_value_fields, read_journal)
from parlomat_sim.names import PLAYER_OP_CODES, VOLUME_KEY_OPS  # noqa: E402
from parlomat_sim.processes import find_descendant  # noqa: E402

ANSWER_WAIT_S = 30  # a time-out dialog needs the session's 12 s
MUTE_AFTER_S = 0.3
SETTLE_WAIT_S = 60

RESULTS = [
    '{"serviceType":"chat","answer":{"content":"你好"}}',
    '{"serviceType":"music","answer":{"url":"http://music.test/moon.mp3","text":"月亮代表我的心"}}',
    '{"serviceType":"smartHome","operation":"pause","query":"暂停"}',
    '{"serviceType":"chat","answer":',
    '{"serviceType":"weather","answer":[{"content":"今天晴。"},{"content":"明天雨。"}]}',
    '{"serviceType":"smartHome","operation":"upvolume","query":"大声一点"}',
    '{"serviceType":"story","answer":{"content":"从前有一只小兔子。"}}',
    '{"serviceType":"smartHome","operation":"downvolume","query":"小声一点"}',
    '{"serviceType":"news","answer":{"content":"今日新闻"}}',
    '{"serviceType":"smartHome","operation":"next","query":"下一首",'
    '"answer":{"url":"http://music.test/next.mp3","text":"后来"}}',
]
WAKE_UP_OP = str(PLAYER_OP_CODES["wake-up"])


def wait_for_op(tail, accept, timeout_s):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        for record in tail.read_new():
            if accept(key_value_fields(record.fields[1:]).get("op")):
                return True
        time.sleep(0.01)
    return False


def reading(pid):
    """VmRSS in KiB, descriptors, attached System V segments, threads."""
    proc = pathlib.Path(f"/proc/{pid}")
    rss = next(int(line.split()[1]) for line in (proc / "status").read_text().splitlines()
               if line.startswith("VmRSS:"))
    segments = sum(1 for line in (proc / "maps").read_text().splitlines() if "SYSV" in line)
    return {"rss_kib": rss, "fds": len(os.listdir(proc / "fd")), "segments": segments,
            "threads": len(os.listdir(proc / "task"))}


def say(out, lines):
    subprocess.run([str(ROOT / "sim/speaker/say"), str(out)] + lines, check=True,
                   stdout=subprocess.DEVNULL)


def press_stamped(out, key):
    """Presses `key`; when its events went into the FIFO (CLOCK_MONOTONIC ns)."""
    done = subprocess.run([str(ROOT / "sim/speaker/press-key"), str(out), key, "--stamp"], check=True,
                          capture_output=True, text=True)
    return int(done.stdout.split()[-1])


def mute_delays_ms(out, pressed_ns):
    """For each press, the time to the first set_mute_mode the engine took
    after it; None for a press it never took."""
    calls = [record.stamp_ns for record in read_journal(out / ENGINE_JOURNAL)
             if record.fields[:2] == ["call", "set_mute_mode"]]
    delays = []
    for stamp in pressed_ns:
        after = [call for call in calls if call >= stamp]
        delays.append((after[0] - stamp) / 1e6 if after else None)
    return delays


def dialog_lines(n, timeout_every):
    dialog = f"soak-{n}"
    wakeup = f"0 wakeup {dialog} 小酷小酷 {n % 360}"
    if n % timeout_every == 0:
        return [wakeup]
    return [wakeup, f"50 event {dialog} VAD VAD_END",
            f"50 event {dialog} SEMANTICS 0 {RESULTS[n % len(RESULTS)]}"]


STORM_KEYS = ["volup", "volup", "micmute", "voldown", "voldown", "micmute"]
KEPT = re.compile(r"\] (remember_volume|remember_mute) kept ")


def key_storm(out, presses):
    for n in range(presses):
        subprocess.run([str(ROOT / "sim/speaker/press-key"), str(out), STORM_KEYS[n % len(STORM_KEYS)]], check=True)


def state_writes(out):
    """The state files the daemon wrote, by setting."""
    writes = {"remember_volume": 0, "remember_mute": 0}
    with open(out / "daemon.log", encoding="utf-8", errors="replace") as log:
        for line in log:
            match = KEPT.search(line)
            if match:
                writes[match.group(1)] += 1
    return writes


def soak(out, speaker, args):
    media = JournalTail(out / PLAYER_JOURNAL, "player")
    if not await_startup_end(JournalTail(out / LED_JOURNAL, "led"), time.monotonic() + SETTLE_WAIT_S):
        print("soak: the speaker never finished starting", file=sys.stderr)
        return None
    pid = find_descendant("parlomat", speaker.pid)
    media.read_new()
    readings = {"start": reading(pid)}
    answered = keys = played = 0
    problems = []
    mute_presses = []
    started = time.monotonic()
    for n in range(1, args.dialogs + 1):
        if args.time_limit and time.monotonic() - started > args.time_limit:
            print(f"soak: time limit reached, {played} of {args.dialogs} dialogs played")
            break
        played = n
        lines = dialog_lines(n, args.timeout_every)
        say(out, lines)
        if args.mute_keys and len(lines) > 1:
            # The result comes 100 ms after the wake word; its answer then
            # holds the session lock for the slow synthesis.
            time.sleep(MUTE_AFTER_S)
            mute_presses += [press_stamped(out, "micmute"), press_stamped(out, "micmute")]
        if wait_for_op(media, lambda op: op not in (None, WAKE_UP_OP), ANSWER_WAIT_S):
            answered += 1
        else:
            problems.append(f"soak-{n} was not answered")
        if n % 10 == 0 and args.key_storm:
            key_storm(out, args.key_storm)
        elif n % 10 == 0:
            key, op = VOLUME_KEY_OPS[(n // 10) % 2]
            subprocess.run([str(ROOT / "sim/speaker/press-key"), str(out), key], check=True)
            if wait_for_op(media, lambda seen, op=op: seen == op, ANSWER_WAIT_S):
                keys += 1
            else:
                problems.append(f"the {key} press after soak-{n} did not reach the player")
        if n == 100:
            readings["after 100"] = reading(pid)
        if speaker.poll() is not None or not pathlib.Path(f"/proc/{pid}").exists():
            problems.append(f"the daemon ended during soak-{n}")
            return readings, answered, keys, played, problems, mute_presses
        if args.progress and n % args.progress == 0:
            print(f"soak: {n} dialogs, {answered} answered, {reading(pid)}", flush=True)
    readings["end"] = reading(pid)
    readings["seconds"] = time.monotonic() - started
    return readings, answered, keys, played, problems, mute_presses


def report(readings, answered, keys, dialogs):
    print("| reading | RSS KiB | descriptors | SysV segments | threads |")
    print("|---|---|---|---|---|")
    for name, value in readings.items():
        if name == "seconds":
            continue
        print(f"| {name} | {value['rss_kib']} | {value['fds']} | {value['segments']} | {value['threads']} |")
    print(f"dialogs answered: {answered} of {dialogs}; key presses answered: {keys}")
    if "after 100" in readings and "end" in readings:
        base = readings["after 100"]["rss_kib"]
        print(f"RSS growth after the first 100 dialogs: {100.0 * (readings['end']['rss_kib'] - base) / base:.2f} %")


def report_mute_delays(delays):
    taken = [delay for delay in delays if delay is not None]
    if taken:
        print(f"mute key release -> set_mute_mode: {len(taken)} presses, min {min(taken):.2f} / "
              f"median {statistics.median(taken):.2f} / max {max(taken):.2f} ms")
    return [f"{len(delays) - len(taken)} mute presses never reached the engine"] if len(taken) < len(delays) else []


def grown(readings):
    if "end" not in readings:
        return []
    start, end = readings["start"], readings["end"]
    return [f"{name} grew from {start[name]} to {end[name]}" for name in ("fds", "segments", "threads")
            if end[name] > start[name]]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--dialogs", type=int, default=10000)
    parser.add_argument("--timeout-every", type=int, default=500, metavar="K")
    parser.add_argument("--progress", type=int, default=0, metavar="N", help="print a line every N dialogs")
    parser.add_argument("--time-limit", type=float, default=0, metavar="S",
                        help="start no dialog after S seconds (default: no limit)")
    parser.add_argument("--keep", type=pathlib.Path, help="directory to keep the run in (new or empty)")
    parser.add_argument("--engine-file", action="append", default=[], metavar="NAME=VALUE",
                        help="a behaviour of the stand-in engine, as simspeaker's --engine-file "
                             "(e.g. set_unwakeup_status.mode=report_error); may be repeated")
    parser.add_argument("--slow-speech", type=int, default=0, metavar="MS",
                        help="the speech service answers after MS ms")
    parser.add_argument("--mute-keys", action="store_true",
                        help="press the mute key twice while each answer is synthesised")
    parser.add_argument("--watchdog-usec", type=int, default=0, metavar="USEC",
                        help="play the service manager, with WATCHDOG_USEC=USEC")
    parser.add_argument("--settings", type=pathlib.Path, metavar="FILE", help="the daemon's settings file")
    parser.add_argument("--key-storm", type=int, default=0, metavar="N",
                        help="each tenth dialog, N key presses in a row instead of one")
    args = parser.parse_args()
    if args.dialogs < 1 or args.timeout_every < 1:
        parser.error("--dialogs and --timeout-every must be at least 1")

    with tempfile.TemporaryDirectory(prefix="soak-") as scratch:
        base = args.keep if args.keep else pathlib.Path(scratch)
        base.mkdir(parents=True, exist_ok=True)
        out = base / "run"
        options = [argument for setting in args.engine_file for argument in ("--engine-file", setting)]
        if args.slow_speech:
            options += ["--tts-mode", f"slow={args.slow_speech}"]
        manager = None
        if args.watchdog_usec:
            manager = ServiceManager(base / "notify")
            options += ["--notify-socket", str(manager.path), "--daemon-env", f"WATCHDOG_USEC={args.watchdog_usec}"]
        if args.settings:
            options += ["--settings", str(args.settings.resolve())]
        speaker = start_speaker(args.build.resolve(), out, *options)
        try:
            result = soak(out, speaker, args)
        finally:
            if speaker.poll() is None:
                speaker.send_signal(signal.SIGTERM)
            speaker.wait(timeout=60)
            if manager:
                manager.close()
        if result is None:
            return 1
        readings, answered, keys, played, problems, mute_presses = result
        report(readings, answered, keys, played)
        if args.settings and "seconds" in readings:
            writes = state_writes(out)
            hours = readings["seconds"] / 3600
            print(f"state files written in {readings['seconds']:.0f} s: "
                  + ", ".join(f"{name} {count} ({count / hours:.0f} per hour)" for name, count in writes.items()))
        problems += grown(readings)
        if args.mute_keys:
            problems += report_mute_delays(mute_delays_ms(out, mute_presses))
        if manager:
            print(f"watchdog pings: {len(manager.pings)}, longest gap {manager.longest_gap_s():.2f} s")
            if manager.triggered:
                problems.append("the daemon reported a stall (WATCHDOG=trigger)")
        for problem in problems:
            print("soak:", problem, file=sys.stderr)
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
