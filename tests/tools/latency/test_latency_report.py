"""Tests of tools/latency-report against event logs with known times."""

import csv
import io
import json
import pathlib
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
TOOL = HERE.parents[2] / "tools" / "latency-report"
CONVERSATION = HERE / "conversation.log"

WAKE = ["wakeup > led", "led post", "player post", "wakeup total"]
ANSWER = ["speech end > semantics", "semantics > parsing", "parsing", "synthesis",
          "synthesis > player", "player > parsing end", "speech end > player"]


def run_tool(*args, interpreter=()):
    return subprocess.run([*interpreter, str(TOOL), *map(str, args)],
                          capture_output=True, text=True, timeout=60)


def report(log_path):
    result = run_tool(log_path, "--json")
    if result.returncode != 0:
        raise AssertionError(result.stderr)
    return json.loads(result.stdout)


def wake_chain(dialog_id, start):
    return [f"{start}\twakeup\t{dialog_id}\tEnter wakup_cb",
            f"{start + 1}\twakeup\t{dialog_id}\tbefore notify led",
            f"{start + 2}\twakeup\t{dialog_id}\tafer notify led and before notify player",
            f"{start + 3}\twakeup\t{dialog_id}\tafer notify player"]


class ConversationTest(unittest.TestCase):
    """Four dialogs: two answers, a wake-up during an answer's synthesis, and
    a session that timed out after the user had spoken."""

    @classmethod
    def setUpClass(cls):
        cls.data = report(CONVERSATION)

    def test_intervals_of_each_dialog(self):
        expected = {
            "d-101": ("answer", [2, 3, 6, 11], [400, 1, 3, 400, 6, 2, 810]),
            "d-102": ("answer", [1, 2, 4, 7], [600, 2, 8, 600, 5, 1, 1215]),
            # Woken while d-102's answer held the session lock.
            "d-103": ("answer", [517, 2, 3, 522], [500, 3, 1, 300, 6, 1, 810]),
            # Its time-out prompt is not an answer: wake-up intervals only.
            "d-104": ("timed out", [2, 2, 5, 9], []),
        }
        dialogs = {d["id"]: d for d in self.data["dialogs"]}
        self.assertEqual(set(dialogs), set(expected))
        for dialog_id, (outcome, wake_ms, answer_ms) in expected.items():
            with self.subTest(dialog=dialog_id):
                self.assertEqual(dialogs[dialog_id]["outcome"], outcome)
                self.assertEqual(dialogs[dialog_id]["intervals_ms"],
                                 dict(zip(WAKE + ANSWER, wake_ms + answer_ms)))

    def test_median_and_p95_over_all_dialogs(self):
        expected = {
            "wakeup > led": (4, 2, 517),
            "led post": (4, 2, 3),
            "player post": (4, 4.5, 6),
            "wakeup total": (4, 10, 522),
            "speech end > semantics": (3, 500, 600),
            "semantics > parsing": (3, 2, 3),
            "parsing": (3, 3, 8),
            "synthesis": (3, 400, 600),
            "synthesis > player": (3, 6, 6),
            "player > parsing end": (3, 1, 2),
            "speech end > player": (3, 810, 1215),
        }
        self.assertEqual(self.data["summary"],
                         {name: {"n": n, "median_ms": median, "p95_ms": p95}
                          for name, (n, median, p95) in expected.items()})

    def test_unusable_lines_by_reason(self):
        self.assertEqual(self.data["unusable_lines"], {
            "count": 4,
            "by_reason": {
                "no dialog to attribute to": [1],
                "wrong field count": [13],
                "time not a number": [14],
                "unknown type": [15],
            },
        })

    def test_text_report_is_one_table(self):
        result = run_tool(CONVERSATION)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["dialog", "W>L", "LED", "PLY", "WAKE", "E>S", "S>P",
                                            "PARS", "TTS", "T>P", "P>F", "E>P"])
        rows = {line.split()[0]: line.split()[1:] for line in lines[1:8]}
        self.assertEqual(rows["d-101"], ["A", "2", "3", "6", "11", "400", "1", "3", "400", "6",
                                         "2", "810"])
        self.assertEqual(rows["d-104"], ["T", "2", "2", "5", "9"] + ["·"] * 7)
        self.assertEqual(rows["median"], ["2", "2", "4.5", "10", "500", "2", "3", "400", "6",
                                          "1", "810"])
        self.assertEqual(rows["p95"], ["517", "3", "6", "522", "600", "3", "8", "600", "6", "2",
                                       "1215"])
        # Every heading is explained once below the table.
        for heading in ("W>L", "WAKE", "PARS", "P>F", "E>P"):
            self.assertEqual(sum(line.count(f"{heading} ") for line in lines[9:]), 1, heading)

    def test_csv_is_the_same_table(self):
        result = run_tool(CONVERSATION, "--csv")
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = list(csv.reader(io.StringIO(result.stdout)))
        self.assertEqual(rows[0], ["dialog", "outcome"] + WAKE + ANSWER)
        self.assertEqual(rows[1], ["d-101", "answer", "2", "3", "6", "11", "400", "1", "3",
                                   "400", "6", "2", "810"])
        self.assertEqual(rows[4], ["d-104", "timed out", "2", "2", "5", "9"] + [""] * 7)
        self.assertEqual(rows[5], ["median", "", "2", "2", "4.5", "10", "500", "2", "3", "400",
                                   "6", "1", "810"])
        self.assertEqual(rows[6][0], "p95")
        self.assertEqual(len(rows), 7)


