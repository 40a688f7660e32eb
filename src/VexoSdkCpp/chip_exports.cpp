// The chip exports (contracts: vexo/chip.h, chip_dac.h, chip_sensedac.h, threshold.h,
// chip_mode.h). The name texts handed out belong to the chip services.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>

#include "vexo/chip.h"
#include "vexo/chip_dac.h"
#include "vexo/chip_mode.h"
#include "vexo/chip_sensedac.h"
#include "vexo/threshold.h"
#include "vexo_sdkcpp/call_frame.hpp"
#include "vexo_sdkcpp/chip.hpp"

using vexo_sdkcpp::IChipDacs;
using vexo_sdkcpp::IChipIdentifiable;
using vexo_sdkcpp::IChipModes;
using vexo_sdkcpp::IChipSenseDacs;
using vexo_sdkcpp::IThreshold;

namespace {

// WritePolarity writes four bytes through the output pointer. An enum of another size would be
// partly filled or overrun, so the build stops instead.
static_assert(sizeof(vexo_chip_polarity_t) == sizeof(uint32_t), "the polarity is stored as 32 bits");

// The model's value is handed over unchanged, also one the enumeration does not name, so it
// is copied as the 32-bit value the C type is stored as rather than converted to the enum.
void WritePolarity(vexo_chip_polarity_t* output, int polarity) {
    // The conversion is modulo 2^32: a model value of -1 is stored as 0xFFFFFFFF, the same bits as
    // a signed 32-bit -1.
    const auto stored = static_cast<uint32_t>(polarity);
    // The output is not tested for null here; the caller lists it among its checked arguments.
    std::memcpy(output, &stored, sizeof stored);
}

}  // namespace

