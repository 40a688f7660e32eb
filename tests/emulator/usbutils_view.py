#!/usr/bin/env python3
"""Programs nobody here wrote see emulated detectors as they see real ones: Debian's usbutils
(lsusb -t, usb-devices, lsusb -v) run under the launcher and must list every detector with its
interface, its driver-less state and its endpoints, open every device node, and show the BOS of
the USB 3 devices. Exits 77 (skipped) where usbutils is not installed."""
import re
import shutil
import subprocess
import sys

SKIP = 77
DETECTORS = [
    # serial, profile, link speed as the tools print it, bulk packet size
    ("LSUSB5", "type=5,serial=LSUSB5", "5000", 1024),
    ("LSUSB7", "type=7,serial=LSUSB7,speed=480", "480", 512),
    ("LSUSB3", "type=3,serial=LSUSB3", "5000", 1024),
    # behind an external hub
    ("LSUSB6", "type=6,serial=LSUSB6,ports=4.2", "5000", 1024),
]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def run(launcher, *command):
    args = [launcher]
    for _, profile, _, _ in DETECTORS:
        args += ["--device", profile]
    args += ["--", *command]
    done = subprocess.run(args, capture_output=True, text=True, timeout=120)
    # The launcher's own log lines go to standard error beside the tool's.
    errors = [line for line in done.stderr.splitlines() if not re.search(r"\b(INFO|DEBUG)\|", line)]
    check(done.returncode == 0, f"{' '.join(command)} exited with {done.returncode}")
    return done.stdout, errors


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: usbutils_view.py VEXO_EMULATE")
    if shutil.which("lsusb") is None or shutil.which("usb-devices") is None:
        print("usbutils is not installed: skipped")
        return SKIP
    launcher = sys.argv[1]

    tree, errors = run(launcher, "lsusb", "-t")
    check(errors == [], f"lsusb -t complained: {errors}")
    check(len(re.findall(r"Class=root_hub", tree)) == 2, "lsusb -t does not show both root hubs")
    # Hubs show their port count beside the driver ("Driver=/7p").
    detector_lines = [line for line in tree.splitlines()
                      if "If 0" in line and not re.search(r"root_hub|Driver=[^,]*/\d+p,", line)]
    check(sorted(re.search(r"(\d+)M$", line).group(1) for line in detector_lines)
          == sorted(speed for _, _, speed, _ in DETECTORS), f"lsusb -t lists {detector_lines}")
    check(all("Driver=," in line for line in detector_lines), "lsusb -t shows a driver on a detector")

    devices, errors = run(launcher, "usb-devices")
    check(errors == [], f"usb-devices complained: {errors}")
    blocks = devices.split("\n\n")
    for serial, _, speed, packet in DETECTORS:
        block = next((b for b in blocks if f"S:  SerialNumber={serial}" in b), "")
        check(block != "", f"usb-devices does not list {serial}")
        check(f"Spd={speed}" in block, f"usb-devices shows {serial} at another speed")
        check(re.search(r"I:  If#= 0 Alt= 0 #EPs= \d+ Cls=ff\(vend\.\) .*Driver=\(none\)", block) is not None,
              f"usb-devices shows no driver-less vendor interface of {serial}")
        check(re.search(rf"E:  Ad=81\(I\) Atr=02\(Bulk\) MxPS= *{packet} ", block) is not None,
              f"usb-devices shows no {packet}-byte bulk IN endpoint of {serial}")

    verbose, errors = run(launcher, "lsusb", "-v")
    check(not any("Couldn't open device" in line for line in errors + verbose.splitlines()),
          "lsusb -v could not open a device")
    check(errors == [], f"lsusb -v complained: {errors}")
    sections = re.split(r"\n(?=Bus \d{3} Device \d{3}:)", verbose)
    for serial, _, speed, _ in DETECTORS:
        section = next((s for s in sections if re.search(rf"iSerial\s+\d+ {serial}\n", s)), "")
        check(section != "", f"lsusb -v does not show {serial} with its serial number")
        check("Binary Object Store Descriptor:" in section and "SuperSpeed USB Device Capability:" in section,
              f"lsusb -v shows no BOS of {serial}")
    check(len(re.findall(r"Hub Descriptor:", verbose)) == 3, "lsusb -v shows no hub descriptor of every hub")

    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
