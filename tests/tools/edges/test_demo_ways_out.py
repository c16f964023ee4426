"""tools/demo off the main road: what it refuses before anything starts,
every way it can be stopped, and two demos at once. Each case checks that
no process of its run is left and that an earlier run is unchanged.

The demo runs from a scratch checkout (its top-level folders are links to
this one's), so that its default run directories land in the scratch
checkout's out/, and on a build tree of stand-in programs
(parlomat_sim.stand_ins): the machinery under test is the demo's, the
speaker's and the transcript's, and it starts in a moment.
"""

import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

REPO = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "python"))
from parlomat_sim.processes import processes_with_environment  # noqa: E402
from parlomat_sim.stand_ins import STOPPABLE_DAEMON, stand_in_tree  # noqa: E402

START_S = 60
STOP_S = 60
POLL_S = 0.05
# Every process of a case's runs inherits this, with the case's scratch
# directory as its value.
MARK = "PARLOMAT_DEMO_TEST_RUN"

SCENARIO_WITHOUT_END = "0 status CONNECTED online\n#key 1000 volup\n"
QUICK_DAEMON = "#!/bin/sh\necho running\nexit 3\n"


NO_END_WARNING = "has no '#end <delay_ms>' line: the conversation never ends by itself"


def lines_until(stream, text):
    """The lines read from STREAM up to the first that holds TEXT, or to
    the stream's end."""
    lines = []
    for line in iter(stream.readline, ""):
        lines.append(line)
        if text in line:
            break
    return "".join(lines)


