"""The command line runs end to end on a small corpus."""
import subprocess
import sys


def test_demo_and_info():
    out = subprocess.run(
        [sys.executable, "-m", "tarnel", "demo", "--n", "2000", "--dim", "64", "--shortlist", "50"],
        capture_output=True, text=True, check=True,
    ).stdout
    assert "Rank(dim=64, n=2000)" in out and "RankQuant(dim=64, bits=4, n=2000)" in out
    assert out.count("query ") == 5
    assert "Bitmap(dim=64, n_top=8, n=2000)" in out and "by bitmap overlap" in out
    info = subprocess.run([sys.executable, "-m", "tarnel", "info"], capture_output=True, text=True, check=True).stdout
    assert "MAX_DIM=65535" in info
