"""The demos (examples/vexo_demo.py and the C program examples/vexo_demo.c) against emulated
detectors."""
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, PYTHON_DIR, SUBPROCESS_LIMIT

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "vexo_demo.py"
C_DEMO = BUILD_DIR / "examples" / "vexo_demo"
# The detectors the C demo opens by serial number: a Timepix3 board, and a Timepix board in its
# boot loader that paces its hardware frames and reports its readings by itself.
C_DEMO_DETECTORS = ("type=5,serial=VX3-000501",
                    "type=8,serial=VXK-000802,boot=1,items=1,fps=20,monitor_period=100")


def run_c_demo(detectors):
    env = dict(os.environ, UMOCKDEV_DIR=detectors.emulator.root)
    return subprocess.run([str(C_DEMO)], env=env, capture_output=True, text=True,
                          timeout=SUBPROCESS_LIMIT, cwd=str(PYTHON_DIR))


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


def test_the_c_demo_acquires_from_both_families(detectors):
    for profile in C_DEMO_DETECTORS:
        detectors(profile)
    done = run_c_demo(detectors)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr
    for line in ("Opening \"usb:sn:VXK-000802\"", "power on KOLP: 0", "power on FE: 0",
                 "chip 0: A08-W0100", "USB version ", "bias 0: ", "(float): ", "(int): ",
                 "1 frames for 1 chips, pixel sum ",
                 "a late vexo_trigger returned -1: Acquisition not started",
                 "frames before the abort (abort 0, end 0)", "Monitor record: ", "Demo succeeded"):
        assert line in done.stdout, line
    # The pixel sum is that of the emulator's first frame: pixel 0 holds the frame's number (0),
    # pixel p of chip 0 the value p & 0x3FFF.
    assert f"pixel sum {sum(p & 0x3FFF for p in range(1, 65536))}" in done.stdout


def test_the_c_demo_fails_when_a_frame_cannot_be_taken(detectors):
    detectors(C_DEMO_DETECTORS[0])
    frames = detectors(C_DEMO_DETECTORS[1])
    # The software trigger's single-frame request is refused.
    detectors.emulator.stall_request(frames, -1, 0x19, -1, 0x40)
    done = run_c_demo(detectors)
    assert done.returncode != 0
    assert "vexo_trigger returned -1" in done.stdout
    assert "Demo failed" in done.stdout
