"""The processes of a simulated speaker run, as /proc shows them."""

import json
import os
from pathlib import Path

PROC = Path("/proc")
# Written by bwrap into a run directory once the speaker's sandbox is set up.
SANDBOX_INFO = Path("sandbox.json")


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (the state
    first); None when the process is gone."""
    try:
        stat = (PROC / str(pid) / "stat").read_text(encoding="ascii", errors="replace")
    except OSError:
        return None
    # The command name in parentheses may hold spaces and parentheses itself.
    return stat.rpartition(")")[2].split()


def parent_pid(pid):
    fields = stat_fields(pid)
    return int(fields[1]) if fields else None


def process_gone(pid):
    """Ended, whether or not its parent has collected it yet."""
    fields = stat_fields(pid)
    return fields is None or fields[0] == "Z"


def run_ended(out_dir):
    """Whether the simulated speaker of a run directory has ended: the first
    process of its sandbox, as bwrap's info file names it, is gone, or its
    pid now belongs to a process outside the sandbox's namespace. False while
    the file is empty or missing (the sandbox is still being set up, or the
    directory is not a speaker's)."""
    try:
        info = json.loads((Path(out_dir) / SANDBOX_INFO).read_text(encoding="utf-8"))
        pid, namespace = int(info["child-pid"]), int(info["pid-namespace"])
    except (OSError, ValueError, KeyError, TypeError):
        return False
    if process_gone(pid):
        return True
    try:
        return os.readlink(PROC / str(pid) / "ns" / "pid") != f"pid:[{namespace}]"
    except PermissionError:
        return False
    except OSError:
        return True


def descends_from(pid, ancestor):
    while pid is not None and pid > 1:
        if pid == ancestor:
            return True
        pid = parent_pid(pid)
    return False


def find_descendant(name, ancestor):
    """The pid of a process of that command name below ANCESTOR (a speaker's
    simspeaker or sandbox), as the daemon below its own speaker; None when
    there is none."""
    for entry in PROC.iterdir():
        if not entry.name.isdigit():
            continue
        try:
            comm = (entry / "comm").read_text().strip()
        except OSError:
            continue
        if comm == name and descends_from(int(entry.name), ancestor):
            return int(entry.name)
    return None


def processes_with_environment(assignment):
    """The pids of the processes whose environment holds ASSIGNMENT
    ("NAME=value"): everything a run started inherits it, in its sandbox too."""
    wanted = assignment.encode()
    pids = []
    for entry in PROC.iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environment = (entry / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if wanted in environment:
            pids.append(int(entry.name))
    return pids


def thread_readings(pid):
    """Per thread name of process PID: its context switches (voluntary and
    not) and the nanoseconds it ran (schedstat), summed over the threads of
    that name; /proc reads them without waking the process. Empty when the
    process is gone."""
    threads = {}
    try:
        tasks = sorted((PROC / str(pid) / "task").iterdir())
    except OSError:
        return threads
    for task in tasks:
        try:
            status = dict(line.split(":", 1) for line in (task / "status").read_text().splitlines() if ":" in line)
            cpu_ns = int((task / "schedstat").read_text().split()[0])
        except OSError:
            continue
        switches = int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"])
        name = status["Name"].strip()
        before = threads.get(name, (0, 0))
        threads[name] = (before[0] + switches, before[1] + cpu_ns)
    return threads


def cpu_ns(pid):
    """The nanoseconds process PID has run, user and system time of all its
    threads, those that have ended included (libcurl's resolver threads), in
    clock ticks of 10 ms; 0 when it is gone."""
    fields = stat_fields(pid)
    if not fields:
        return 0
    # utime and stime: fields 14 and 15 of stat, counted from the state (3).
    ticks = int(fields[11]) + int(fields[12])
    return ticks * 1_000_000_000 // os.sysconf("SC_CLK_TCK")
