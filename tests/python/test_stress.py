"""A short run of the concurrency stress harness (scripts/stress.py); the long runs are described
at the top of that script."""
import os
import subprocess
import sys

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "stress.py")


def test_short_stress_run():
    run = subprocess.run([sys.executable, SCRIPT, "--seconds", "3", "--threads", "4"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0 and run.stdout.rstrip().endswith("stress: ok"), run.stdout + run.stderr
    assert "forks (" in run.stdout, run.stdout  # the run did fork
    # and drove tarnel.Index: searches (filtered ones too) and saves checked against the replay, adds in
    # signal storms, adds with ids, removes and compactions
    for seen in ("Index search", "Index save + load", "Index results checked against the replay",
                 "Index adds in a signal storm", "Index searches filtered", "Index add with ids", "Index remove",
                 "Index compact"):
        assert seen in run.stdout, run.stdout
