#!/usr/bin/python3
"""Wake-up latency and system calls of the daemon beside its floor.

    wakeup_latency.py --build BUILD_DIR --floor FLOOR_BINARY [--runs N]
                      [--wakeups N] [--dialogs N] [--keep DIR]
                      [--daemon PATH] [--passes latency,budget,syscalls]
                      [--offline-cue]

The floor (wakeup_floor.cpp beside this script) answers a wake-up with only
the calls a wake-up must make. Both run in turn in the simulated speaker, on
the same scenario; measured on one clock (CLOCK_MONOTONIC):

  wake-up     the engine's wake-up callback to the media player stand-in
              holding the acknowledgement record (operation 0), N wake-ups
              300 ms apart, so that each cancels the session before it;
  exec → LED  the exec of the daemon (or the floor) to the LED stand-in
              holding the first LED record, the blue circle of start-up.

Each run gives a median wake-up and one exec → LED figure per program; the
table shows the minimum, median and maximum of those over the runs.

A dialog pass gives the daemon's part of a dialog for the latency budget:
the intervals of journals.dialog_figures, with the speech service answering
a fixed body at once, so that the answer's figure is the daemon's own part
and one HTTP round trip on loopback, without synthesis.

A last pass runs each program once under strace -f on the wake-ups and the
daemon once more on dialogs, and counts the system calls of every wake-up
(the wake-up callback to the next callback) and of every dialog (wake-up,
end of speech, answer), leaving out the engine stand-in's own journal writes,
its scenario wait and the run loop's sleeps; the calls that the daemon makes
beside the floor's are listed by name.

--daemon measures another daemon program than BUILD_DIR's, such as a
script that runs a cross-built daemon under qemu-user; --passes runs only
the passes named.

--offline-cue adds to each run of the latency pass a third program: the
daemon with the setting offline_cue on and the engine's cloud reported
closed before the first wake-up, so that each wake-up plays offline.mp3;
the table gives its median beside the acknowledgement's. Its offline.mp3 is
a copy of the acknowledgement wakeup_1_enne.mp3: the media player stand-in
decodes the whole file before it journals the record, and the real cue, ten
times as long, would time the stand-in rather than the daemon.

Exit status 1 when a run fails or a wake-up goes unanswered.
"""

import argparse
import collections
import pathlib
import re
import shutil
import statistics
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from parlomat_sim.bench import SETTLE_MS, scenario as dialog_scenario, start_speaker, stop_when  # noqa: E402
from parlomat_sim.journals import (ENGINE_JOURNAL, LED_JOURNAL, PLAYER_JOURNAL, dialog_figures,  # noqa: E402
                                   key_value_fields, read_journal)

GAP_MS = 300
OFFLINE_CUE = "offline cue"
OFFLINE_SETTINGS = "[Speaker]\noffline_cue=yes\n"
EXEC_STAMP = "exec.stamp"
STRACE_FILE = "strace.txt"
# Stamps the exec in the output directory, then becomes the program.
WRAPPER = """#!/usr/bin/python3
import os, signal, subprocess, sys, time
trace = {trace!r}
with open({stamp!r}, "w") as stamp:
    stamp.write(str(time.monotonic_ns()))
if not trace:
    os.execv({program!r}, [{program!r}] + sys.argv[1:])
# strace leaves its tracee running when a signal ends it: the speaker's stop
# signals go to the traced program.
tracer = subprocess.Popen(["strace", "-f", "-qq", "-s", "64", "-o", trace, {program!r}] + sys.argv[1:])
def forward(number, frame):
    with open(f"/proc/{{tracer.pid}}/task/{{tracer.pid}}/children") as children:
        for child in children.read().split():
            os.kill(int(child), number)
signal.signal(signal.SIGTERM, forward)
signal.signal(signal.SIGINT, forward)
sys.exit(tracer.wait())
"""


def wakeup_scenario(wakeups):
    return "".join(f"{SETTLE_MS if n == 1 else GAP_MS} wakeup wake-{n} 小酷小酷 90\n" for n in range(1, wakeups + 1))


def wakeup_callbacks(out):
    return [(record.stamp_ns, key_value_fields(record.fields[2:]).get("dialog_id"))
            for record in read_journal(out / ENGINE_JOURNAL)
            if len(record.fields) >= 2 and record.fields[:2] == ["callback", "wakeup"]]


