#!/usr/bin/python3
"""The idle speaker: the daemon's wake-ups, CPU and memory beside its floor.

    idle.py --build BUILD_DIR --floor FLOOR_BINARY [--seconds S]
            [--watchdog-usec USEC] [--daemon PATH] [--keep DIR]

The daemon and the floor (idle_floor.cpp beside this script: the watchdog's
pings and nothing else) run side by side, each as the daemon of a simulated
speaker of its own, each under a service manager played here that asks for
pings (WATCHDOG_USEC, 10 s as the unit ships). Once the daemon's start-up is
over (its ring dimmed) and both have pinged, both are measured over the same
S seconds (default 120), from /proc, which reads them without waking them:

  wake-ups     the context switches of all their threads, per second: each
               time a thread sleeps it was woken before, and a thread made
               to wait for the CPU counts as well;
  CPU          the time their threads ran (schedstat), per hour;
  anonymous    RssAnon at the end: the memory the program itself owns.

The table gives both programs and their ratio, the daemon's wake-ups by
thread, the pings the manager received, and the goals of an idle speaker:
at most 0.3 wake-ups a second and at most 1.5 times the floor's CPU.

Exit status 1 when a speaker ends early, a program never pings or reports
a stall (WATCHDOG=trigger).
"""

import argparse
import pathlib
import signal
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from parlomat_sim.bench import ServiceManager, start_speaker  # noqa: E402
from parlomat_sim.journals import LED_JOURNAL, JournalTail, await_startup_end  # noqa: E402
from parlomat_sim.processes import PROC, find_descendant, thread_readings  # noqa: E402

START_WAIT_S = 60
# After the start-up: the start-up volume, the dimmed ring and the first
# ping have been posted.
SETTLE_S = 2
GOAL_WAKEUPS_PER_S = 0.3
GOAL_CPU_RATIO = 1.5


class Run:
    """One program as the daemon of a simulated speaker, under a manager."""

    def __init__(self, name, program, base, args):
        self.name = name
        self.program = program
        self.out = base / name
        self.manager = ServiceManager(base / f"{name}.notify")
        self.speaker = start_speaker(args.build, self.out, "--daemon", str(program),
                                     "--notify-socket", str(self.manager.path),
                                     "--daemon-env", f"WATCHDOG_USEC={args.watchdog_usec}")
        self.pid = None

    def find_pid(self, deadline):
        while self.pid is None and time.monotonic() < deadline and self.speaker.poll() is None:
            self.pid = find_descendant(self.program.name[:15], self.speaker.pid)
            time.sleep(0.05)
        return self.pid

    def stop(self):
        if self.speaker.poll() is None:
            self.speaker.send_signal(signal.SIGTERM)
        self.speaker.wait(timeout=60)
        self.manager.close()


def reading(pid):
    """Per thread name: context switches and CPU nanoseconds; and RssAnon
    in KiB."""
    status = (PROC / str(pid) / "status").read_text().splitlines()
    anon_kib = int(next(line.split()[1] for line in status if line.startswith("RssAnon:")))
    return thread_readings(pid), anon_kib


def figures(before, after, seconds):
    threads_before, _ = before
    threads_after, anon_kib = after
    wakeups = {name: (switches - threads_before.get(name, (0, 0))[0]) / seconds
               for name, (switches, _) in threads_after.items()}
    cpu_ns = sum(cpu for _, cpu in threads_after.values()) - sum(cpu for _, cpu in threads_before.values())
    return {"wakeups": sum(wakeups.values()), "by_thread": wakeups,
            "cpu_ms_per_hour": cpu_ns / 1e6 * 3600 / seconds, "anon_mb": anon_kib / 1024}