class TableWidthTest(unittest.TestCase):
    def test_long_ids_and_long_intervals_fit_80_columns(self):
        lines = [*wake_chain("a-dialog-id-far-too-long-for-its-column", 1000),
                 "1000\tget EVENT_VAD_END\tX\t", "2000\tget MERVANI_SEMANTICS\tX\t",
                 "2001\tbefore parsing\t0\t", "2002\tbefore generate tts audio\t0\t",
                 "125002\tafter generate tts audio\t0\t",
                 "125003\tbefore notify player\t0\tfrom play audio"]
        with tempfile.TemporaryDirectory() as scratch:
            log = pathlib.Path(scratch) / "log_app.txt"
            log.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
            result = run_tool(log)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertLessEqual(max(map(len, result.stdout.splitlines())), 80, result.stdout)
        self.assertIn("a-dialo…", result.stdout)
        # 123,000 ms of synthesis, and 124,003 ms from the end of speech.
        self.assertRegex(result.stdout, r"\nX +A .* 123s +1 +· +124s\n")


class AttributionTest(unittest.TestCase):
    """Interpreter and playback lines are placed by their order, not their id."""

    CASES = [
        ("a wake-up between the semantic result and the interpreter: the "
         "interpreter's lines carry the new dialog's id",
         ["100\tget EVENT_VAD_END\tA\t", "200\tget MERVANI_SEMANTICS\tA\t",
          *wake_chain("B", 210),
          "220\tbefore parsing\tB\t", "230\tbefore generate tts audio\tB\t",
          "530\tafter generate tts audio\tB\t", "540\tbefore notify player\tB\tfrom play audio",
          "541\tfinish parsing\tB\t"],
         {"A": ("answer", {"speech end > semantics": 100, "semantics > parsing": 20,
                           "parsing": 10, "synthesis": 300, "synthesis > player": 10,
                           "player > parsing end": 1, "speech end > player": 440}),
          "B": ("no answer", dict(zip(WAKE, [1, 1, 1, 3])))},
         {}),
        ("an unusable semantic result: a default prompt and no end of parsing",
         ["200\tget MERVANI_SEMANTICS\tA\t", "201\tbefore parsing\t0\t",
          "202\tbefore generate tts audio\t0\t", "202\tafter generate tts audio\t0\t",
          "205\tbefore notify player\t0\tfrom play audio"],
         {"A": ("answer", {"semantics > parsing": 1, "parsing": 1, "synthesis": 0,
                           "synthesis > player": 3})},
         {}),
        ("a time-out after an answered dialog goes to the dialog woken since",
         ["200\tget MERVANI_SEMANTICS\tA\t", "201\tbefore parsing\t0\t",
          "202\tbefore generate tts audio\t0\t", "202\tafter generate tts audio\t0\t",
          "205\tbefore notify player\t0\tfrom play audio", "206\tfinish parsing\t0\t",
          "300\twakeup\tB\tEnter wakup_cb",
          "12300\tbefore generate tts audio\t0\t", "12300\tafter generate tts audio\t0\t",
          "12302\tbefore notify player\t0\tfrom play audio"],
         {"A": ("answer", {"semantics > parsing": 1, "parsing": 1, "synthesis": 0,
                           "synthesis > player": 3, "player > parsing end": 1}),
          "B": ("timed out", {})},
         {}),
        ("an interpretation that played nothing, then a new dialog's time-out",
         ["200\tget MERVANI_SEMANTICS\tA\t", "201\tbefore parsing\t0\t",
          *wake_chain("B", 300),
          "12300\tbefore generate tts audio\t0\t", "12300\tafter generate tts audio\t0\t",
          "12302\tbefore notify player\t0\tfrom play audio"],
         {"A": ("answer", {"semantics > parsing": 1}),
          "B": ("timed out", dict(zip(WAKE, [1, 1, 1, 3])))},
         {}),
        ("interpreter lines before any semantic result, a tab inside a text",
         ["201\tbefore parsing\t0\t", "202\tfinish parsing\t0\t",
          "300\twakeup\tB\tEnter\twakup_cb"],
         {},
         {"no dialog to attribute to": [1, 2], "wrong field count": [3]}),
    ]

    def test_cases(self):
        for title, lines, dialogs, unusable in self.CASES:
            with self.subTest(title), tempfile.TemporaryDirectory() as scratch:
                log = pathlib.Path(scratch) / "log_app.txt"
                log.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
                data = report(log)
                self.assertEqual({d["id"]: (d["outcome"], d["intervals_ms"])
                                  for d in data["dialogs"]}, dialogs)
                self.assertEqual(data["unusable_lines"]["by_reason"], unusable)


