#!/usr/bin/python3
"""The vexosdk package in a few steps: versions, the attached detectors, a failure as the
library logs it, then opening the first detector: its properties, powering its boards, build
revisions, trigger modes, bias and cooling readings, powering off, closing and finalising.

Run it with the package on the path, e.g. PYTHONPATH=build/python (see examples/run-demo).
"""
import logging
import sys

from vexosdk import errors, vexo

logging.basicConfig(stream=sys.stdout, level=logging.INFO, format="  log %(levelname)s: %(message)s")


def say(line):
    # Log lines come from the library's own thread: one write per line keeps them whole.
    sys.stdout.write(line + "\n")


def main():
    say(f"SDK {tuple(vexo.getRuntimeVersion())} built against {tuple(vexo.getCompileTimeVersion())}")
    device = vexo.Device()
    detectors = device.enumerate()
    say(f"{len(detectors)} detector(s)")
    for d in detectors:
        say(f"  {d.connectionString}: {d.product} by {d.manufacturer or '(no manufacturer)'}, "
              f"{d.usbVid:04x}:{d.usbPid:04x}, {d.usbInstancePath}, "
              f"{'SuperSpeed' if d.isSuperSpeed else 'high speed' if d.isHighSpeed else 'full speed'}")

    # A failure raises the package's exception with the library's text; the library also logs it.
    try:
        device.open("no-such-locator")
    except errors.VexoSdkInvalidArgumentError as e:
        say(f"open refused: {e}")

    if detectors:
        opened = False
        try:
            device.open(detectors[0].connectionString)
            opened = True
        except errors.VexoSdkInternalException as e:
            # The library keeps the connection after a failed open, until it is closed.
            say(f"open failed: {e}")
        if device.isOpened():
            props = device.props
            say(f"  product {props.getProduct()} serial {props.getSerialNumber()} "
                  f"vid:pid {tuple(props.getUsbVidPid())}")
            if opened:
                try:
                    show_detector(device)
                except errors.VexoSdkInternalException as e:
                    say(f"  device failed: {e}")
            device.close()
    device.finalize()


def show_power(device, boards):
    say("  boards powered: " + ", ".join(f"{b}={device.board.isPowered(b)}" for b in boards))


def show_detector(device):
    """Powers the boards, reports what the detector offers, and powers it off again."""
    boards = device.board.getBoardIds()
    for board in boards:
        device.board.powerOn(board)
    show_power(device, boards)
    for part, version in device.build_rev.get().items():
        say(f"  {part} version {version}")
    say(f"  trigger modes: {', '.join(device.trigger.getModeIds())}")
    for supply in device.bias.getBiasIds():
        low, high = device.bias.getBiasRange(supply)
        say(f"  bias {supply}: {device.bias.getBias(supply):.2f} V (range {low:g} to {high:g} V)")
    try:
        for unit in device.cooling.getIds():
            say(f"  cooling {unit}: {device.cooling.getActualTemperature(unit):.2f}, set point "
                  f"{device.cooling.getDesiredTemperature(unit):.2f} "
                  f"{device.cooling.getValueUnit(unit) or '(fraction of full scale)'}")
    except errors.VexoSdkInvalidOperationError as e:
        say(f"  cooling: {e}")
    for board in reversed(boards):
        device.board.powerOff(board)
    show_power(device, boards)


if __name__ == "__main__":
    main()
