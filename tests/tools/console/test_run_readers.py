"""Tests of the tools that read a simulated speaker's run directory
afterwards, tools/transcript and tools/latency-report, on one made up of
journal lines."""

import json
import os
import pathlib
import subprocess
import tempfile
import time
import unittest

TOOLS = pathlib.Path(__file__).resolve().parents[3] / "tools"
DEADLINE_S = 30
POLL_S = 0.05


def eventually(condition):
    deadline = time.monotonic() + DEADLINE_S
    while not condition() and time.monotonic() < deadline:
        time.sleep(POLL_S)
    return condition()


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

    def write_run(self, engine, player, led=()):
        for path, lines in (("engine/engine.journal", engine), ("journal/mediaplayer.journal", player),
                            ("journal/led.journal", led)):
            (self.run_dir / path).parent.mkdir(exist_ok=True)
            (self.run_dir / path).write_text("".join(line + "\n" for line in lines), encoding="utf-8")

    def test_transcript_of_the_journals(self):
        result = self.run_tool("transcript", capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), ["    0.0 s  engine  started",
                                                      "    0.5 s  cloud   connected: online"])

    def test_transcript_says_what_the_speaker_did_and_did_not(self):
        # A wake word the muted microphone did not hear, with what the engine
        # still called back for it; the start-up's volume record; a silent
        # dialog, whose end of listening the daemon orders twice (the
        # engine's time-out, then the session's).
        journal = [
            "1000000000\tcall\tstart_service",
            "2000000000\tcall\tset_mute_mode\tmute=1",
            "3000000000\tcallback\twakeup_unheard\tdialog_id=c-1\tkey_word=小酷小酷\tangle=15.0"
            "\treason=microphone muted",
            "4200000000\tcallback\tnet_event\tid=c-1\ttype=3\trc=2\tmsg=",
            "4800000000\tcallback\tnet_event\tid=c-1\ttype=4\trc=0"
            '\tmsg={"serviceType":"smartHome","query":"继续播放","operation":"CONTINUE"}',
            "5000000000\tcall\tset_mute_mode\tmute=0",
            "6000000000\tcallback\twakeup\tdialog_id=d-2\tkey_word=小酷小酷\tangle=5.0",
            "11000000000\tcallback\tnet_event\tid=d-2\ttype=3\trc=3\tmsg=",
            "11000000001\tcall\tset_unwakeup_status",
            "18000000000\tcall\tset_unwakeup_status",
        ]
        self.write_run(journal, ["1500000000\t7   90 \top=7\ttts=\tcontent=\tvolume=90\ttts_none",
                                 "2500000000\t7   109 \top=7\ttts=\tcontent=\tvolume=109\ttts_none"])
        result = self.run_tool("transcript", capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "    0.0 s  engine  started",
            "    0.5 s  player  start-up volume · volume 90",
            "    1.0 s  engine  microphone muted",
            "    1.5 s  player  volume up · volume 90 → 109",
            "",
            "    2.0 s  user    「小酷小酷」 from 15.0°: wake word not heard (microphone muted; dialog c-1)",
            "    3.2 s  user    stops speaking · ignored: dialog c-1 was not heard",
            "    3.8 s  user    asks 「继续播放」 (smartHome) · ignored: dialog c-1 was not heard",
            "    3.8 s  cloud   operation continue · ignored: dialog c-1 was not heard",
            "    4.0 s  engine  microphone on again",
            "",
            "    5.0 s  user    「小酷小酷」 from 5.0° wakes the speaker (dialog d-2)",
            "   10.0 s  user    says nothing (no speech began in time)",
            "   10.0 s  engine  told to stop listening",
            "   17.0 s  engine  told again to stop listening",
        ])

    def test_transcript_says_why_a_dialog_got_a_default_prompt(self):
        wakeup = "5000000000\tcallback\twakeup\tdialog_id=d-1\tkey_word=小酷小酷\tangle=5.0"
        vad_end = "6000000000\tcallback\tnet_event\tid=d-1\ttype=3\trc=2\tmsg="

        def result(text, name="net_event"):
            return f"6600000000\tcallback\t{name}\tid=d-1\ttype=4\trc=0\tmsg={text}"

        cases = [
            ("unknown service", [vad_end, result('{"serviceType":"flight","query":"订机票"}')],
             "a service the speaker does not know (flight)"),
            ("malformed result", [vad_end, result('{"serviceType":"chat","answer":{"cont')],
             "a malformed semantic result"),
            ("failed synthesis", [vad_end, result('{"serviceType":"chat","answer":{"content":"你好"}}')],
             "the speech synthesis failed"),
            ("answer without text", [vad_end, result('{"serviceType":"story","answer":[]}')],
             "the answer has no text to speak"),
            ("silence", ["10000000000\tcallback\tnet_event\tid=d-1\ttype=3\trc=3\tmsg="],
             "the session timed out, nothing was said"),
            ("cloud offline", [vad_end, result('{"serviceType":"chat"}', "net_event_undelivered")
                               + "\treason=cloud connection down"],
             "the session timed out, the cloud being offline"),
            ("no result", [vad_end], "the session timed out before a semantic result came"),
            ("cloud closed, nothing lost", ["5500000000\tcallback\tnet_status\tcode=4\tmsg=gone"],
             "the session timed out, the cloud being offline"),
            ("cloud back", ["5500000000\tcallback\tnet_status\tcode=4\tmsg=gone",
                            "5600000000\tcallback\tnet_status\tcode=7\tmsg=back",
                            "5700000000\tcallback\tnet_status\tcode=6\tmsg=idle"],
             "the session timed out before a semantic result came"),
            ("another dialog's result",
             [vad_end, result('{"serviceType":"flight"}').replace("id=d-1", "id=d-0")],
             "the session timed out before a semantic result came"),
        ]
        prompt = ("17000000000\t1 /res/default_3.mp3  94 \top=1\ttts=/res/default_3.mp3\tcontent=\tvolume=94"
                  "\ttts_mp3_ms=5600")
        for name, events, why in cases:
            with self.subTest(name):
                self.write_run(["1000000000\tcall\tstart_service", wakeup, *events], [prompt])
                result = self.run_tool("transcript", capture_output=True)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.splitlines()[-1],
                                 "   16.0 s  player  play: prompt default_3.mp3 「这个问题我还不会，换个说法试试吧。」"
                                 f" (5.6 s) · volume 94 · why: {why}")

    def test_transcript_shows_the_start_up_ring_and_the_spoken_confirmation(self):
        self.write_run(
            ["1000000000\tcall\tstart_service",
             "5000000000\tcallback\twakeup\tdialog_id=d-1\tkey_word=小酷小酷\tangle=5.0",
             "6600000000\tcallback\tnet_event\tid=d-1\ttype=4\trc=0"
             '\tmsg={"serviceType":"smartHome","query":"暂停","operation":"PAUSE"}'],
            ["6700000000\t5 /tmp/tts_file.mp3  90 \top=5\ttts=/tmp/tts_file.mp3\tcontent=\tvolume=90"
             "\ttts_mp3_ms=1800"],
            ["900000000\t0 9\ttype=0\tvalue=9", "5100000000\t0 9\ttype=0\tvalue=9"])
        result = self.run_tool("transcript", capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "    0.0 s  ring    blue circle (the daemon is starting up)",
            "    0.1 s  engine  started",
            "",
            "    4.1 s  user    「小酷小酷」 from 5.0° wakes the speaker (dialog d-1)",
            "    4.2 s  ring    blue circle",
            "    5.7 s  user    asks 「暂停」 (smartHome)",
            "    5.7 s  cloud   operation pause",
            "    5.8 s  player  pause: speech /tmp/tts_file.mp3 「好的,暂停」 (1.8 s) · volume 90",
        ])

    def test_following_a_run_stops_at_its_end(self):
        # The speaker's sandbox stands in as a process of this test's own:
        # its pid and pid namespace as bwrap writes them.
        speaker = subprocess.Popen(["sleep", "600"])
        self.addCleanup(speaker.kill)
        namespace = os.readlink(f"/proc/{speaker.pid}/ns/pid")[len("pid:["):-1]
        info = self.run_dir / "sandbox.json"
        info.write_text(json.dumps({"child-pid": speaker.pid, "pid-namespace": int(namespace)}), encoding="utf-8")
        followed = self.run_dir / "followed.txt"
        with open(followed, "w", encoding="utf-8") as output:
            follower = subprocess.Popen([str(TOOLS / "transcript"), str(self.run_dir), "--follow"],
                                        stdout=output, text=True)
        self.addCleanup(follower.kill)
        self.assertTrue(eventually(lambda: "connected: online" in followed.read_text(encoding="utf-8")))
        self.assertIsNone(follower.poll(), "it stopped while the speaker runs")
        speaker.kill()
        speaker.wait()
        self.assertEqual(follower.wait(timeout=DEADLINE_S), 0)

        # A run that has ended: the whole transcript, then the end. A pid of
        # another namespace is not the sandbox's, whatever runs under it.
        info.write_text(json.dumps({"child-pid": os.getpid(), "pid-namespace": 1}), encoding="utf-8")
        result = subprocess.run([str(TOOLS / "transcript"), str(self.run_dir), "--follow"], capture_output=True,
                                text=True, timeout=DEADLINE_S)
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
