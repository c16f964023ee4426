"""Tests of the simulated speaker's first process (sim/speaker/speaker-init)
as pid 1 of its sandbox, with stand-in programs of a few lines in place of
the daemon and the services, so that each case sets up what it asks about."""

import pathlib
import signal
import subprocess
import sys
import tempfile
import time
import unittest

REPO = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "python"))
from parlomat_sim.stand_ins import READY_SERVICE, STOPPABLE_DAEMON, stand_in_tree  # noqa: E402

SIMSPEAKER = REPO / "sim" / "speaker" / "simspeaker"
START_S = 30
POLL_S = 0.05

# A service that takes its time.
SLOW_SERVICE = "#!/bin/sh\necho starting\nsleep 1000\necho ready\n"
# A daemon that leaves an orphan behind, which then ends, and lists the
# processes of the sandbox that ended and were never collected.
ORPHANING_DAEMON = """#!/bin/sh
sh -c 'sleep 0.2 &'
sleep 2
echo "uncollected:$(grep -l '^State:.*zombie' /proc/[0-9]*/status 2>/dev/null | tr '\\n' ' ')"
"""


class SpeakerInitTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = pathlib.Path(scratch.name)

    def start(self, case, daemon, service):
        """simspeaker on a tree of stand-in programs; its output directory."""
        tree = stand_in_tree(self.scratch / case / "tree", daemon, service)
        out = self.scratch / case / "out"
        speaker = subprocess.Popen([str(SIMSPEAKER), "--build", str(tree), "--out", str(out)],
                                   stdout=subprocess.DEVNULL)
        self.addCleanup(speaker.kill)
        return speaker, out

    def wait_for(self, path, text):
        deadline = time.monotonic() + START_S
        while time.monotonic() < deadline:
            if path.exists() and text in path.read_text():
                return
            time.sleep(POLL_S)
        self.fail(f"no {text!r} in {path}")

    def test_orphans_of_the_daemon_are_collected(self):
        speaker, out = self.start("orphans", ORPHANING_DAEMON, READY_SERVICE)
        self.assertEqual(speaker.wait(START_S), 0)
        self.assertIn("uncollected:\n", (out / "daemon.log").read_text())

    def test_a_service_that_names_itself_is_named_once_in_the_services_log(self):
        # The speech service starts its lines with its own name.
        service = "#!/bin/sh\necho 'parlomat_tts_service: listening'\necho ready\nexec sleep 1000\n"
        speaker, out = self.start("named", STOPPABLE_DAEMON, service)
        self.wait_for(out / "daemon.log", "running")
        speaker.send_signal(signal.SIGTERM)
        self.assertEqual(speaker.wait(START_S), 7)
        lines = (out / "services.log").read_text().splitlines()
        self.assertIn("parlomat_tts_service: listening", lines)
        self.assertIn("kuv_ledservice: parlomat_tts_service: listening", lines)
        self.assertNotIn("parlomat_tts_service: parlomat_tts_service: listening", lines)

    def test_stop_signals(self):
        # Before the daemon runs, a stop signal stops the services and ends
        # the speaker as the signal would; once it runs, the daemon gets it.
        for signum, service, seen_in, text, status in [
                (signal.SIGTERM, SLOW_SERVICE, "services.log", "kuv_ledservice: starting", 128 + signal.SIGTERM),
                (signal.SIGINT, SLOW_SERVICE, "services.log", "kuv_ledservice: starting", 128 + signal.SIGINT),
                (signal.SIGTERM, READY_SERVICE, "daemon.log", "running", 7),
                (signal.SIGINT, READY_SERVICE, "daemon.log", "running", 7),
        ]:
            with self.subTest(signal=signum.name, after=text):
                speaker, out = self.start(f"{signum.name}-{seen_in}", STOPPABLE_DAEMON, service)
                self.wait_for(out / seen_in, text)
                speaker.send_signal(signum)
                self.assertEqual(speaker.wait(START_S), status)
                if status == 7:
                    self.assertIn(f"stopped by {signum.name[3:]}", (out / "daemon.log").read_text())


if __name__ == "__main__":
    unittest.main()
