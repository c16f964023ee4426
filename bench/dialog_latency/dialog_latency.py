#!/usr/bin/python3
"""Dialog latency in the simulated speaker, over many dialogs in one run.

    dialog_latency.py --build BUILD_DIR [--dialogs N] [--keep DIR] [--markdown FILE]
                      [--settings FILE]

Each dialog is a wake word, the end of speech and a chat answer of one of a
few sentences. Measured on one clock (CLOCK_MONOTONIC), from the stand-in
engine's journal to the media player stand-in's journal:

  wake-up   the engine's wake-up callback to the player holding the
            acknowledgement record (operation 0);
  answer    the engine's semantic-result callback to the player holding the
            answer record (operation 1): interpretation, speech synthesis by
            the local speech service over HTTP, the speech file, the LED post.

The player stamps a record when its signal is taken, so the figures include
getting the player process onto a core. Prints median, p99 (nearest rank),
minimum and maximum in milliseconds, and the daemon's CPU per dialog: the
user and system time of all its threads (the stand-in engine's, which run in
its process, and libcurl's resolver threads included) from the end of its
start-up to the last answer, over the dialogs; counted in 10-ms ticks, so a
few hundred dialogs give it to a few per cent.
--settings runs the daemon with that settings file (log_level = info, say).
Exit status 1 when the run fails or a dialog goes unanswered.
"""

import argparse
import math
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
from parlomat_sim.bench import SENTENCES, scenario, start_speaker, stop_when  # noqa: E402
from parlomat_sim.journals import (ENGINE_JOURNAL, LED_JOURNAL, PLAYER_JOURNAL, JournalTail,  # noqa: E402
                                   await_startup_end, key_value_fields, read_journal)
from parlomat_sim.processes import cpu_ns, find_descendant  # noqa: E402


def engine_callbacks(out):
    """Per dialog: the wake-up and semantic-result callback stamps."""
    wakeups, results = {}, {}
    for record in read_journal(out / ENGINE_JOURNAL):
        if len(record.fields) < 2 or record.fields[0] != "callback":
            continue
        values = key_value_fields(record.fields[2:])
        if record.fields[1] == "wakeup":
            wakeups[values.get("dialog_id")] = record.stamp_ns
        elif record.fields[1] == "net_event" and values.get("type") == "4":
            results.setdefault(values.get("id"), record.stamp_ns)
    return wakeups, results


def player_records(out):
    records = []
    for record in read_journal(out / PLAYER_JOURNAL):
        values = key_value_fields(record.fields[1:])
        records.append((record.stamp_ns, values.get("op"), values.get("tts"), record.fields[-1]))
    return records


def first_record_after(records, stamp, op):
    for record in records:
        if record[0] > stamp and record[1] == op:
            return record
    return None


def run_speaker(build, out, dialogs, timeout_s, options):
    """Whether every dialog was answered, and the daemon's CPU nanoseconds
    from the end of its start-up to the last answer (None when unknown)."""
    scenario_path = out.parent / "scenario"
    scenario_path.write_text(scenario(dialogs), encoding="utf-8")
    speaker = start_speaker(build, out, "--scenario", str(scenario_path), *options)
    last = f"bench-{dialogs}"
    started = time.monotonic()
    # The first wake-up comes 4.5 s after start_service: the start-up is over
    # before it.
    cpu = {}
    if await_startup_end(JournalTail(out / LED_JOURNAL, "led"), started + timeout_s,
                         lambda: speaker.poll() is None):
        pid = find_descendant("parlomat", speaker.pid)
        if pid:
            cpu["pid"], cpu["from"] = pid, cpu_ns(pid)

    def answered():
        _, results = engine_callbacks(out)
        done = last in results and first_record_after(player_records(out), results[last], "1") is not None
        if done and "pid" in cpu:
            cpu["to"] = cpu_ns(cpu["pid"])
        return done

    finished = stop_when(speaker, answered, max(1, timeout_s - (time.monotonic() - started)))
    return finished, cpu["to"] - cpu["from"] if "to" in cpu else None


