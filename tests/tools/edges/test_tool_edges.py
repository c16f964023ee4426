"""Every command of tools/ at the edges of its arguments: --help prints the
usage in one shape for all and exits 0; an unknown argument is one line and exit status 2; a
missing or unusable file is one line and exit status 1. None of them
installs, builds or starts anything first, and none shows a traceback."""

import fcntl
import pathlib
import re
import subprocess
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[3]
TOOLS = REPO / "tools"
CONVERSATION = REPO / "tests" / "tools" / "latency" / "conversation.log"
TIMEOUT_S = 60


def commands():
    return sorted(path for path in TOOLS.iterdir() if path.is_file() and path.stat().st_mode & 0o111)


def run(command, *args):
    return subprocess.run([str(command), *map(str, args)], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=TIMEOUT_S)


class ToolEdgesTest(unittest.TestCase):
    def assert_one_line_error(self, result, status):
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertNotIn("Traceback", result.stderr)

    def test_help(self):
        for command in commands():
            with self.subTest(command.name):
                result = run(command, "--help")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"tools/{command.name}", result.stdout)
                self.assertEqual(result.stderr, "")
                self.assert_help_shape(command.name, result.stdout)

    def assert_help_shape(self, name, text):
        """One shape for all: the usage first (its lines up to a blank one),
        then a sentence, then each option of the usage with what it does."""
        lines = text.splitlines()
        self.assertRegex(lines[0], rf"^usage: tools/{name}( |$)")
        blank = lines.index("") if "" in lines else len(lines)
        usage = " ".join(lines[:blank])
        prose = next((line for line in lines[blank:] if line.strip()), "")
        self.assertRegex(prose, r"^[A-Z]", "no sentence after the usage")
        for option in sorted(set(re.findall(r"--[a-z][a-z-]*", usage))):
            described = [n for n, line in enumerate(lines[blank:], blank)
                         if re.match(rf"^ +(-\w, )?{option}\b", line)]
            self.assertTrue(described, f"{option} is not listed")
            line = lines[described[0]]
            # Its words after the option and its value, or a line below it,
            # indented deeper.
            rest = re.sub(rf"^ +(-\w, )?{option}( [A-Z_|:a-z0-9]+)?", "", line)
            below = lines[described[0] + 1] if described[0] + 1 < len(lines) else ""
            indent = len(line) - len(line.lstrip())
            self.assertTrue(re.match(r"^  +\S", rest) or len(below) - len(below.lstrip()) > indent + 2,
                            f"{option} has no description: {line!r}")

    def test_an_unknown_argument(self):
        for command in commands():
            with self.subTest(command.name):
                result = run(command, "--bogus")
                self.assert_one_line_error(result, 2)
                self.assertIn("'--bogus'", result.stderr)
                self.assertEqual(result.stdout, "")

    def test_an_option_without_its_value(self):
        for command, option in [("make-debs", "--arch"), ("demo", "--out"), ("demo", "--state"), ("bench", "--build"),
                                ("transcript", "--save")]:
            with self.subTest(command):
                result = run(TOOLS / command, option)
                self.assert_one_line_error(result, 2)
                self.assertIn(option, result.stderr)

    def test_a_missing_or_unusable_file(self):
        with tempfile.TemporaryDirectory() as scratch:
            scratch = pathlib.Path(scratch)
            missing = scratch / "missing"
            a_file = scratch / "a-file"
            a_file.write_text("")
            cases = [
                ("transcript", [missing], f"no run directory {missing}"),
                ("transcript", [a_file], f"{a_file} is a file, not a run directory"),
                ("transcript", [scratch, "--script", missing], f"cannot read {missing}"),
                ("transcript", [scratch, "--save", missing / "t.txt"], f"cannot write {missing / 't.txt'}"),
                ("console", [missing], f"no run directory {missing}"),
                ("latency-report", [missing], f"cannot read {missing}"),
                ("latency-report", [CONVERSATION, "--chart", missing / "x.png"],
                 f"cannot write the chart {missing / 'x.png'}"),
                ("demo", ["--scenario", missing], f"no scenario file {missing}"),
                ("demo", ["--build", missing], f"no speaker built in {missing}"),
                ("demo", ["--state", missing], f"no state directory {missing}"),
                ("board-test", ["--out", missing], f"no {missing / 'rootfs.ext4'}"),
            ]
            for command, args, said in cases:
                with self.subTest(command=command, args=args):
                    result = run(TOOLS / command, *args)
                    self.assert_one_line_error(result, 1)
                    self.assertIn(said, result.stderr)


class TestAllLockTest(unittest.TestCase):
    def test_a_second_run_in_the_same_checkout_is_refused_before_it_starts(self):
        # From a scratch checkout, whose logs are its own: the run already
        # going is this test, holding the lock.
        with tempfile.TemporaryDirectory() as scratch:
            checkout = pathlib.Path(scratch)
            (checkout / "tools").symlink_to(TOOLS)
            with open(checkout / "build-logs.lock", "w") as lock:
                lock.write("12345\n")
                lock.flush()
                fcntl.flock(lock, fcntl.LOCK_EX)
                result = run(checkout / "tools" / "test-all")
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(result.stdout, "")
            self.assertEqual(result.stderr, "tools/test-all: another run is going in this checkout (pid 12345); "
                                            "wait for it to end\n")
            self.assertFalse((checkout / "build-logs").exists())


if __name__ == "__main__":
    unittest.main()