extern "C" {

// Chips

VEXO_API int vexo_chip_refresh(vexo_ctx_t* ctx) {
    // The argument list is empty because there is no pointer besides the context. The refresh
    // yields no value, so its outcome shows only in the return code.
    return vexo::CallService<IChipIdentifiable>(ctx, __func__, {}, [&](IChipIdentifiable& chips) { chips.RefreshChips(); });
}

VEXO_API int vexo_chip_count(vexo_ctx_t* ctx, int* count_) {
    return vexo::CallService<IChipIdentifiable>(ctx, __func__, {VEXO_ARG(count_)}, [&](IChipIdentifiable& chips) {
        // The service is asked before anything is written, so a failed call leaves *count_ as it
        // was. The other count exports here follow the same order.
        const int count = chips.GetChipCount();
        *count_ = count;
    });
}

VEXO_API int vexo_chip_id(vexo_ctx_t* ctx, int index, const char** chip_id_) {
    return vexo::CallService<IChipIdentifiable>(ctx, __func__, {VEXO_ARG(chip_id_)}, [&](IChipIdentifiable& chips) {
        // The text is handed out as a bare pointer, without its length, so it must be
        // null-terminated. The caller does not own it and must not free it.
        const std::string_view id = chips.GetChipId(index);
        *chip_id_ = id.data();
    });
}

// `chip` is not used: the models keep one polarity for the whole device.
VEXO_API int vexo_chip_get_polarity(vexo_ctx_t* ctx, int chip, vexo_chip_polarity_t* polarity_) {
    return vexo::CallService<IChipModes>(ctx, __func__, {VEXO_ARG(polarity_)}, [&](IChipModes& modes) {
        // The model reports a plain int, which may lie outside the enumeration, so it goes through
        // WritePolarity and not through an assignment.
        const int polarity = modes.GetChipPolarity();
        WritePolarity(polarity_, polarity);
    });
}

VEXO_API int vexo_chip_set_polarity(vexo_ctx_t* ctx, int chip, vexo_chip_polarity_t polarity) {
    // The polarity arrives by value, so there is no pointer to check, and the model receives its
    // number as an int. The setting covers the whole device, as in the getter, and the chip
    // argument plays no part.
    return vexo::CallService<IChipModes>(ctx, __func__, {},
                                         [&](IChipModes& modes) { modes.SetChipPolarity(static_cast<int>(polarity)); });
}

// DACs

VEXO_API int vexo_chip_dac_count(vexo_ctx_t* ctx, int* count_) {
    return vexo::CallService<IChipDacs>(ctx, __func__, {VEXO_ARG(count_)}, [&](IChipDacs& dacs) {
        // This is the number of DACs the service lists; vexo_chip_dac_name takes an index and
        // gives the name that the value calls need.
        const int count = dacs.GetDacCount();
        *count_ = count;
    });
}

VEXO_API int vexo_chip_dac_name(vexo_ctx_t* ctx, int index, const char** dac_) {
    return vexo::CallService<IChipDacs>(ctx, __func__, {VEXO_ARG(dac_)}, [&](IChipDacs& dacs) {
        // The index is not checked here, and what happens for a bad one is decided by the service.
        // If it throws, *dac_ is not written.
        const std::string_view name = dacs.GetDacName(index);
        *dac_ = name.data();
    });
}

VEXO_API int vexo_chip_dac_value_get(vexo_ctx_t* ctx, const char* dac_, int* value_) {
    return vexo::CallService<IChipDacs>(ctx, __func__, {VEXO_ARG(dac_), VEXO_ARG(value_)}, [&](IChipDacs& dacs) {
        // The DAC is chosen by name, not by index, and the name goes to the service as the caller
        // wrote it.
        const int value = dacs.GetDacValue(dac_);
        *value_ = value;
    });
}

VEXO_API int vexo_chip_dac_value_set(vexo_ctx_t* ctx, const char* dac_, int value) {
    // The value is passed on without being compared with the limits that vexo_chip_dac_limits
    // reports. Only the name needs a null check.
    return vexo::CallService<IChipDacs>(ctx, __func__, {VEXO_ARG(dac_)},
                                        [&](IChipDacs& dacs) { dacs.SetDacValue(dac_, value); });
}

VEXO_API int vexo_chip_dac_limits(vexo_ctx_t* ctx, const char* dac_, int* min_, int* max_) {
    // Both outputs are required: a caller interested in just one limit still has to supply the
    // other pointer.
    return vexo::CallService<IChipDacs>(ctx, __func__, {VEXO_ARG(dac_), VEXO_ARG(min_), VEXO_ARG(max_)},
                                        [&](IChipDacs& dacs) {
                                            // One call delivers both ends, so they belong
                                            // together, and a throw leaves both outputs untouched.
                                            // The first element is the minimum and the second the
                                            // maximum.
                                            const std::pair<int, int> limits = dacs.GetDacLimits(dac_);
                                            *min_ = limits.first;
                                            *max_ = limits.second;
                                        });
}

// Sense DAC

VEXO_API int vexo_chip_sense_dac_count(vexo_ctx_t* ctx, int* count_) {
    return vexo::CallService<IChipSenseDacs>(ctx, __func__, {VEXO_ARG(count_)}, [&](IChipSenseDacs& sense) {
        // Sense DACs come from a service of their own, so their count and indices are separate
        // from those of the DACs above.
        const int count = sense.SenseDacCount();
        *count_ = count;
    });
}

VEXO_API int vexo_chip_sense_dac_name(vexo_ctx_t* ctx, int index, const char** sense_dac_) {
    return vexo::CallService<IChipSenseDacs>(ctx, __func__, {VEXO_ARG(sense_dac_)}, [&](IChipSenseDacs& sense) {
        // The pointer leads into the service's text and stays usable only as long as the service
        // keeps that text.
        const std::string_view name = sense.GetSenseDacName(index);
        *sense_dac_ = name.data();
    });
}

VEXO_API int vexo_chip_sense_dac_sel(vexo_ctx_t* ctx, const char* sense_dac_) {
    // Selection is by name and returns nothing but the code; there is no export here that reads
    // the selection back.
    return vexo::CallService<IChipSenseDacs>(ctx, __func__, {VEXO_ARG(sense_dac_)},
                                             [&](IChipSenseDacs& sense) { sense.SelSenseDac(sense_dac_); });
}

// Thresholds

VEXO_API int vexo_chip_threshold_count(vexo_ctx_t* ctx, int* count_) {
    return vexo::CallService<IThreshold>(ctx, __func__, {VEXO_ARG(count_)}, [&](IThreshold& thresholds) {
        // Thresholds are numbered by the service, and this count goes with the index of
        // vexo_chip_threshold_id.
        const int count = thresholds.GetThresholdCount();
        *count_ = count;
    });
}

VEXO_API int vexo_chip_threshold_id(vexo_ctx_t* ctx, int index, const char** thl_id_) {
    return vexo::CallService<IThreshold>(ctx, __func__, {VEXO_ARG(thl_id_)}, [&](IThreshold& thresholds) {
        // The service calls this text a name and the C side calls it an id; it is the same string
        // that the other threshold exports take as thl_id_.
        const std::string_view name = thresholds.GetThresholdName(index);
        *thl_id_ = name.data();
    });
}

VEXO_API int vexo_chip_threshold_is_calibrated(vexo_ctx_t* ctx, const char* thl_id_, int* calibrated_) {
    return vexo::CallService<IThreshold>(ctx, __func__, {VEXO_ARG(thl_id_), VEXO_ARG(calibrated_)},
                                         [&](IThreshold& thresholds) {
                                             // The bool is turned into exactly 1 or 0, as C
                                             // callers receive an int.
                                             const bool calibrated = thresholds.IsThresholdCalibrated(thl_id_);
                                             *calibrated_ = calibrated ? 1 : 0;
                                         });
}

VEXO_API int vexo_chip_threshold_get(vexo_ctx_t* ctx, const char* thl_id_, float* electron_volts_) {
    return vexo::CallService<IThreshold>(ctx, __func__, {VEXO_ARG(thl_id_), VEXO_ARG(electron_volts_)},
                                         [&](IThreshold& thresholds) {
                                             // The float is passed through without scaling, so the
                                             // unit is the one the service uses.
                                             const float energy = thresholds.GetThresholdValue(thl_id_);
                                             *electron_volts_ = energy;
                                         });
}

VEXO_API int vexo_chip_threshold_set(vexo_ctx_t* ctx, const char* thl_id_, float value) {
    // The value goes to the service as given, with no rounding or clamping here. It has the same
    // float type that vexo_chip_threshold_get returns, unlike the integer of the raw pair below.
    return vexo::CallService<IThreshold>(ctx, __func__, {VEXO_ARG(thl_id_)},
                                         [&](IThreshold& thresholds) { thresholds.SetThresholdValue(thl_id_, value); });
}

VEXO_API int vexo_chip_threshold_range(vexo_ctx_t* ctx, const char* thl_id_, float* min_, float* max_, float* noise_) {
    // All three outputs must be supplied, the noise level included, even when the caller wants
    // only the range.
    return vexo::CallService<IThreshold>(ctx, __func__,
                                         {VEXO_ARG(thl_id_), VEXO_ARG(min_), VEXO_ARG(max_), VEXO_ARG(noise_)},
                                         [&](IThreshold& thresholds) {
                                             // The names bind by position: minimum, maximum,
                                             // noise. A different order here would still compile
                                             // and would hand out swapped values.
                                             const auto [min, max, noise] = thresholds.GetThresholdRange(thl_id_);
                                             *min_ = min;
                                             *max_ = max;
                                             *noise_ = noise;
                                         });
}

VEXO_API int vexo_chip_threshold_raw_get(vexo_ctx_t* ctx, const char* thl_id_, int* value_) {
    return vexo::CallService<IThreshold>(ctx, __func__, {VEXO_ARG(thl_id_), VEXO_ARG(value_)},
                                         [&](IThreshold& thresholds) {
                                             // The raw value is an integer and is not converted to
                                             // or from the float threshold here; any relation
                                             // between the two lies in the service.
                                             const int value = thresholds.GetRawThresholdValue(thl_id_);
                                             *value_ = value;
                                         });
}

VEXO_API int vexo_chip_threshold_raw_set(vexo_ctx_t* ctx, const char* thl_id_, int value) {
    // The raw number is passed on unchanged and is not compared here with the range below.
    return vexo::CallService<IThreshold>(ctx, __func__, {VEXO_ARG(thl_id_)},
                                         [&](IThreshold& thresholds) { thresholds.SetRawThresholdValue(thl_id_, value); });
}

VEXO_API int vexo_chip_threshold_raw_range(vexo_ctx_t* ctx, const char* thl_id_, int* min_, int* max_) {
    return vexo::CallService<IThreshold>(ctx, __func__, {VEXO_ARG(thl_id_), VEXO_ARG(min_), VEXO_ARG(max_)},
                                         [&](IThreshold& thresholds) {
                                             // Unlike the float range, this one has two parts and
                                             // no noise value. Both ends are fetched before either
                                             // output is written.
                                             const std::pair<int, int> range = thresholds.GetRawThresholdRange(thl_id_);
                                             *min_ = range.first;
                                             *max_ = range.second;
                                         });
}

// Acquisition modes

VEXO_API int vexo_chip_mode_count(vexo_ctx_t* ctx, int* count_) {
    return vexo::CallService<IChipModes>(ctx, __func__, {VEXO_ARG(count_)}, [&](IChipModes& modes) {
        // The modes come from the same service as the polarity, so a device without IChipModes
        // supports neither group of calls.
        const int count = modes.GetAcquisitionModeCount();
        *count_ = count;
    });
}

VEXO_API int vexo_chip_mode_id(vexo_ctx_t* ctx, int index, const char** mode_) {
    return vexo::CallService<IChipModes>(ctx, __func__, {VEXO_ARG(mode_)}, [&](IChipModes& modes) {
        // The resulting text is what the two select calls expect as mode_; the index itself is not
        // accepted there.
        const std::string_view name = modes.GetAcquisitionModeName(index);
        *mode_ = name.data();
    });
}

VEXO_API int vexo_chip_mode_select(vexo_ctx_t* ctx, const char* mode_) {
    // This form passes the mode name alone. A mode that is to receive a parameter block goes
    // through vexo_chip_mode_select_ex.
    return vexo::CallService<IChipModes>(ctx, __func__, {VEXO_ARG(mode_)},
                                         [&](IChipModes& modes) { modes.SelectAcquisitionMode(mode_); });
}

// `params_` goes to the model untouched; the model knows which block its mode takes.
VEXO_API int vexo_chip_mode_select_ex(vexo_ctx_t* ctx, const char* mode_, void* params_) {
    // A null params_ is refused before the model is reached, so a call without a block belongs in
    // vexo_chip_mode_select. The pointer has no type or size attached, so the caller must supply
    // the block that matches the mode.
    return vexo::CallService<IChipModes>(ctx, __func__, {VEXO_ARG(mode_), VEXO_ARG(params_)},
                                         [&](IChipModes& modes) { modes.SelectAcquisitionModeEx(mode_, params_); });
}

}  // extern "C"
