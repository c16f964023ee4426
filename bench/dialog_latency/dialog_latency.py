#!/usr/bin/python3
"""Dialog latency in the simulated speaker, over many dialogs in one run.

    dialog_latency.py --build BUILD_DIR [--dialogs N] [--keep DIR] [--markdown FILE]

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
minimum and maximum in milliseconds; exit status 1 when the run fails or a
dialog goes unanswered.
"""

import argparse
import math
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
from parlomat_sim.bench import SENTENCES, scenario, start_speaker, stop_when  # noqa: E402
from parlomat_sim.journals import ENGINE_JOURNAL, PLAYER_JOURNAL, key_value_fields, read_journal  # noqa: E402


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


def run_speaker(build, out, dialogs, timeout_s):
    scenario_path = out.parent / "scenario"
    scenario_path.write_text(scenario(dialogs), encoding="utf-8")
    speaker = start_speaker(build, out, "--scenario", str(scenario_path))
    last = f"bench-{dialogs}"

    def answered():
        _, results = engine_callbacks(out)
        return last in results and first_record_after(player_records(out), results[last], "1") is not None

    return stop_when(speaker, answered, timeout_s)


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
    args = parser.parse_args()
    if args.dialogs < 1:
        parser.error("--dialogs must be at least 1")

    with tempfile.TemporaryDirectory(prefix="dialog-latency-") as scratch:
        base = args.keep if args.keep else pathlib.Path(scratch)
        base.mkdir(parents=True, exist_ok=True)
        out = base / "run"
        timeout_s = 60 + args.dialogs * 10
        if not run_speaker(args.build.resolve(), out, args.dialogs, timeout_s):
            print("dialog_latency: the run did not finish (keep it with --keep to look)", file=sys.stderr)
            return 1
        wake_ms, answer_ms, problems = measure(out, args.dialogs)
        for problem in problems:
            print("dialog_latency:", problem, file=sys.stderr)
        if not wake_ms:
            return 1
        text = table(wake_ms, answer_ms)
        print(text)
        if args.markdown:
            args.markdown.write_text(text + "\n", encoding="utf-8")
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
