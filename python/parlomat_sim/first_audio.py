"""Time to first audio of each answered dialog: end of speech → semantic
result → speech ready → answer posted, with the speech cache's hits and
misses apart.

The event log gives every milestone in whole milliseconds, and says whether
the speech came from the cache: while the cache is on, "after generate tts
audio" notes "speech cache hit" or "speech cache miss". A simulated
speaker's run directory also holds the stand-ins' journals, where the end of
speech and the semantic result are the engine's callbacks and the answer is
the player's record, on CLOCK_MONOTONIC in nanoseconds: with them, end of
speech → semantic result and semantic result → answer posted are exact to
the microsecond. Speech ready exists only in the event log."""

import math
import statistics

from .event_log import PLAYER, SEMANTICS, SPEECH_END, TTS_END
from .journals import ENGINE_JOURNAL, PLAYER_JOURNAL, key_value_fields, read_journal

# Name, the event log's milestones, the journals' stamps where they have both.
INTERVALS = [
    ("speech end > semantics", SPEECH_END, SEMANTICS, ("speech end", "semantics")),
    ("semantics > speech ready", SEMANTICS, TTS_END, None),
    ("speech ready > posted", TTS_END, PLAYER, None),
    ("semantics > posted", SEMANTICS, PLAYER, ("semantics", "posted")),
]
CACHE_OUTCOMES = ("hit", "miss")
WAKE_UP_OP = "0"


def journal_stamps(run_dir):
    """Per dialog id, the nanosecond stamps of its end of speech, its
    semantic result and the first player record after that which is not a
    wake-up's acknowledgement."""
    stamps = {}
    for record in read_journal(run_dir / ENGINE_JOURNAL):
        if record.fields[:2] != ["callback", "net_event"]:
            continue
        values = key_value_fields(record.fields[2:])
        dialog = stamps.setdefault(values.get("id"), {})
        if values.get("type") == "3" and values.get("rc") == "2":
            dialog.setdefault("speech end", record.stamp_ns)
        elif values.get("type") == "4":
            dialog.setdefault("semantics", record.stamp_ns)
    answers = [record.stamp_ns for record in read_journal(run_dir / PLAYER_JOURNAL)
               if key_value_fields(record.fields[1:]).get("op") not in (None, WAKE_UP_OP)]
    for dialog in stamps.values():
        if "semantics" in dialog:
            posted = [stamp for stamp in answers if stamp > dialog["semantics"]]
            if posted:
                dialog["posted"] = posted[0]
    return stamps


def first_audio(log, run_dir=None):
    """The answered dialogs of an EventLog, each as {"id", "speech_cache",
    "intervals_ms"}; with RUN_DIR, the journals' intervals where they have
    them."""
    stamps = journal_stamps(run_dir) if run_dir else {}
    rows = []
    for dialog in log.dialogs.values():
        if dialog.outcome() != "answer":
            continue
        exact = stamps.get(dialog.id, {})
        values = {}
        for name, start, end, journal in INTERVALS:
            if journal and all(stamp in exact for stamp in journal):
                values[name] = (exact[journal[1]] - exact[journal[0]]) / 1e6
            elif start in dialog.times and end in dialog.times:
                values[name] = dialog.times[end] - dialog.times[start]
        rows.append({"id": dialog.id, "speech_cache": dialog.speech_cache, "intervals_ms": values})
    return rows


def spread(values):
    """n, minimum, median, p95 (nearest rank) and maximum of VALUES."""
    ordered = sorted(values)
    return {"n": len(ordered), "min_ms": ordered[0], "median_ms": statistics.median(ordered),
            "p95_ms": ordered[math.ceil(0.95 * len(ordered)) - 1], "max_ms": ordered[-1]}


def by_cache_outcome(rows):
    """Per cache outcome that occurs, the spread of each interval."""
    summary = {}
    for outcome in CACHE_OUTCOMES:
        chosen = [row["intervals_ms"] for row in rows if row["speech_cache"] == outcome]
        intervals = {}
        for name, *_ in INTERVALS:
            values = [row[name] for row in chosen if name in row]
            if values:
                intervals[name] = spread(values)
        if intervals:
            summary[outcome] = intervals
    return summary
