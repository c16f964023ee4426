#!/usr/bin/python3
"""The simulated cloud's semantic results for sentences, one JSON line each:

    cloud.py SENTENCE...

The rules are python/parlomat_sim/cloud_rules.json."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))
from parlomat_sim.cloud import main  # noqa: E402

main()
