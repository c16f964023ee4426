#!/usr/bin/python3
"""Answers while the speech service is down, with speech_down_cue on, beside
cache hits in the same run.

    speech_down.py --build BUILD_DIR [--pairs N] [--keep DIR] [--markdown FILE]

One simulated speaker with the settings speech_down_cue=yes and a speech
cache. Its first answer is fetched and kept; then the speech service stops
answering within the synthesis's 5-s limit (its mode slow=6000). Two answers
fail against it, each waiting out the limit, and the daemon leaves the
service alone for 30 s: the next N pairs of answers (default 8) are a new
sentence, answered by the cue speech_unavailable.mp3 without a request, and
the kept sentence, answered from the cache.

Measured per answer, on one clock (CLOCK_MONOTONIC), from the stand-in
engine's semantic-result callback to the media player stand-in holding the
answer's record. Prints minimum, median and maximum in milliseconds per kind
of answer, and whether the cue's median is within 50 ms; exit status 1 when
the run fails or an answer is not of its kind.
"""

import argparse
import pathlib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
from parlomat_sim.bench import SETTLE_MS, start_speaker, stop_when  # noqa: E402
from parlomat_sim.event_log import EventLog, event_log_path  # noqa: E402
from parlomat_sim.first_audio import first_audio, spread  # noqa: E402
from parlomat_sim.journals import PLAYER_JOURNAL, key_value_fields, read_journal  # noqa: E402

SAY = pathlib.Path(__file__).resolve().parents[2] / "sim" / "speaker" / "say"
INTERVAL = "semantics > posted"
CUE_GOAL_MS = 50.0
KEPT = "今天北京晴，最高气温二十五度。"
SPEECH_END_MS = 400
RESULT_MS = 300
ANSWER_TIMEOUT_S = 20


def answers(out):
    log = EventLog()
    path = event_log_path(str(out))
    if not pathlib.Path(path).exists():
        return []
    with open(path, encoding="utf-8", errors="replace", newline="\n") as lines:
        log.read(lines)
    return first_audio(log, out)


def answer_records(out):
    """The tts field of the player's answer records, in order."""
    return [key_value_fields(record.fields[1:]).get("tts") for record in read_journal(out / PLAYER_JOURNAL)
            if key_value_fields(record.fields[1:]).get("op") == "1"]


def set_mode(out, mode):
    next_file = out / "tts.mode.next"
    next_file.write_text(mode + "\n", encoding="utf-8")
    next_file.replace(out / "tts.mode")


def dialog(out, number, sentence):
    """One whole dialog; the answers' count once its answer is in."""
    before = len(answers(out))
    dialog_id = f"down-{number}"
    semantics = '{"serviceType":"chat","answer":{"content":"%s"}}' % sentence
    subprocess.run([str(SAY), str(out), f"0 wakeup {dialog_id} 小酷小酷 90",
                    f"{SPEECH_END_MS} event {dialog_id} VAD VAD_END",
                    f"{RESULT_MS} event {dialog_id} SEMANTICS 0 {semantics}"], check=True)
    deadline = time.monotonic() + ANSWER_TIMEOUT_S
    while time.monotonic() < deadline:
        rows = answers(out)
        if len(rows) > before and INTERVAL in rows[-1]["intervals_ms"]:
            return True
        time.sleep(0.05)
    return False


def run(build, out, pairs):
    """The kinds of the answers in order, or None when the run failed."""
    settings = out.parent / f"{out.name}.conf"
    settings.write_text("[Speaker]\nspeech_down_cue=yes\n", encoding="utf-8")
    speaker = start_speaker(build, out, "--settings", str(settings), "--speech-cache-bytes", str(16 << 20),
                            "--tts-mode", "normal")
    kinds = []

    def play():
        time.sleep(SETTLE_MS / 1000 + 1)
        if not dialog(out, 0, KEPT):
            return False
        kinds.append("fetched")
        set_mode(out, "slow=6000")
        for n in (1, 2):
            if not dialog(out, n, f"第{n}个回答。"):
                return False
            kinds.append("failed")
        for n in range(pairs):
            if not dialog(out, 10 + n, f"新的回答{n}。"):
                return False
            kinds.append("cue")
            if not dialog(out, 100 + n, KEPT):
                return False
            kinds.append("hit")
        return True

    finished = stop_when(speaker, play, 120 + pairs * 10)
    return kinds if finished else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--pairs", type=int, default=8)
    parser.add_argument("--keep", type=pathlib.Path, help="directory to keep the run in (new or empty)")
    parser.add_argument("--markdown", type=pathlib.Path, help="also write the table to this file")
    args = parser.parse_args()
    if not 1 <= args.pairs <= 10:
        parser.error("--pairs must be 1 to 10: the answers must fit the service's 30-s pause")

    with tempfile.TemporaryDirectory(prefix="speech-down-") as scratch:
        base = args.keep if args.keep else pathlib.Path(scratch)
        base.mkdir(parents=True, exist_ok=True)
        out = base / "speech-down"
        kinds = run(args.build.resolve(), out, args.pairs)
        if kinds is None:
            print("speech_down: the run did not finish (keep it with --keep to look)", file=sys.stderr)
            return 1
        rows = answers(out)
        records = answer_records(out)
        problems = []
        if len(rows) != len(kinds) or len(records) != len(kinds):
            problems.append(f"{len(rows)} answers timed and {len(records)} records for {len(kinds)} dialogs")
        expected = {"fetched": "/tmp/tts_file.mp3", "hit": "/tmp/tts_file.mp3", "failed": "speech_unavailable.mp3",
                    "cue": "speech_unavailable.mp3"}
        for kind, tts in zip(kinds, records):
            if not (tts or "").endswith(expected[kind]):
                problems.append(f"a {kind} answer posted {tts}")
        cache = {"fetched": "miss", "hit": "hit", "failed": "miss", "cue": "miss"}
        for kind, row in zip(kinds, rows):
            if row["speech_cache"] != cache[kind]:
                problems.append(f"a {kind} answer was a speech cache {row['speech_cache']}")

        lines = ["| answers | n | min ms | median ms | max ms |", "|---|---|---|---|---|"]
        names = [("failed", "the first two failures: the 5-s limit waited out, then the cue"),
                 ("cue", "service left alone: the cue at once, no request"),
                 ("hit", "speech cache hits meanwhile")]
        medians = {}
        for kind, name in names:
            values = [row["intervals_ms"][INTERVAL] for k, row in zip(kinds, rows) if k == kind]
            if values:
                figures = spread(values)
                medians[kind] = figures["median_ms"]
                lines.append(f"| {name} | {figures['n']} | {figures['min_ms']:.2f} | {figures['median_ms']:.2f} | "
                             f"{figures['max_ms']:.2f} |")
        text = "\n".join(lines)
        print("semantic result → answer posted, speech_down_cue on, the speech service not answering in 5 s\n")
        print(text)
        cue = medians.get("cue")
        if cue is not None:
            print(f"\ncue median {cue:.2f} ms: {'within' if cue <= CUE_GOAL_MS else 'over'} {CUE_GOAL_MS:g} ms")
        else:
            problems.append("no cue answers to measure")
        for problem in problems:
            print("speech_down:", problem, file=sys.stderr)
        if args.markdown:
            args.markdown.write_text(text + "\n", encoding="utf-8")
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
