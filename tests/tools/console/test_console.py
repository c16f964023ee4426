"""The console of tools/demo --interactive, typed into for real in tmux.

    test_console.py BUILD_DIR

Each class runs one simulated speaker (built in BUILD_DIR) for its tests;
each test sends its keys with tmux send-keys and polls the pane with
capture-pane until the reaction shows or the deadline passes.
"""

import itertools
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import wave

REPO = pathlib.Path(__file__).resolve().parents[3]
DEMO = REPO / "tools" / "demo"
SAY = REPO / "sim" / "speaker" / "say"
BUILD = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else REPO / "build").resolve()

START_S = 60  # the speaker starts its services and waits out the daemon's start-up
REACTION_S = 30
POLL_S = 0.2


class Pane:
    """One tmux window on a private server, so nothing of the user's is touched."""

    def __init__(self, scratch, command):
        self.socket = str(scratch / "tmux.socket")
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "60",
                  "-s", "console", command)
        self.tmux("set-option", "-t", "console", "remain-on-exit", "on")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-u", "-S", self.socket, *args], check=True,
                              capture_output=True, text=True, timeout=30).stdout

    def type_line(self, text):
        self.tmux("send-keys", "-t", "console", "-l", text)
        self.tmux("send-keys", "-t", "console", "Enter")

    def text(self):
        # The whole history, wrapped lines joined.
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "console")

    def prompt_offset(self):
        """Where the line being typed starts: what comes after it is new."""
        text = self.text().rstrip()
        return text.rfind("\n") + 1

    def wait_for(self, pattern, deadline_s, after=0):
        """The first match of the pattern in the pane's text past offset `after`."""
        deadline = time.monotonic() + deadline_s
        while True:
            text = self.text()
            match = re.compile(pattern, re.MULTILINE).search(text, after)
            if match or time.monotonic() > deadline:
                return match, text
            time.sleep(POLL_S)

    def answer_to(self, line, pattern):
        """Types the line; the first match of the pattern in what follows it."""
        before = self.prompt_offset()
        self.type_line(line)
        return self.wait_for(pattern, REACTION_S, before)

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], check=False,
                       capture_output=True, timeout=30)


class DemoInTmux(unittest.TestCase):
    """Starts tools/demo --interactive with the class's options and waits
    until the speaker is connected."""

    DEMO_OPTIONS = []

    @classmethod
    def setUpClass(cls):
        cls.scratch_dir = tempfile.TemporaryDirectory(prefix="console-")
        scratch = pathlib.Path(cls.scratch_dir.name)
        cls.out = scratch / "out"
        # A home of its own keeps the console's history out of the user's.
        demo = shlex.join(["env", f"HOME={scratch}", "LANG=C.UTF-8", "TERM=xterm", str(DEMO),
                           "--interactive", "--build", str(BUILD), "--out", str(cls.out),
                           *cls.DEMO_OPTIONS])
        command = f"{demo}; echo demo ended $?"
        cls.pane = Pane(scratch, command)
        match, text = cls.pane.wait_for(r"^you> ", START_S)
        if not match:
            cls.tearDownClass()
            raise AssertionError(f"no prompt within {START_S} s:\n{text}")
        # The engine's start-up lines come after the prompt; the tests wait
        # for the speaker to be connected before speaking to it.
        match, text = cls.pane.wait_for(r"cloud +connected", START_S)
        if not match:
            cls.tearDownClass()
            raise AssertionError(f"the speaker did not come up within {START_S} s:\n{text}")

    @classmethod
    def tearDownClass(cls):
        cls.pane.close()
        cls.scratch_dir.cleanup()

    def left_in_out_dir(self, text):
        """The files the demo's list of what it left names."""
        listing = text[text.index(f"Left in {self.out}:"):].splitlines()[1:]
        return [line.split()[0] for line in itertools.takewhile(str.strip, listing)]


