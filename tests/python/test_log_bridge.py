"""The library's log lines in the Python logger "vexosdk". Every wait is for a line that must
come; a lost line is shown by a later marker line arriving without it."""
import logging

import pytest

from vexosdk import errors, vexo


class Encodes:
    def __init__(self, result):
        self.result = result

    def encode(self):
        return self.result


def failed_open(device, locator):
    with pytest.raises((errors.VexoSdkInvalidArgumentError, UnicodeDecodeError)):
        device.open(locator)


def test_lines_reach_the_logger_at_their_level_stripped(vexo_log):
    device = vexo.Device()
    failed_open(device, "bad-locator")
    registration = vexo_log.wait_for(lambda m: m.startswith("User registered callback"))
    assert registration.levelno == logging.DEBUG
    banner = vexo_log.wait_for(lambda m: m == "Kestralon SDK v0.2.1")
    assert banner.levelno == logging.INFO
    failure = vexo_log.wait_for(lambda m: m.endswith('Invalid device locator "bad-locator"'))
    assert failure.levelno == logging.ERROR
    assert failure.getMessage() == 'vexo_dev_open - Invalid device locator "bad-locator"'
    assert failure.name == "vexosdk"
    assert all(m == m.strip() for m in vexo_log.messages())


def test_an_undecodable_line_is_lost_alone(vexo_log):
    device = vexo.Device()
    failed_open(device, Encodes(b"undecodable-\xff"))
    failed_open(device, "marker-after-undecodable")
    vexo_log.wait_for(lambda m: "marker-after-undecodable" in m)
    assert not [m for m in vexo_log.messages() if "undecodable-" in m]
    failed_open(device, "marker-later")
    vexo_log.wait_for(lambda m: "marker-later" in m)


def test_a_raising_filter_loses_that_line_only(vexo_log):
    logger = logging.getLogger("vexosdk")

    def refuse(record):
        if "refused-line" in record.getMessage():
            raise RuntimeError("filter failed")
        return True

    logger.addFilter(refuse)
    try:
        device = vexo.Device()
        failed_open(device, "refused-line")
        failed_open(device, "marker-after-refused")
        vexo_log.wait_for(lambda m: "marker-after-refused" in m)
        assert not [m for m in vexo_log.messages() if "refused-line" in m]
    finally:
        logger.removeFilter(refuse)


def test_a_registration_made_again_keeps_delivering(vexo_log):
    device = vexo.Device()
    device._Device__setLogger()
    failed_open(device, "after-second-registration")
    # Every live context's logger sees every line of the process, so only arrival is certain.
    vexo_log.wait_for(lambda m: "after-second-registration" in m)