def player_records(out):
    return [(record.stamp_ns, key_value_fields(record.fields[1:]).get("op"))
            for record in read_journal(out / PLAYER_JOURNAL)]


def wakeup_ms(out):
    """Milliseconds from each wake-up callback to its acknowledgement."""
    records = player_records(out)
    values = []
    for stamp, _ in wakeup_callbacks(out):
        ack = next((record for record in records if record[0] > stamp and record[1] == "0"), None)
        if ack is not None:
            values.append((ack[0] - stamp) / 1e6)
    return values


def exec_to_led_ms(out):
    stamp = out / EXEC_STAMP
    leds = read_journal(out / LED_JOURNAL)
    if not stamp.exists() or not leds:
        return None
    return (leds[0].stamp_ns - int(stamp.read_text())) / 1e6


def run_speaker(args, program, out, scenario, done, trace=False, options=()):
    """Runs the speaker with `program` as its daemon until done(out) or the
    deadline; whether it got there."""
    out.mkdir(parents=True)
    wrapper = out.parent / f"{out.name}.daemon"
    wrapper.write_text(WRAPPER.format(stamp=str(out / EXEC_STAMP), program=str(program),
                                      trace=str(out / STRACE_FILE) if trace else ""), encoding="utf-8")
    wrapper.chmod(0o755)
    scenario_path = out.parent / f"{out.name}.scenario"
    scenario_path.write_text(scenario, encoding="utf-8")
    speaker = start_speaker(args.build, out, "--scenario", str(scenario_path), "--daemon", str(wrapper), *options)
    return stop_when(speaker, lambda: done(out), 60 + scenario.count("\n") * 10)


def all_acknowledged(wakeups):
    return lambda out: len(wakeup_ms(out)) >= wakeups


# One line of strace -f: the thread, then the call, its start or its rest.
TRACE_LINE = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>|(\w+)\((.*))")


def traced_calls(path):
    """(thread, call name, arguments and result) in the order of starting,
    without the engine stand-in's journal writes."""
    calls = []
    journal_fds = {}
    for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
        match = TRACE_LINE.match(line)
        if not match or match.group(2):
            continue
        tid, name, rest = match.group(1), match.group(3), match.group(4)
        if name == "openat" and "engine.journal" in rest:
            result = re.search(r"= (\d+)$", rest)
            if result:
                journal_fds[tid] = result.group(1)
            calls.append((tid, "journal", rest))
            continue
        fd = re.match(r"(\d+),", rest)
        if name in ("write", "close") and fd and journal_fds.get(tid) == fd.group(1):
            if name == "close":
                del journal_fds[tid]
            calls.append((tid, "journal", rest))
            continue
        calls.append((tid, name, rest))
    return calls


def windows(calls):
    """The calls after each engine callback up to the next one, as
    (callback kind, Counter of call names). The callback thread's last call in
    a window, its wait for the next scenario line, is left out, and so are the
    run loop's sleeps."""
    result = []
    current = None
    for tid, name, rest in calls:
        if name == "journal":
            if "\\tcallback\\t" in rest:
                if current:
                    result.append(current)
                kind = rest.split("\\tcallback\\t", 1)[1].split("\\t", 1)[0]
                current = (kind, tid, [])
            continue
        if current and name not in ("clock_nanosleep", "nanosleep", "pause"):
            current[2].append((tid, name))
    if current:
        result.append(current)
    counted = []
    for kind, callback_tid, window in result:
        last = max((n for n, (tid, _) in enumerate(window) if tid == callback_tid), default=None)
        if last is not None and window[last][1] in ("poll", "ppoll", "epoll_wait"):
            del window[last]
        counted.append((kind, collections.Counter(name for _, name in window)))
    return counted


def per_wakeup(counted):
    """Mean count by call name over the wake-up windows but the first and the
    last (which meet start-up and shut-down), and the number of windows."""
    wakeups = [counter for kind, counter in counted if kind == "wakeup"][1:-1]
    total = collections.Counter()
    for counter in wakeups:
        total.update(counter)
    return {name: count / len(wakeups) for name, count in total.items()}, len(wakeups)


