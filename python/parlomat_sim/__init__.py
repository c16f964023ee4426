"""What the Python tools, benches, tests and stand-ins of the simulated
speaker share: the stand-ins' journals and the scenario's script lines
(journals), the daemon's event log (event_log), the names of the LED
patterns and player operations (names), the processes of a run (processes),
the transcript of a run (transcript), the rule-based cloud (cloud).

A script finds the package from its own place in the repository, with one
line before it imports it (N is how deep the script lies):

    sys.path.insert(0, str(Path(__file__).resolve().parents[N] / "python"))

so that it runs alike as `tools/X`, from CMake and ctest, and inside the
simulated speaker's sandbox, with no installation and no PYTHONPATH.
"""
