"""The Python demo (examples/vexo_demo.py) against an emulated detector."""
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import PYTHON_DIR, SUBPROCESS_LIMIT

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "vexo_demo.py"


def test_the_demo_runs_through(detectors):
    detectors("type=5,serial=DEMO5")
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), UMOCKDEV_DIR=detectors.emulator.root)
    done = subprocess.run([sys.executable, "-P", str(DEMO)], env=env, capture_output=True,
                          text=True, timeout=SUBPROCESS_LIMIT, cwd=str(PYTHON_DIR))
    assert done.returncode == 0, done.stderr
    assert "1 detector(s)" in done.stdout
    assert "open refused: Invalid device locator" in done.stdout
    if "Factory method not known for device" in done.stdout:
        pytest.skip("the library has no device model for device type 5 yet")
    for line in ("boards powered: BNDK=True, ZUQ=True", "USB version", "FPGA version",
                 "trigger modes: software-start-shutter-duration, hardware-start-shutter-duration, "
                 "hardware-start-hardware-stop:level, hardware-start-hardware-stop:edge",
                 "bias 0:", "cooling PELTIER:", "boards powered: BNDK=False, ZUQ=False"):
        assert line in done.stdout
