// What the emulated chips hold after the host's writes, read the way each chip keeps it: the
// Timepix3 of the first family in the firmware's states, the Timepix chips of the second family
// in their fast shift registers.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "c_guard.hpp"
#include "vexo_emu/emulator_c.h"

namespace {

using vexo_emu::c_api::DeviceOf;
using vexo_emu::c_api::Guard;

// Chooses where a chip value is read from: the firmware's items when this is true, the Timepix
// shift register (or a refusal) for any other family.
bool FirstFamily(vexo_emu::Device& device) {
    return vexo_emu::FamilyOf(device.DeviceType()) == vexo_emu::Family::kBrindak;
}

// Bits `high` down to `low` of one register byte: one piece of a field, most significant first.
struct Piece {
    int byte;
    int high;
    int low;
};

// The order of the pieces matters: RegisterValue appends their bits from first to last, so the
// piece with the field's top bits has to stand first.
struct RegisterField {
    std::string_view name;
    std::vector<Piece> pieces;
};

// The Timepix register's fields as the chip's documentation places them (byte 0 goes first on
// the wire, bit 7 is a byte's most significant).
const std::vector<RegisterField>& TimepixFields() {
    // Built once, on the first call, and shared read-only afterwards. Neighbouring fields can
    // share a byte: bits 7 to 6 of byte 18 end THLCoarse, and bits 5 to 0 of the same byte begin
    // THLFine.
    static const std::vector<RegisterField> fields = {
        {"RefLVDS", {{1, 2, 0}, {2, 7, 3}}},
        {"BiasLVDS", {{2, 2, 0}, {3, 7, 3}}},
        {"THS", {{8, 4, 0}, {9, 7, 5}}},
        {"GND", {{14, 7, 0}}},
        {"FBK", {{15, 7, 0}}},
        {"Vcas", {{16, 7, 0}}},
        {"THLCoarse", {{17, 1, 0}, {18, 7, 6}}},
        {"THLFine", {{18, 5, 0}, {19, 7, 4}}},
        {"Hist", {{20, 5, 0}, {21, 7, 6}}},
        {"BuffAnalogB", {{23, 3, 0}, {24, 7, 4}}},
        {"BuffAnalogA", {{24, 3, 0}, {25, 1, 0}, {26, 7, 6}}},
        {"Sense_DAC", {{26, 3, 3}}},
        {"DAC_Code", {{26, 2, 1}, {27, 7, 6}}},
        {"Preamp", {{28, 3, 0}, {29, 7, 4}}},
        {"Disc", {{29, 3, 0}, {30, 7, 4}}},
        {"IKrum", {{30, 3, 0}, {31, 7, 4}}},
    };
    return fields;
}

std::int32_t RegisterValue(const std::array<std::uint8_t, 32>& image, std::string_view name) {
    const auto& fields = TimepixFields();
    const auto field =
        std::find_if(fields.begin(), fields.end(), [&](const RegisterField& f) { return f.name == name; });
    // The name comes from the C caller by way of vexo_emu_chip_dac, so an unknown one is an
    // ordinary failure that Guard reports. The match is exact, including case.
    if (field == fields.end())
        throw std::invalid_argument("the Timepix register has no field \"" + std::string(name) + "\"");
    std::int32_t value = 0;
    // Each bit shifts the value left and enters at the bottom. For THLCoarse with byte 17 = 0x01
    // and byte 18 = 0x80, the bits 0, 1 and then 1, 0 give 6.
    for (const Piece& piece : field->pieces)
        for (int bit = piece.high; bit >= piece.low; --bit)
            value = (value << 1) | ((image[static_cast<std::size_t>(piece.byte)] >> bit) & 1);
    return value;
}

std::array<std::uint8_t, 32> Register(vexo_emu::Device& device, int chip) {
    // Checked before the cast, because -1 would turn into a huge unsigned chip number.
    if (chip < 0) throw std::out_of_range("chip index is negative");
    return device.Kolp().Fsr(static_cast<unsigned>(chip));
}

// The Timepix3's item names carry the chip's position after the last underscore.
std::string ChipItem(std::string_view name, int chip) {
    // A chip other than 0 is refused here, so the suffix can be the fixed "_0".
    if (chip != 0) throw std::out_of_range("the first family's board has one chip, 0");
    return std::string(name) + "_0";
}

}  // namespace

