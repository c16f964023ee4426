"""What the benchmarks of bench/ share: the dialogs they play, and the way
they start a simulated speaker and stop it once it has answered."""

import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

SIMSPEAKER = Path(__file__).resolve().parents[2] / "sim" / "speaker" / "simspeaker"

SENTENCES = [
    "你好",
    "今天北京晴，最高气温二十五度。",
    "现在是下午三点二十分。",
    "好的，我给你讲一个关于小兔子的故事。从前有一只小兔子，它住在森林里。",
]
SETTLE_MS = 4500  # the daemon's start-up pause is 4 s
GAP_MS = 600
SPEECH_END_MS = 400
RESULT_MS = 300


def scenario(dialogs):
    lines = []
    for n in range(1, dialogs + 1):
        dialog = f"bench-{n}"
        sentence = SENTENCES[(n - 1) % len(SENTENCES)]
        semantics = '{"serviceType":"chat","answer":{"content":"%s"}}' % sentence
        lines += [
            f"{SETTLE_MS if n == 1 else GAP_MS} wakeup {dialog} 小酷小酷 90",
            f"{SPEECH_END_MS} event {dialog} VAD VAD_END",
            f"{RESULT_MS} event {dialog} SEMANTICS 0 {semantics}",
        ]
    return "\n".join(lines) + "\n"


def stop_when(speaker, done, timeout_s):
    """Waits until done() holds, the speaker ends or the deadline passes, then
    stops the speaker; whether done() held."""
    deadline = time.monotonic() + timeout_s
    finished = False
    while time.monotonic() < deadline and speaker.poll() is None:
        if done():
            finished = True
            break
        time.sleep(0.2)
    if speaker.poll() is None:
        speaker.send_signal(signal.SIGTERM)
    speaker.wait(timeout=30)
    return finished


def start_speaker(build, out, *options):
    """A simulated speaker of the build tree BUILD, its run in OUT, running
    until it is stopped; its own output is dropped."""
    return subprocess.Popen([str(SIMSPEAKER), "--build", str(build), "--out", str(out), "--forever", *options],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class ServiceManager:
    """The receiving end of $NOTIFY_SOCKET: keeps when each ping came."""

    def __init__(self, path):
        self.path = path
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(str(path))
        self.socket.settimeout(0.5)
        self.pings = []
        self.triggered = False
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.receive, daemon=True)
        self.thread.start()

    def receive(self):
        while not self.stopped.is_set():
            try:
                message = self.socket.recv(4096).decode(errors="replace")
            except socket.timeout:
                continue
            if message == "WATCHDOG=1":
                self.pings.append(time.monotonic())
            elif "WATCHDOG=trigger" in message:
                self.triggered = True

    def close(self):
        self.stopped.set()
        self.thread.join()
        self.socket.close()

    def longest_gap_s(self):
        return max((b - a for a, b in zip(self.pings, self.pings[1:])), default=0.0)