def summary(values):
    ordered = sorted(values)
    p99 = ordered[max(0, math.ceil(0.99 * len(ordered)) - 1)]
    middle = len(ordered) // 2
    median = ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2
    return median, p99, ordered[0], ordered[-1]


def measure(out, dialogs):
    """Wake-up milliseconds, and answer milliseconds by sentence."""
    wakeups, results = engine_callbacks(out)
    records = player_records(out)
    wake_ms, answer_ms, problems = [], {sentence: [] for sentence in SENTENCES}, []
    for n in range(1, dialogs + 1):
        dialog = f"bench-{n}"
        if dialog not in wakeups or dialog not in results:
            problems.append(f"{dialog}: no callback in the engine journal")
            continue
        ack = first_record_after(records, wakeups[dialog], "0")
        answer = first_record_after(records, results[dialog], "1")
        if ack is None or answer is None:
            problems.append(f"{dialog}: no player record")
            continue
        if answer[2] != "/tmp/tts_file.mp3" or not answer[3].startswith("tts_mp3_ms="):
            problems.append(f"{dialog}: the answer was not synthesised speech ({answer[2]}, {answer[3]})")
        wake_ms.append((ack[0] - wakeups[dialog]) / 1e6)
        answer_ms[SENTENCES[(n - 1) % len(SENTENCES)]].append((answer[0] - results[dialog]) / 1e6)
    return wake_ms, answer_ms, problems


def table(wake_ms, answer_ms):
    rows = ["| interval | dialogs | median ms | p99 ms | min ms | max ms |", "|---|---|---|---|---|---|"]
    intervals = [("wake-up callback → player record (op 0)", wake_ms),
                 ("semantic result → player record (op 1), all answers",
                  [value for values in answer_ms.values() for value in values])]
    intervals += [(f"… answers of {len(sentence)} characters", values) for sentence, values in answer_ms.items()]
    for name, values in intervals:
        if not values:
            continue
        median, p99, low, high = summary(values)
        rows.append(f"| {name} | {len(values)} | {median:.2f} | {p99:.2f} | {low:.2f} | {high:.2f} |")
    return "\n".join(rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--dialogs", type=int, default=50)
    parser.add_argument("--keep", type=pathlib.Path, help="directory to keep the run in (new or empty)")
    parser.add_argument("--markdown", type=pathlib.Path, help="also write the table to this file")
    parser.add_argument("--settings", type=pathlib.Path, metavar="FILE", help="the daemon's settings file")
    args = parser.parse_args()
    if args.dialogs < 1:
        parser.error("--dialogs must be at least 1")

    with tempfile.TemporaryDirectory(prefix="dialog-latency-") as scratch:
        base = args.keep if args.keep else pathlib.Path(scratch)
        base.mkdir(parents=True, exist_ok=True)
        out = base / "run"
        timeout_s = 60 + args.dialogs * 10
        options = ["--settings", str(args.settings.resolve())] if args.settings else []
        finished, dialogs_cpu_ns = run_speaker(args.build.resolve(), out, args.dialogs, timeout_s, options)
        if not finished:
            print("dialog_latency: the run did not finish (keep it with --keep to look)", file=sys.stderr)
            return 1
        wake_ms, answer_ms, problems = measure(out, args.dialogs)
        for problem in problems:
            print("dialog_latency:", problem, file=sys.stderr)
        if not wake_ms:
            return 1
        text = table(wake_ms, answer_ms)
        if dialogs_cpu_ns is not None:
            text += f"\n\nCPU per dialog: {dialogs_cpu_ns / args.dialogs / 1000:.0f} µs (over {args.dialogs} dialogs)"
        print(text)
        if args.markdown:
            args.markdown.write_text(text + "\n", encoding="utf-8")
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