extern "C" {

int vexo_emu_chip_dac(vexo_emu_t* emu, int device, int chip, const char* dac, int32_t* code) {
    return Guard(
        [&] {
            // Both pointers are checked before the device lookup. The code is written only once
            // the read has succeeded, so a failed call leaves the caller's value untouched.
            if (dac == nullptr || code == nullptr) throw std::invalid_argument("null argument");
            vexo_emu::Device& d = DeviceOf(emu, device);
            if (FirstFamily(d)) {
                *code = d.Items().State(ChipItem(std::string("DAC_") + dac, chip));
            } else if (std::string_view(dac) == "THL") {
                // The threshold is two fields, both taken from one copy of the register. THLFine
                // has 10 bits (0 to 1023), hence the factor 1024: coarse 6 and fine 5 give 6149.
                // "THL" is not in the field table, so it needs this branch, while "THLCoarse" and
                // "THLFine" can also be asked for by themselves.
                const auto image = Register(d, chip);
                *code = RegisterValue(image, "THLCoarse") * 1024 + RegisterValue(image, "THLFine");
            } else {
                *code = RegisterValue(Register(d, chip), dac);
            }
            return 0;
        },
        -1);
}

int vexo_emu_chip_sense_dac(vexo_emu_t* emu, int device, int chip, int32_t* code) {
    return Guard(
        [&] {
            if (code == nullptr) throw std::invalid_argument("code is null");
            vexo_emu::Device& d = DeviceOf(emu, device);
            if (FirstFamily(d)) {
                *code = d.Items().State(ChipItem("SenseDACsel", chip));
            } else {
                // With the Sense_DAC bit clear, the code is -1 and the call still returns 0. That
                // keeps "no DAC selected" apart from a failed call, which returns -1 and leaves
                // the code alone.
                const auto image = Register(d, chip);
                *code = RegisterValue(image, "Sense_DAC") != 0 ? RegisterValue(image, "DAC_Code") : -1;
            }
            return 0;
        },
        -1);
}

int vexo_emu_chip_polarity(vexo_emu_t* emu, int device, int32_t* polarity) {
    return Guard(
        [&] {
            if (polarity == nullptr) throw std::invalid_argument("polarity is null");
            vexo_emu::Device& d = DeviceOf(emu, device);
            if (!FirstFamily(d)) throw std::logic_error("the second family's chips have no polarity setting");
            *polarity = d.Items().State("TPX_CHIP_POLARITY");
            return 0;
        },
        -1);
}

long vexo_emu_chip_operation_mode(vexo_emu_t* emu, int device, char* name, size_t capacity) {
    return Guard(
        [&]() -> long {
            if (name == nullptr && capacity > 0) throw std::invalid_argument("name is null");
            vexo_emu::Device& d = DeviceOf(emu, device);
            if (!FirstFamily(d)) throw std::logic_error("the second family's chips have no operation-mode command");
            std::string mode;
            // The loop runs through the whole list and keeps the last name that starts with "OP_".
            // Without a match the mode stays empty and the result is 0.
            for (const vexo_emu::CommandCall& call : d.Items().Invocations())
                if (call.name.rfind("OP_", 0) == 0) mode = call.name;
            if (capacity > 0) {
                // One byte is kept for the terminator: a 10-character name with capacity 8 is cut
                // to 7 characters, yet the result is 10. A result of at least the capacity
                // therefore means the text was cut. Capacity 0 with a null name asks just for the
                // length.
                const std::size_t copied = std::min(mode.size(), capacity - 1);
                std::memcpy(name, mode.data(), copied);
                name[copied] = '\0';
            }
            return static_cast<long>(mode.size());
        },
        -1L);
}

}  // extern "C"
