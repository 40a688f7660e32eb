// The Timepix chip as the second board family drives it: DAC codes, names and value limits,
// the order of a chip's DAC and sense-DAC lists, the fields of the 256-bit fast shift register
// (its 32-byte image), and the chip identifier formed from the register's e-fuses. Pure tables
// and functions, no device access.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vexo_timepix {

namespace dac_codes {
// -1 (SenseOff) switches the sense output off; 0, 5 and 8 can only be sensed.
enum type : int {
    SenseOff = -1,
    BiasDAC = 0,
    THS = 1,
    BiasLVDS = 2,
    BuffAnalogA = 3,
    BuffAnalogB = 4,
    BiasOutStage = 5,
    THL = 6,
    Preamp = 7,
    vbgOnChip = 8,
    Hist = 9,
    FBK = 10,
    Disc = 11,
    Vcas = 12,
    GND = 13,
    RefLVDS = 14,
    IKrum = 15,
};
}  // namespace dac_codes

// Names by code 0 to 15.
extern const std::array<std::string_view, 16> DAC_STRING;

// The 13 DAC codes, then the 17 sense codes: a chip's lists are built in exactly this order.
inline constexpr std::size_t kDacCodeCount = 13;
inline constexpr std::size_t kSenseDacCodeCount = 17;
extern const std::array<dac_codes::type, kDacCodeCount + kSenseDacCodeCount> DAC_CODE_LIST;
std::span<const dac_codes::type> DacCodes();
std::span<const dac_codes::type> SenseDacCodes();

// True for the 13 codes whose value the host sets (1, 2, 3, 4, 6, 7 and 9 to 15).
bool IsDac(int code);
// The largest value of a DAC code: 16383 for THL (THLCoarse x 1024 + THLFine), 255 for the
// others; 0 for a code that is no DAC.
int DacMaximum(int code);
// The text of a sense code: "SenseOff" for -1, DAC_STRING otherwise.
std::string_view SenseDacString(int code);

using FsrImage = std::array<std::uint8_t, 32>;

// The register image every chip's buffer starts from before it is read from the device.
extern const FsrImage DEFAULT_FSR;

// One accessor pair per register field. Byte 0 goes first on the wire, bit 7 is a byte's most
// significant bit; each field is written most significant bit first into its positions, and a
// setter changes no other bit. Setters take the field's low bits (8, or 4 for THLCoarse, 10
// for THLFine, 24 for FUSES, 32 for CTPR).
// The fields in register order, as X(name, value type).
#define VEXO_FSR_FIELDS(X)      \
    X(RefLvds, unsigned)        \
    X(BiasLvds, unsigned)       \
    X(FUSES, unsigned)          \
    X(THS, unsigned)            \
    X(CTPR, std::uint32_t)      \
    X(GND, unsigned)            \
    X(FBK, unsigned)            \
    X(Vcas, unsigned)           \
    X(THLCoarse, unsigned)      \
    X(THLFine, unsigned)        \
    X(Hist, unsigned)           \
    X(BuffAnalogB, unsigned)    \
    X(BuffAnalogA, unsigned)    \
    X(External_DAC_SEL, bool)   \
    X(Sense_DAC, bool)          \
    X(DAC_Code, unsigned)       \
    X(Preamp, unsigned)         \
    X(Disc, unsigned)           \
    X(IKrum, unsigned)

namespace fast_shift_register {
#define VEXO_FSR_DECLARE(field, value_type)             \
    value_type get_##field(const unsigned char* image); \
    void set_##field(unsigned char* image, value_type value);
VEXO_FSR_FIELDS(VEXO_FSR_DECLARE)
#undef VEXO_FSR_DECLARE
}  // namespace fast_shift_register

// A DAC's value in an image (THL from its two fields); code must be a DAC code.
int DecodeDac(const unsigned char* image, int code);
// Writes a DAC's value into an image; code must be a DAC code and value within its maximum.
void EncodeDac(unsigned char* image, int code, int value);

// The chip identifier of the register's 24-bit e-fuse field: "{column}{row:02}-W{wafer:04}"
// with the column letter 64 + x and the signed row 12 - m, where x (bits 16-19), m (bits
// 12-15) and the wafer w (bits 1-11) are stored bit-reversed. Fuses of 0 give the empty string.
std::string ChipIdentification(unsigned fuses);

}  // namespace vexo_timepix