class ConsoleTest(DemoInTmux):
    DEMO_OPTIONS = ["--play-to", "wav:session.wav"]

    # The cases share one console and run in the order of their names.
    def test_1_sentence_gets_its_answer_spoken(self):
        match, text = self.pane.answer_to(
            "今天天气怎么样",
            r"user +asks 「今天天气怎么样」 \(weather\)\n.*cloud +answer 「今天北京晴[^\n]*\n"
            r"(.*\n)*.*player +play: speech /tmp/tts_file\.mp3 \([0-9.]+ s")
        self.assertTrue(match, text)

    def test_2_volup_steps_the_volume(self):
        match, text = self.pane.answer_to(
            ":volup",
            r"key +volume-up key pressed\n(.*\n)*.*player +volume up · volume ([0-9]+) → ([0-9]+)")
        self.assertTrue(match, text)
        self.assertGreater(int(match.group(3)), int(match.group(2)))

    def test_3_commands_the_console_answers_itself(self):
        cases = [
            (":help", r":volup(.*\n)*.*:quit +stop the speaker"),
            (":raw", r":raw needs a scenario line after it, e\.g\. :raw 0 wakeup"),
            (":raw 0 status CONNECTED again", r"cloud +connected: again"),
            (":offline", r"cloud +closed: the console took the cloud down"),
            (":online", r"cloud +connected: the console brought the cloud back"),
            (":speechdown", r"the speech service is down"),
            (":speechup", r"the speech service is back"),
            (":louder", r"unknown command ':louder'; :help lists the commands"),
            (":slow soon", r":slow takes a number of milliseconds, e\.g\. :slow 4000"),
            (":slow 1500", r"the speech service answers its next request after 1500 ms"),
        ]
        for line, pattern in cases:
            with self.subTest(line):
                match, text = self.pane.answer_to(line, pattern)
                self.assertTrue(match, text)
        self.assertEqual((self.out / "tts.next-mode").read_text(encoding="utf-8"), "slow=1500\n")

    def test_3_prompt_comes_back_below_output_that_arrives_while_typing(self):
        # Half a line typed, then the speaker reports something of its own
        # (a status line from another terminal): the report prints above the
        # prompt, which comes back with what was typed.
        self.pane.tmux("send-keys", "-t", "console", "-l", "讲个")
        self.assertTrue(self.pane.wait_for(r"^you> 讲个$", REACTION_S, self.pane.prompt_offset())[0])
        subprocess.run([str(SAY), str(self.out), "0 status CONNECTED meanwhile"], check=True, timeout=30)
        match, text = self.pane.wait_for(r"cloud +connected: meanwhile\n(.*\n)*you> 讲个\n*\Z", REACTION_S)
        self.assertTrue(match, text)
        self.pane.tmux("send-keys", "-t", "console", "C-u")

    def test_3_while_offline_a_sentence_gets_no_answer_and_times_out(self):
        # The cloud is gone: what the user says never reaches it, the
        # session's time-out speaks (a default prompt without offline_cue).
        match, text = self.pane.answer_to(":offline", r"cloud +closed: the console took the cloud down")
        self.assertTrue(match, text)
        match, text = self.pane.answer_to(
            "讲个故事",
            r"user +asks 「讲个故事」 \(story\)\n.*cloud +offline: the semantic result never comes "
            r"\(dialog c-[0-9]+\)\n(.*\n)*.*player +play: prompt default_[0-9]\.mp3")
        self.assertTrue(match, text)
        self.assertNotIn("play: speech", match.group(0))
        match, text = self.pane.answer_to(":online", r"cloud +connected: the console brought the cloud back")
        self.assertTrue(match, text)

    def test_4_quit_ends_the_demo_with_its_latency_table(self):
        match, text = self.pane.answer_to(":quit", r"^median .*\n^p95 (.*\n)*demo ended 0$")
        self.assertTrue(match, text)
        self.assertIn("今天天气怎么样", (self.out / "transcript.txt").read_text(encoding="utf-8"))
        self.assertIn("sound: playing on wav " + str(self.out / "session.wav"), text)
        self.assertIn("session.wav", self.left_in_out_dir(text))
        with wave.open(str(self.out / "session.wav")) as sound:
            self.assertGreater(sound.getnframes(), 0)


class IdleConsoleTest(DemoInTmux):
    def test_quit_before_any_dialog_ends_the_demo_normally(self):
        match, text = self.pane.answer_to(":quit", r"^demo ended [0-9]+$")
        self.assertTrue(match, text)
        self.assertRegex(text, r"\nno dialogs to report in .*\ndemo ended 0\n")
        self.assertEqual(self.left_in_out_dir(text),
                         ["transcript.txt", "engine/engine.journal", "journal/led.journal",
                          "journal/mediaplayer.journal", "daemon.log"])


class SoundFileTest(unittest.TestCase):
    def test_a_sound_file_outside_the_run_directory_is_refused(self):
        with tempfile.TemporaryDirectory(prefix="console-") as scratch:
            out = pathlib.Path(scratch) / "out"
            outside = pathlib.Path(scratch) / "session.wav"
            result = subprocess.run([str(DEMO), "--interactive", "--build", str(BUILD),
                                     "--out", str(out), "--play-to", f"wav:{outside}"],
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    timeout=START_S)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn(f"--play-to wav:{outside}: the sound file must be in OUT_DIR",
                          result.stderr)
            self.assertFalse(out.exists())


if __name__ == "__main__":
    if shutil.which("tmux") is None:
        sys.exit("test_console: tmux is not installed (tools/install-deps installs it)")
    unittest.main()
