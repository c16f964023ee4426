#!/usr/bin/python3
"""Answers with and without the speech cache, against a slow speech service.

    speech_cache.py --build BUILD_DIR [--dialogs N] [--delay-ms MS] [--keep DIR] [--markdown FILE]

Runs N dialogs (default 100) in a simulated speaker whose speech service
answers each request after MS milliseconds (default 300), twice: with the
daemon's speech cache off, then on. The answers cycle through a few
sentences, so with the cache on the first answer of each sentence is fetched
and every later one comes from the cache.

Measured per answer, on one clock (CLOCK_MONOTONIC), from the stand-in
engine's semantic-result callback to the media player stand-in holding the
answer's record: interpretation, the speech (fetched or read from the
cache), the speech file, the LED and player posts, and getting the player
onto a core. Hits and misses are told apart by the event log's notes.
Prints minimum, median and maximum in milliseconds, and whether a hit's
median is at most 2 ms and at most 1/50 of a miss's; exit status 1 when a
run fails or an answer is not synthesised speech.
"""

import argparse
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
from parlomat_sim.bench import scenario, start_speaker, stop_when  # noqa: E402
from parlomat_sim.event_log import EventLog, event_log_path  # noqa: E402
from parlomat_sim.first_audio import first_audio, spread  # noqa: E402
from parlomat_sim.journals import PLAYER_JOURNAL, key_value_fields, read_journal  # noqa: E402

CACHE_BYTES = 16 * 1024 * 1024
INTERVAL = "semantics > posted"
HIT_MEDIAN_GOAL_MS = 2.0
HIT_TO_MISS_GOAL = 1 / 50


def answers(out):
    """The answers of a finished run, as first_audio rows."""
    log = EventLog()
    with open(event_log_path(str(out)), encoding="utf-8", errors="replace", newline="\n") as lines:
        log.read(lines)
    return first_audio(log, out)


def speech_records(out):
    """The player's answer records that carry synthesised speech."""
    count = 0
    for record in read_journal(out / PLAYER_JOURNAL):
        values = key_value_fields(record.fields[1:])
        if values.get("op") == "1" and values.get("tts") == "/tmp/tts_file.mp3" and \
                record.fields[-1].startswith("tts_mp3_ms="):
            count += 1
    return count


def run_pass(build, out, dialogs, delay_ms, cache_bytes):
    scenario_path = out.parent / f"{out.name}.scenario"
    scenario_path.write_text(scenario(dialogs), encoding="utf-8")
    options = ["--scenario", str(scenario_path), "--tts-mode", f"slow={delay_ms}"]
    if cache_bytes:
        options += ["--speech-cache-bytes", str(cache_bytes)]
    speaker = start_speaker(build, out, *options)

    def answered():
        if not (out / "data" / "log_app.txt").exists():
            return False
        rows = answers(out)
        return len(rows) >= dialogs and all(INTERVAL in row["intervals_ms"] for row in rows)

    timeout_s = 60 + dialogs * (3 + delay_ms / 1000)
    return stop_when(speaker, answered, timeout_s)


def row(name, values):
    figures = spread(values)
    return (f"| {name} | {figures['n']} | {figures['min_ms']:.2f} | {figures['median_ms']:.2f} | "
            f"{figures['max_ms']:.2f} |"), figures["median_ms"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--dialogs", type=int, default=100)
    parser.add_argument("--delay-ms", type=int, default=300)
    parser.add_argument("--keep", type=pathlib.Path, help="directory to keep the runs in (new or empty)")
    parser.add_argument("--markdown", type=pathlib.Path, help="also write the table to this file")
    args = parser.parse_args()
    if args.dialogs < 1 or args.delay_ms < 0:
        parser.error("--dialogs must be at least 1 and --delay-ms not negative")

    with tempfile.TemporaryDirectory(prefix="speech-cache-") as scratch:
        base = args.keep if args.keep else pathlib.Path(scratch)
        base.mkdir(parents=True, exist_ok=True)
        results, problems = {}, []
        for name, cache_bytes in (("off", 0), ("on", CACHE_BYTES)):
            out = base / f"cache-{name}"
            if not run_pass(args.build.resolve(), out, args.dialogs, args.delay_ms, cache_bytes):
                print(f"speech_cache: the run with the cache {name} did not finish "
                      "(keep it with --keep to look)", file=sys.stderr)
                return 1
            results[name] = answers(out)
            if speech_records(out) != args.dialogs:
                problems.append(f"cache {name}: {speech_records(out)} of {args.dialogs} answers were speech")

        lines = ["| answers | n | min ms | median ms | max ms |", "|---|---|---|---|---|"]
        groups = [
            ("cache off: every answer fetched", results["off"]),
            ("cache on: misses (fetched, then kept)", [r for r in results["on"] if r["speech_cache"] == "miss"]),
            ("cache on: hits", [r for r in results["on"] if r["speech_cache"] == "hit"]),
        ]
        medians = {}
        for name, chosen in groups:
            values = [r["intervals_ms"][INTERVAL] for r in chosen]
            if values:
                text, medians[name] = row(name, values)
                lines.append(text)
        text = "\n".join(lines)
        print(f"semantic result → answer posted, speech service answering after {args.delay_ms} ms\n")
        print(text)
        hit, miss = medians.get(groups[2][0]), medians.get(groups[0][0])
        if hit is not None and miss is not None:
            print(f"\nhit median {hit:.2f} ms: {'within' if hit <= HIT_MEDIAN_GOAL_MS else 'over'} "
                  f"{HIT_MEDIAN_GOAL_MS:g} ms; {hit / miss:.4f} of a miss's median "
                  f"({'within' if hit <= HIT_TO_MISS_GOAL * miss else 'over'} 1/50)")
        else:
            problems.append("no hits or no misses to compare")
        for problem in problems:
            print("speech_cache:", problem, file=sys.stderr)
        if args.markdown:
            args.markdown.write_text(text + "\n", encoding="utf-8")
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
