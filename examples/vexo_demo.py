#!/usr/bin/python3
"""The vexosdk package in a few steps: versions, the attached detectors, a failure as the
library logs it, then opening the first detector, its properties, closing and finalising.

Run it with the package on the path, e.g. PYTHONPATH=build/python (see examples/run-demo).
"""
import logging
import sys

from vexosdk import errors, vexo

logging.basicConfig(stream=sys.stdout, level=logging.INFO, format="  log %(levelname)s: %(message)s")


def main():
    print("SDK", tuple(vexo.getRuntimeVersion()), "built against", tuple(vexo.getCompileTimeVersion()))
    device = vexo.Device()
    detectors = device.enumerate()
    print(f"{len(detectors)} detector(s)")
    for d in detectors:
        print(f"  {d.connectionString}: {d.product} by {d.manufacturer or '(no manufacturer)'}, "
              f"{d.usbVid:04x}:{d.usbPid:04x}, {d.usbInstancePath}, "
              f"{'SuperSpeed' if d.isSuperSpeed else 'high speed' if d.isHighSpeed else 'full speed'}")

    # A failure raises the package's exception with the library's text; the library also logs it.
    try:
        device.open("no-such-locator")
    except errors.VexoSdkInvalidArgumentError as e:
        print("open refused:", e)

    if detectors:
        try:
            device.open(detectors[0].connectionString)
        except errors.VexoSdkInternalException as e:
            print("open failed:", e)
        if device.isOpened():
            props = device.props
            print("  product", props.getProduct(), "serial", props.getSerialNumber(),
                  "vid:pid", tuple(props.getUsbVidPid()))
            device.close()
    device.finalize()


if __name__ == "__main__":
    main()
