#!/usr/bin/python3
"""Writes example_configuration.xml: a detector configuration of the maker's desktop software
for the Timepix3 chip "E07-W0171" (the chip of the emulated first-family detectors), as the demo
loads it. Its DACs are a typical operating point, its threshold calibration a linear one in keV
(raw = -12.35 x E + 1104.7: the baseline lies near raw 1105, and each keV lowers it by 12.35),
and its pixel matrix a 4-bit threshold trim spread over the chip with about one pixel in a
thousand masked.

The pixel rule is the one vexo_demo.c checks the chip's read-back against: pixel n (0 to 65535)
reports the 6-bit value  masked(n) | trim(n) << 1,  where
    trim(n)   = (n * 2654435761 mod 2^32) >> 28
    masked(n) = 1 when (n * 2246822519 mod 2^32) >> 22 == 0, else 0.
The file keeps one byte per pixel, column by column (byte 256 * (n % 256) + n // 256 belongs to
pixel n), with the mask in bit 0, the trim in bits 1 to 4 (most significant bit first) and the
test-pulse enable in bit 5.

Usage: make_example_configuration.py [output]
"""
import base64
import pathlib
import sys

CHIP = "E07-W0171"
DACS = [
    ("PreampOn", 128), ("PreampOff", 8), ("NCas", 128), ("Ikrum", 15), ("Fbk", 164),
    ("THLFine", 256), ("THLCoarse", 6), ("DiscS1On", 100), ("DiscS1Off", 8), ("DiscS2On", 128),
    ("DiscS2Off", 8), ("PixelDac", 128), ("TpBuffIn", 128), ("TpBuffOut", 128),
    ("TpCoarse", 128), ("TpFine", 256), ("CpPll", 128), ("PllVCntrl", 128),
]


def pixel_value(n):
    trim = ((n * 2654435761) % 2**32) >> 28
    masked = 1 if ((n * 2246822519) % 2**32) >> 22 == 0 else 0
    return masked | trim << 1


def file_byte(value):
    # The file's bit order: mask, then the trim from its most significant bit, then test pulse.
    bit = [(value >> k) & 1 for k in range(6)]
    return bit[0] | bit[4] << 1 | bit[3] << 2 | bit[2] << 3 | bit[1] << 4 | bit[5] << 5


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                       pathlib.Path(__file__).with_name("example_configuration.xml"))
    pixels = bytearray(65536)
    for n in range(65536):
        pixels[256 * (n % 256) + n // 256] = file_byte(pixel_value(n))
    lines = ['<?xml version="1.0" encoding="utf-8"?>', "<xml>", f"  <{CHIP}>",
             "    <Polarity>true</Polarity>", "    <SensorType>Si</SensorType>",
             "    <SensorThickness>300</SensorThickness>", "    <SensorPitch>55</SensorPitch>",
             "    <twc>0</twc>", "    <twd>0</twd>", "    <Threshold>5.0</Threshold>",
             "    <MinThreshold>3.0</MinThreshold>"]
    lines += [f"    <{name}>{value}</{name}>" for name, value in DACS]
    lines += ["    <ThresholdCalibCoeffA>-12.35</ThresholdCalibCoeffA>",
              "    <ThresholdCalibCoeffB>1104.7</ThresholdCalibCoeffB>",
              "    <ThresholdCalibCoeffW>0</ThresholdCalibCoeffW>",
              "    <ThresholdCalibCoeffT>0</ThresholdCalibCoeffT>",
              "    <ThresholdCalibCoeffIkrum>15</ThresholdCalibCoeffIkrum>",
              "    <BinaryPixelCfg>" + base64.b64encode(bytes(pixels)).decode("ascii") + "</BinaryPixelCfg>",
              f"  </{CHIP}>", "</xml>", ""]
    out.write_text("\n".join(lines))


if __name__ == "__main__":
    main()
