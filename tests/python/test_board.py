"""Boards over an emulated detector of each type: ids, power on and off as the device sees it,
refused ids and indexes."""
import pytest

from conftest import DEVICE_TYPES, SECOND_FAMILY
from vexosdk import errors

IDS = {1: ["BNDK", "MALQUIN"], 3: ["KOLP", "FE"]}
for t in (2, 4, 5, 6):
    IDS[t] = ["BNDK", "ZUQ"]
for t in (7, 8):
    IDS[t] = IDS[3]

# The device states that a powered board has at 1; the one its power-off sets to 0.
POWERED_STATES = {
    "BNDK": (["DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3", "MAIN_CLK", "GPIF_EN"], "GPIF_EN"),
    "MALQUIN": (["DETECTOR_EN"], "DETECTOR_EN"),
    "ZUQ": (["DETECTOR_EN"], "DETECTOR_EN"),
    "KOLP": (["DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3", "MAIN_CLK", "GPIF_EN"], "GPIF_EN"),
    "FE": (["DETECTOR_EN", "CHIP_EN", "TPX_2V2"], "DETECTOR_EN"),
}


@pytest.mark.parametrize("device_type", DEVICE_TYPES)
def test_power_on_and_off_as_the_device_sees_it(open_detector, device_type):
    opened = open_detector(device_type)
    boards = opened.device.board
    main, second = ids = boards.getBoardIds()
    assert ids == IDS[device_type]
    assert [boards.isPowered(b) for b in ids] == [False, False]

    def states(board_id):
        on, _ = POWERED_STATES[board_id]
        return [opened.emulator.get_state(opened.index, name) for name in on]

    for board_id in ids:
        assert boards.powerOn(boardId=board_id) is None
        assert boards.isPowered(board_id) is True
        assert states(board_id) == [1] * len(states(board_id))
    for board_id in (second, main):
        assert boards.powerOff(board_id) is None
        assert boards.isPowered(board_id) is False
        assert opened.emulator.get_state(opened.index, POWERED_STATES[board_id][1]) == 0


@pytest.mark.parametrize("device_type", DEVICE_TYPES)
def test_refused_ids_and_indexes(open_detector, device_type):
    boards = open_detector(device_type).device.board
    main, second = IDS[device_type]
    power_on_text = ("Board id is invalid" if device_type in (1,) + SECOND_FAMILY
                     else "Board id out of range")
    for board_id in (main.lower(), "NONE", "", main + " "):
        for method, text in ((boards.powerOn, power_on_text),
                             (boards.powerOff, "Board id out of range"),
                             (boards.isPowered, "Board id out of range")):
            with pytest.raises(errors.VexoSdkInvalidArgumentError) as caught:
                method(board_id)
            assert caught.value.args == (text,), (method.__name__, board_id)
    # The library sees the id up to a NUL character.
    assert boards.isPowered(main + "\0tail") is False
    for index in (2, -1, 2.9, -0.5 - 1):
        with pytest.raises(errors.VexoSdkInvalidArgumentError) as caught:
            boards._Board__getId(index)
        assert caught.value.args == ("Board id out of range",)
    with pytest.raises(OverflowError):
        boards._Board__getId(2 ** 31)
    assert boards._Board__getId(True) == second
    assert boards._Board__getId(1.9) == second
    assert boards._Board__getId(boardIdx=0) == main
    assert boards._Board__getCount() == 2