def per_dialog(counted):
    dialogs = []
    for kind, counter in counted:
        if kind == "wakeup":
            dialogs.append(collections.Counter())
        if dialogs:
            dialogs[-1].update(counter)
    dialogs = dialogs[1:-1]  # the first meets start-up, the last shut-down
    total = collections.Counter()
    for counter in dialogs:
        total.update(counter)
    return {name: count / len(dialogs) for name, count in total.items()} if dialogs else {}


def spread(values):
    return f"{min(values):.3f} / {statistics.median(values):.3f} / {max(values):.3f}"


def programs(args):
    return {"parlomat": args.daemon or args.build / "src" / "parlomat" / "parlomat", "floor": args.floor}


def latency_variants(args):
    """Name, program, scenario and simspeaker options of each program the
    latency pass runs."""
    scenario = wakeup_scenario(args.wakeups)
    variants = [(name, program, scenario, ()) for name, program in programs(args).items()]
    if args.offline_cue:
        settings = args.scratch / "offline-cue.conf"
        settings.write_text(OFFLINE_SETTINGS, encoding="utf-8")
        resources = args.scratch / "offline-cue-prompts"
        shutil.copytree(args.build / "sim" / "res", resources, dirs_exist_ok=True)
        shutil.copyfile(resources / "wakeup_1_enne.mp3", resources / "offline.mp3")
        variants.append((OFFLINE_CUE, programs(args)["parlomat"], "0 status CLOSED bench\n" + scenario,
                         ("--settings", str(settings), "--resources", str(resources))))
    return variants


def latency_runs(args, problems):
    medians = {"parlomat": [], "floor": [], OFFLINE_CUE: []}
    exec_ms = {"parlomat": [], "floor": [], OFFLINE_CUE: []}
    for run in range(1, args.runs + 1):
        for name, program, scenario, options in latency_variants(args):
            out = args.scratch / f"{name.replace(' ', '-')}-{run}"
            if not run_speaker(args, program, out, scenario, all_acknowledged(args.wakeups), options=options):
                problems.append(f"run {run} of {name}: not every wake-up was acknowledged")
            values = wakeup_ms(out)
            if values:
                medians[name].append(statistics.median(values))
                print(f"run {run} {name}: wake-up median {statistics.median(values) * 1000:.0f} µs "
                      f"over {len(values)}", file=sys.stderr)
            led = exec_to_led_ms(out)
            if led is not None:
                exec_ms[name].append(led)
    return medians, exec_ms


def traced_run(args, name, program, scenario, done, problems):
    out = args.scratch / f"{name}-strace"
    if not run_speaker(args, program, out, scenario, done, trace=True):
        problems.append(f"the traced run {name} did not finish")
    trace = out / STRACE_FILE
    return windows(traced_calls(trace)) if trace.exists() else []


def syscall_pass(args, problems):
    """Counted windows of the wake-ups of both programs, each wake-up ending
    a session still armed, and of the daemon's dialogs."""
    wakeups = min(args.wakeups, 20)
    scenario = wakeup_scenario(wakeups)
    counts = {name: traced_run(args, name, program, scenario, all_acknowledged(wakeups), problems)
              for name, program in programs(args).items()}

    def answered(out):
        return sum(op == "1" for _, op in player_records(out)) >= args.dialogs

    counts["dialogs"] = traced_run(args, "parlomat-dialogs", programs(args)["parlomat"],
                                   dialog_scenario(args.dialogs), answered, problems)
    return counts


def budget_pass(args, problems):
    out = args.scratch / "budget"
    program = programs(args)["parlomat"]

    def answered(out):
        return sum(op == "1" for _, op in player_records(out)) >= args.dialogs

    if not run_speaker(args, program, out, dialog_scenario(args.dialogs), answered,
                       options=("--tts-mode", "fixed-body=4096")):
        problems.append("the dialog pass did not finish")
    return dialog_figures(read_journal(out / ENGINE_JOURNAL), read_journal(out / LED_JOURNAL),
                          read_journal(out / PLAYER_JOURNAL))


def print_budget(figures):
    if not figures:
        return
    print()
    print("| parlomat, speech service answering at once | dialogs | min ms | median ms | max ms |")
    print("|---|---|---|---|---|")
    for name, values in figures.items():
        if values:
            print(f"| {name} | {len(values)} | {min(values):.2f} | {statistics.median(values):.2f} "
                  f"| {max(values):.2f} |")