def print_table(results, seconds, watchdog_usec):
    daemon, floor = results["parlomat"], results["floor"]
    print(f"idle, WATCHDOG_USEC={watchdog_usec} (pings every {watchdog_usec / 2e6:g} s), over {seconds:.0f} s:")
    print(f"{'':10} {'wake-ups/s':>11} {'CPU ms/hour':>12} {'anonymous MB':>13} {'pings':>6}")
    for name, result in results.items():
        print(f"{name:10} {result['wakeups']:11.2f} {result['cpu_ms_per_hour']:12.1f} {result['anon_mb']:13.2f} "
              f"{result['pings']:6d}")

    def ratio(key):
        return daemon[key] / floor[key] if floor[key] else float("inf")
    print(f"{'ratio':10} {ratio('wakeups'):10.1f}x {ratio('cpu_ms_per_hour'):11.1f}x {ratio('anon_mb'):12.1f}x")
    print("parlomat's wake-ups by thread: " + ", ".join(
        f"{name} {rate:.2f}/s" for name, rate in sorted(daemon["by_thread"].items())))
    met = {True: "met", False: "missed"}
    print(f"goals: at most {GOAL_WAKEUPS_PER_S} wake-ups/s: {met[daemon['wakeups'] <= GOAL_WAKEUPS_PER_S]}; "
          f"at most {GOAL_CPU_RATIO}x the floor's CPU: {met[ratio('cpu_ms_per_hour') <= GOAL_CPU_RATIO]}")


def measure(runs, seconds):
    """Both runs' figures over the same window; None and the problem when a
    run fails."""
    deadline = time.monotonic() + START_WAIT_S
    daemon = runs["parlomat"]
    if not await_startup_end(JournalTail(daemon.out / LED_JOURNAL, "led"), deadline,
                             lambda: daemon.speaker.poll() is None):
        return None, "the daemon's start-up did not end"
    for run in runs.values():
        if not run.find_pid(deadline):
            return None, f"no {run.name} process"
        while not run.manager.pings and time.monotonic() < deadline:
            time.sleep(0.05)
        if not run.manager.pings:
            return None, f"{run.name} never pinged"
    time.sleep(SETTLE_S)
    before = {name: reading(run.pid) for name, run in runs.items()}
    pings_before = {name: len(run.manager.pings) for name, run in runs.items()}
    started = time.monotonic()
    time.sleep(seconds)
    after = {name: reading(run.pid) for name, run in runs.items()}
    elapsed = time.monotonic() - started
    for run in runs.values():
        if run.speaker.poll() is not None:
            return None, f"{run.name}'s speaker ended during the measurement"
        if run.manager.triggered:
            return None, f"{run.name} reported a stall"
    results = {}
    for name, run in runs.items():
        results[name] = figures(before[name], after[name], elapsed)
        results[name]["pings"] = len(run.manager.pings) - pings_before[name]
    return (results, elapsed), None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--floor", required=True, type=pathlib.Path)
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--watchdog-usec", type=int, default=10_000_000, metavar="USEC")
    parser.add_argument("--daemon", type=pathlib.Path, help="the daemon program (default: BUILD_DIR's)")
    parser.add_argument("--keep", type=pathlib.Path, help="directory to keep the runs in (new or empty)")
    args = parser.parse_args()
    if args.seconds <= 0 or args.watchdog_usec <= 0:
        parser.error("--seconds and --watchdog-usec must be positive")
    args.build = args.build.resolve()
    daemon = (args.daemon or args.build / "src" / "parlomat" / "parlomat").resolve()

    with tempfile.TemporaryDirectory(prefix="idle-") as scratch:
        base = args.keep.resolve() if args.keep else pathlib.Path(scratch)
        base.mkdir(parents=True, exist_ok=True)
        runs = {}
        try:
            runs["parlomat"] = Run("parlomat", daemon, base, args)
            runs["floor"] = Run("floor", args.floor.resolve(), base, args)
            measured, problem = measure(runs, args.seconds)
        finally:
            for run in runs.values():
                run.stop()
        if problem:
            print("idle:", problem, file=sys.stderr)
            return 1
        results, elapsed = measured
        print_table(results, elapsed, args.watchdog_usec)
        return 0


if __name__ == "__main__":
    sys.exit(main())