class FirstAudioTest(unittest.TestCase):
    """Time to first audio with the speech cache on: a fetched answer, one
    from the cache and one without speech, from the event log alone and from
    a run directory with the stand-ins' journals."""

    LOG = [*wake_chain("A", 900),
           "1000\tget EVENT_VAD_END\tA\t", "1400\tget MERVANI_SEMANTICS\tA\t",
           "1401\tbefore parsing\t0\t", "1402\tbefore generate tts audio\t0\t",
           "1702\tafter generate tts audio\t0\tspeech cache miss",
           "1705\tbefore notify player\t0\tfrom play audio", "1706\tfinish parsing\t0\t",
           *wake_chain("B", 2900),
           "3000\tget EVENT_VAD_END\tB\t", "3500\tget MERVANI_SEMANTICS\tB\t",
           "3501\tbefore parsing\t0\t", "3501\tbefore generate tts audio\t0\t",
           "3502\tafter generate tts audio\t0\tspeech cache hit",
           "3503\tbefore notify player\t0\tfrom play audio", "3504\tfinish parsing\t0\t",
           *wake_chain("C", 4900),
           "5000\tget EVENT_VAD_END\tC\t", "5600\tget MERVANI_SEMANTICS\tC\t",
           "5601\tbefore parsing\t0\t", "5601\tbefore generate tts audio\t0\t",
           "5601\tafter generate tts audio\t0\t",
           "5602\tbefore notify player\t0\tfrom play audio", "5603\tfinish parsing\t0\t"]
    FROM_LOG = {"A": ("miss", [400, 302, 3, 305]), "B": ("hit", [500, 2, 1, 3]),
                "C": (None, [600, 1, 1, 2])}
    NAMES = ["speech end > semantics", "semantics > speech ready", "speech ready > posted",
             "semantics > posted"]

    def write_run(self, run, journals):
        (run / "data").mkdir(parents=True)
        (run / "data" / "log_app.txt").write_text("".join(line + "\n" for line in self.LOG),
                                                  encoding="utf-8")
        if not journals:
            return
        (run / "engine").mkdir()
        (run / "journal").mkdir()
        ms = 1_000_000
        callbacks = [(1000.25, "A", 3, 2), (1400.5, "A", 4, 0), (3000.0, "B", 3, 2),
                     (3500.0, "B", 4, 0), (5000.0, "C", 3, 2), (5600.0, "C", 4, 0)]
        (run / "engine" / "engine.journal").write_text("".join(
            f"{int(at * ms)}\tcallback\tnet_event\tid={dialog}\ttype={kind}\trc={rc}\tmsg=\n"
            for at, dialog, kind, rc in callbacks), encoding="utf-8")
        # A wake-up's acknowledgement between B's result and its answer is
        # not the answer.
        records = [(1705.75, 1), (3500.5, 0), (3501.125, 1), (5601.0, 1)]
        (run / "journal" / "mediaplayer.journal").write_text("".join(
            f"{int(at * ms)}\trecord\top={op}\ttts=/tmp/tts_file.mp3\tcontent=\tvolume=90\tnone\n"
            for at, op in records), encoding="utf-8")

    def test_hits_and_misses_apart_from_the_log_and_from_the_journals(self):
        exact = {"A": (400.25, 305.25), "B": (500.0, 1.125), "C": (600.0, 1.0)}
        for journals in (False, True):
            with self.subTest(journals=journals), tempfile.TemporaryDirectory() as scratch:
                run = pathlib.Path(scratch) / "run"
                self.write_run(run, journals)
                first_audio = report(run)["first_audio"]
                rows = {d["id"]: (d["speech_cache"], d["intervals_ms"]) for d in first_audio["dialogs"]}
                expected = {}
                for dialog, (cache, values) in self.FROM_LOG.items():
                    if journals:
                        values = [exact[dialog][0], values[1], values[2], exact[dialog][1]]
                    expected[dialog] = (cache, dict(zip(self.NAMES, values)))
                self.assertEqual(rows, expected)
                by_cache = first_audio["by_speech_cache"]
                self.assertEqual(set(by_cache), {"hit", "miss"})
                self.assertEqual(by_cache["hit"]["semantics > posted"]["median_ms"],
                                 expected["B"][1]["semantics > posted"])
                self.assertEqual(by_cache["miss"]["semantics > speech ready"]["n"], 1)

    def test_text_shows_the_table_only_with_the_cache(self):
        with tempfile.TemporaryDirectory() as scratch:
            run = pathlib.Path(scratch) / "run"
            self.write_run(run, journals=True)
            result = run_tool(run)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        start = lines.index("Time to first audio, H: speech from the cache, M: fetched")
        self.assertEqual(lines[start + 1].split(), ["dialog", "E>S", "S>R", "R>A", "S>A"])
        rows = {line.split()[0]: line.split()[1:] for line in lines[start + 2:start + 5]}
        self.assertEqual(rows, {"A": ["M", "400.2", "302", "3", "305.2"],
                                "B": ["H", "500", "2", "1", "1.12"],
                                "C": ["-", "600", "1", "1", "1"]})
        summary = [line.split() for line in lines[start + 6:start + 10]]
        self.assertEqual(summary[0], ["hit", "med", "500", "2", "1", "1.12"])
        self.assertEqual([row[:2] for row in summary], [["hit", "med"], ["hit", "p95"],
                                                        ["miss", "med"], ["miss", "p95"]])
        self.assertLessEqual(max(map(len, lines)), 80, result.stdout)
        self.assertNotIn("Time to first audio", run_tool(CONVERSATION).stdout)