def eventually(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(POLL_S)
    return True


def snapshot(directory):
    """Every file under DIRECTORY with its bytes and modification time."""
    return {path.relative_to(directory): (path.read_bytes(), path.stat().st_mtime_ns)
            for path in sorted(directory.rglob("*")) if path.is_file()}


class DemoCase(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="demo-ways-out-")
        self.addCleanup(scratch.cleanup)
        self.scratch = pathlib.Path(scratch.name)
        self.checkout = self.scratch / "checkout"
        self.checkout.mkdir()
        for folder in ("tools", "sim", "python"):
            (self.checkout / folder).symlink_to(REPO / folder)
        self.demo = self.checkout / "tools" / "demo"
        self.tree = stand_in_tree(self.scratch / "tree", STOPPABLE_DAEMON)
        self.scenario = self.scratch / "no-end.scn"
        self.scenario.write_text(SCENARIO_WITHOUT_END)
        self.earlier = self.make_earlier_run(self.scratch / "earlier")
        self.earlier_files = snapshot(self.earlier)
        self.addCleanup(self.kill_what_is_left)

    @staticmethod
    def make_earlier_run(run):
        (run / "engine").mkdir(parents=True)
        (run / "transcript.txt").write_text("    0.0 s  engine  started\n")
        (run / "engine" / "engine.journal").write_text("1000000000\tcall\tstart_service\n")
        return run

    def start(self, *args, cwd=None, tree=None):
        environment = dict(os.environ, **{MARK: str(self.scratch)})
        return subprocess.Popen([str(self.demo), "--build", str(tree or self.tree), *map(str, args)],
                                cwd=cwd or self.scratch, env=environment, start_new_session=True,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

    def finish(self, demo, seconds=STOP_S):
        """The demo's exit status, standard output and error."""
        out, err = demo.communicate(timeout=seconds)
        return demo.returncode, out, err

    def left(self):
        return processes_with_environment(f"{MARK}={self.scratch}")

    def assert_nothing_left(self):
        # The demo has ended; the processes of its run end with it.
        self.assertTrue(eventually(lambda: not self.left(), STOP_S), f"left running: {self.left()}")
        self.assertEqual(snapshot(self.earlier), self.earlier_files)

    def kill_what_is_left(self):
        for pid in self.left():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def running_daemon(self, out):
        log = out / "daemon.log"
        return log.exists() and "running" in log.read_text()


class RefusalTest(DemoCase):
    """Refused in one line, before anything is installed, built or started."""

    def test_refusals(self):
        bad_key = self.scratch / "bad-key.scn"
        bad_key.write_text("0 status CONNECTED online\n#kye 2500 volup\n#end 1000\n")
        unknown_key = self.scratch / "unknown-key.scn"
        unknown_key.write_text("0 status CONNECTED online\n#key 2500 volupp\n#end 1000\n")
        not_a_directory = self.scratch / "a-file"
        not_a_directory.write_text("")
        cases = [
            ("a bad #key line", ["--scenario", bad_key], f"{bad_key}:2: unknown script line '#kye'"),
            ("an unknown key", ["--scenario", unknown_key], f"{unknown_key}:2: unknown key 'volupp'"),
            ("no scenario file", ["--scenario", "missing.scn"], f"no scenario file {self.scratch}/missing.scn"),
            ("an earlier run as --out", ["--out", self.earlier], f"{self.earlier} is not empty"),
            ("a file as --out", ["--out", not_a_directory], f"{not_a_directory} is not a directory"),
            ("a sound file outside the run directory", ["--play-to", f"wav:{self.scratch}/session.wav"],
             f"--play-to wav:{self.scratch}/session.wav: the sound file must be in OUT_DIR"),
            ("a sound file outside --out", ["--out", self.scratch / "new", "--play-to", "wav:../session.wav"],
             "--play-to wav:../session.wav: the sound file must be in OUT_DIR"),
        ]
        for title, args, said in cases:
            with self.subTest(title):
                status, out, err = self.finish(self.start(*args))
                self.assertEqual((status, out), (1, ""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(f"demo: {said}", err)
                self.assertFalse((self.checkout / "out").exists())
                self.assert_nothing_left()


class WaysOutTest(DemoCase):
    """A scenario without #end plays until something stops the demo, which
    then stops everything it started, the daemon in order."""

    def test_every_way_out_stops_everything(self):
        # How the signal reaches the demo: Ctrl-C and a terminal's hang-up
        # go to its whole process group, kill and timeout to the demo alone.
        cases = [("Ctrl-C", signal.SIGINT, True, 130), ("SIGTERM", signal.SIGTERM, False, 143),
                 ("hang-up", signal.SIGHUP, True, 129), ("SIGKILL", signal.SIGKILL, False, -signal.SIGKILL)]
        for title, signum, to_group, expected in cases:
            with self.subTest(title):
                # Relative paths are the caller's, and the run directory is
                # printed whole.
                caller = self.scratch / title
                caller.mkdir()
                (caller / "my.scn").write_text(SCENARIO_WITHOUT_END)
                out = caller / "my-run"
                demo = self.start("--scenario", "my.scn", "--out", "my-run", cwd=caller)
                # The demo says what it plays once the speaker has started,
                # and its transcript warns of the missing end as it starts,
                # both maybe after the daemon is already running: a signal
                # before them would leave them unwritten. Each comes, or the
                # end of the output when the demo ends first.
                playing = demo.stdout.readline()
                warned = lines_until(demo.stderr, NO_END_WARNING)
                self.assertTrue(eventually(lambda: self.running_daemon(out) or demo.poll() is not None, START_S))
                self.assertIsNone(demo.poll())
                if to_group:
                    os.killpg(demo.pid, signum)
                else:
                    os.kill(demo.pid, signum)
                status, rest, err_rest = self.finish(demo)
                stdout, err = playing + rest, warned + err_rest
                self.assertEqual(status, expected, err)
                self.assertIn(f"{caller}/my.scn {NO_END_WARNING}", err)
                self.assertIn(f"playing {caller}/my.scn in {out} ", stdout)
                self.assert_nothing_left()
                self.assertTrue(eventually(lambda: "stopped by TERM" in (out / "daemon.log").read_text(), STOP_S))

    def test_a_speaker_that_ends_by_itself_ends_the_demo(self):
        tree = stand_in_tree(self.scratch / "quick-tree", QUICK_DAEMON)
        status, out, err = self.finish(self.start("--scenario", self.scenario, tree=tree))
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r"demo: the simulated speaker ended early \(status 3\)")
        self.assert_nothing_left()


class TwoDemosTest(DemoCase):
    def test_two_demos_at_once_each_have_a_run_directory_of_their_own(self):
        # Earlier runs under the names of the next seconds.
        now = time.time()
        earlier_runs = [self.make_earlier_run(self.checkout / "out" / time.strftime(
            "demo-%Y%m%d-%H%M%S", time.localtime(now + second))) for second in range(10)]
        earlier_files = [snapshot(run) for run in earlier_runs]
        demos = [self.start("--scenario", self.scenario) for _ in range(2)]
        outs = []
        for demo in demos:
            line = demo.stdout.readline()
            match = re.fullmatch(r"playing \S+ in (\S+) \(about a minute and a half\)\n", line)
            self.assertTrue(match, line)
            outs.append(pathlib.Path(match.group(1)))
        self.assertNotEqual(outs[0], outs[1])
        for out in outs:
            self.assertEqual(out.parent, self.checkout / "out")
            self.assertTrue(eventually(lambda: self.running_daemon(out), START_S), out)
        for demo in demos:
            os.killpg(demo.pid, signal.SIGINT)
        for demo in demos:
            status, _, err = self.finish(demo)
            self.assertEqual(status, 130, err)
        self.assert_nothing_left()
        self.assertEqual([snapshot(run) for run in earlier_runs], earlier_files)
        self.assertFalse(set(outs) & set(earlier_runs))


if __name__ == "__main__":
    unittest.main()
