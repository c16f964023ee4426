"""Tests of the tools that read a simulated speaker's run directory
afterwards, tools/transcript and tools/latency-report, on one made up of
journal lines."""

import os
import pathlib
import subprocess
import tempfile
import unittest

TOOLS = pathlib.Path(__file__).resolve().parents[3] / "tools"


class RunReadersTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.run_dir = pathlib.Path(scratch.name)
        (self.run_dir / "engine").mkdir()
        (self.run_dir / "engine" / "engine.journal").write_text(
            "1000000000\tcall\tstart_service\n"
            "1500000000\tcallback\tnet_status\tcode=2\tmsg=online\n", encoding="utf-8")
        # No event log: the daemon writes it from the first wake-up on.
        (self.run_dir / "data").mkdir()

    def run_tool(self, name, **streams):
        return subprocess.run([str(TOOLS / name), str(self.run_dir)], text=True, timeout=60,
                              **streams)

    def test_transcript_of_the_journals(self):
        result = self.run_tool("transcript", capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), ["    0.0 s  engine  started",
                                                      "    0.5 s  cloud   connected: online"])

    def test_a_reader_that_went_away_ends_each_quietly(self):
        for name in ("transcript", "latency-report"):
            with self.subTest(name):
                reading, writing = os.pipe()
                os.close(reading)
                try:
                    result = self.run_tool(name, stdout=writing, stderr=subprocess.PIPE)
                finally:
                    os.close(writing)
                self.assertEqual((result.returncode, result.stderr), (141, ""))


if __name__ == "__main__":
    unittest.main()