class FilesTest(unittest.TestCase):
    def test_chart_is_a_png(self):
        with tempfile.TemporaryDirectory() as scratch:
            chart = pathlib.Path(scratch) / "latency.png"
            result = run_tool(CONVERSATION, "--chart", chart)
            self.assertEqual(result.returncode, 0, result.stderr)
            if "matplotlib is not installed" in result.stderr:
                self.skipTest("no matplotlib for the tool's interpreter")
            self.assertEqual(chart.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")

    def test_chart_is_skipped_without_matplotlib(self):
        with tempfile.TemporaryDirectory() as scratch:
            chart = pathlib.Path(scratch) / "latency.png"
            # Without the site directories matplotlib cannot be imported.
            result = run_tool(CONVERSATION, "--chart", chart, interpreter=(sys.executable, "-S"))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("chart skipped", result.stderr)
            self.assertFalse(chart.exists())

    def test_run_directory_is_read_as_its_event_log(self):
        with tempfile.TemporaryDirectory() as scratch:
            run = pathlib.Path(scratch)
            (run / "data").mkdir()
            (run / "data" / "log_app.txt").write_bytes(CONVERSATION.read_bytes())
            self.assertEqual(report(run), report(CONVERSATION))

    def test_exit_status_and_what_it_says(self):
        with tempfile.TemporaryDirectory() as scratch:
            scratch = pathlib.Path(scratch)
            empty = scratch / "empty.txt"
            empty.touch()
            idle_run = scratch / "idle-run"
            (idle_run / "data").mkdir(parents=True)
            debug_log = scratch / "daemon.log"
            debug_log.write_text("starting\nready\nstopping\n", encoding="utf-8")
            cases = [
                ("empty log", empty, 1, "empty.txt is not an event log: it has no lines"),
                # The daemon writes its event log from the first wake-up on.
                ("run without dialogs", idle_run, 0, "no dialogs to report"),
                ("missing log", scratch / "missing.txt", 1, "missing.txt: No such file"),
                ("directory not of a run", scratch, 1, "data/log_app.txt: No such file"),
                ("not an event log", debug_log, 1, "not an event log: none of its 3 lines"),
            ]
            for title, path, status, said in cases:
                with self.subTest(title):
                    chart = scratch / f"{title}.png"
                    result = run_tool(path, "--chart", chart)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertIn(said, result.stdout if status == 0 else result.stderr)
                    self.assertFalse(chart.exists())


if __name__ == "__main__":
    unittest.main()