def print_tables(medians, exec_ms, counts, runs):
    if medians:
        print(f"| interval ({runs} runs) | parlomat min / median / max | floor min / median / max "
              "| ratio of medians |")
        print("|---|---|---|---|")
    if medians.get("parlomat") and medians.get("floor"):
        us = {name: [value * 1000 for value in values] for name, values in medians.items()}
        ratio = statistics.median(us["parlomat"]) / statistics.median(us["floor"])
        print(f"| wake-up callback → player record, µs (median of each run) | {spread(us['parlomat'])} "
              f"| {spread(us['floor'])} | {ratio:.2f} |")
    if medians.get(OFFLINE_CUE) and medians.get("parlomat"):
        us = {name: [value * 1000 for value in medians[name]] for name in ("parlomat", OFFLINE_CUE)}
        ratio = statistics.median(us[OFFLINE_CUE]) / statistics.median(us["parlomat"])
        print(f"| wake-up → player record with the offline cue, cloud down, µs | {spread(us[OFFLINE_CUE])} "
              f"| (the acknowledgement's above) | {ratio:.2f} × the acknowledgement's |")
    if exec_ms.get("parlomat") and exec_ms.get("floor"):
        ratio = statistics.median(exec_ms["parlomat"]) / statistics.median(exec_ms["floor"])
        print(f"| exec → first LED record, ms | {spread(exec_ms['parlomat'])} | {spread(exec_ms['floor'])} "
              f"| {ratio:.2f} |")
    if not counts.get("parlomat") or not counts.get("floor"):
        return
    daemon, daemon_windows = per_wakeup(counts["parlomat"])
    floor, floor_windows = per_wakeup(counts["floor"])
    dialog = per_dialog(counts["dialogs"])
    print()
    print(f"system calls per wake-up: parlomat {sum(daemon.values()):.1f} (over {daemon_windows}), "
          f"floor {sum(floor.values()):.1f} (over {floor_windows}); per dialog, parlomat {sum(dialog.values()):.1f}")
    extra = {name: daemon.get(name, 0) - floor.get(name, 0) for name in set(daemon) | set(floor)}
    beyond = [f"{name} {count:+.1f}" for name, count in sorted(extra.items()) if abs(count) >= 0.05]
    print("parlomat beside the floor, per wake-up:", ", ".join(beyond) if beyond else "the same calls")
    print("parlomat per dialog:", ", ".join(f"{name} {count:.1f}" for name, count in sorted(dialog.items())))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--floor", required=True, type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--wakeups", type=int, default=100)
    parser.add_argument("--dialogs", type=int, default=12)
    parser.add_argument("--keep", type=pathlib.Path, help="directory to keep the runs in (new or empty)")
    parser.add_argument("--daemon", type=pathlib.Path, help="the daemon program (default: BUILD_DIR's)")
    parser.add_argument("--passes", default="latency,budget,syscalls")
    parser.add_argument("--offline-cue", action="store_true",
                        help="also time the wake-up that plays the offline cue")
    args = parser.parse_args()
    passes = set(args.passes.split(","))
    if not passes <= {"latency", "budget", "syscalls"}:
        parser.error("--passes takes latency, budget and syscalls")
    if args.runs < 1 or args.wakeups < 2 or args.dialogs < 3:
        parser.error("needs at least 1 run, 2 wake-ups and 3 dialogs")
    args.build = args.build.resolve()
    args.floor = args.floor.resolve()
    args.daemon = args.daemon.resolve() if args.daemon else None

    problems = []
    with tempfile.TemporaryDirectory(prefix="wakeup-latency-") as temporary:
        args.scratch = args.keep.resolve() if args.keep else pathlib.Path(temporary)
        args.scratch.mkdir(parents=True, exist_ok=True)
        medians, exec_ms = latency_runs(args, problems) if "latency" in passes else ({}, {})
        figures = budget_pass(args, problems) if "budget" in passes else {}
        counts = syscall_pass(args, problems) if "syscalls" in passes else {}
    for problem in problems:
        print("wakeup_latency:", problem, file=sys.stderr)
    print_tables(medians, exec_ms, counts, args.runs)
    print_budget(figures)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
