// Any document: reading fails only with ParseException; a document that reads answers every
// chip it lists; and what the writer emits for it reads back to the same chips.
#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "rizi_detector_config_yaml.hpp"
#include "vexo_config/kolp_yaml_parser.hpp"

namespace {

using KolpYamlParser::ConfigurationData;
using KolpYamlParser::NodeMissingException;
using RiziDetectorConfig::ChipConfiguration;

// Runs one lookup and swallows only NodeMissingException, the proper answer for a chip, DAC or
// parameter the document lacks. Any other exception escapes to the fuzzer and ends the run.
template <typename F>
void Ask(F&& f) {
    try {
        f();
    } catch (const NodeMissingException&) {
    }
}

// Pass the original value as b, since the tolerance is relative to it: 1.23456789 may come back as
// 1.2345679, which is off by 1e-8 where about 6.2e-8 is allowed. Equal infinities need the a == b
// test, because their difference is NaN and would fail the last comparison.
bool SameTo8Digits(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (a == b) return true;
    return std::fabs(a - b) <= 5e-8 * std::fabs(b);
}

void AskEverything(const ConfigurationData& d, const std::string& id) {
    Ask([&] { d.getPixelConfig(id); });
    using DacGetter = unsigned (ConfigurationData::*)(const std::string&) const;
    // Each getter gets its own Ask, so one missing DAC does not keep the later getters from being
    // called.
    for (DacGetter g : {&ConfigurationData::getIkrum, &ConfigurationData::getDisc,
                        &ConfigurationData::getPreamp, &ConfigurationData::getBuffAnalogA,
                        &ConfigurationData::getBuffAnalogB, &ConfigurationData::getHist,
                        &ConfigurationData::getTHLFine, &ConfigurationData::getTHLCoarse,
                        &ConfigurationData::getVcas, &ConfigurationData::getFBK,
                        &ConfigurationData::getGND, &ConfigurationData::getTHS,
                        &ConfigurationData::getBiasLVDS, &ConfigurationData::getRefLVDS}) {
        Ask([&] { (d.*g)(id); });
    }
    using ParamGetter = double (ConfigurationData::*)(const std::string&) const;
    for (ParamGetter g : {&ConfigurationData::getA, &ConfigurationData::getB, &ConfigurationData::getW,
                          &ConfigurationData::getT, &ConfigurationData::getMinTHL}) {
        Ask([&] { (d.*g)(id); });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    RiziDetectorConfig::DetectorConfiguration model;
    bool model_ok = true;
    // The model may refuse a text with any std::exception; the parser below is held to
    // ParseException, and anything else it throws escapes.
    try {
        model.DeserializeFromData(text);
    } catch (const std::exception&) {
        model_ok = false;
    }

    // Declared outside the try block because the lookups further down still need it; the
    // assignment replaces this empty start.
    ConfigurationData parsed(nullptr);
    try {
        parsed = ConfigurationData::ParseFromData(text);
    } catch (const KolpYamlParser::ParseException&) {
        if (model_ok) VEXO_FUZZ_FAIL(  // the same text must read the same way
            "the parser refused what the model read");
        return 0;
    }
    if (!model_ok) VEXO_FUZZ_FAIL("the parser accepted what the model refused");

    const std::vector<ChipConfiguration>& chips = model.GetConfig();
    // The matrix lookup in this loop runs outside Ask, so a NodeMissingException for a listed chip
    // ends the run instead of being swallowed.
    for (const ChipConfiguration& chip : chips) {
        // Every listed chip is found (perhaps as an earlier chip whose id differs in case).
        parsed.getPixelConfig(chip.id);
        AskEverything(parsed, chip.id);
    }
    AskEverything(parsed, "absent-chip");

    // Round trip through the writer's text.
    std::string emitted;
    try {
        emitted = RiziDetectorConfig::EmitDocument(chips);
    } catch (const RiziDetectorConfig::SerializeException&) {
        return 0;
    }
    RiziDetectorConfig::DetectorConfiguration reread;
    // Not guarded by a try: a text the writer produced has to be readable, so an exception here
    // counts as a failure.
    reread.DeserializeFromData(emitted);
    const auto& back = reread.GetConfig();
    if (back.size() != chips.size()) VEXO_FUZZ_FAIL("round trip changed the number of chips");
    for (std::size_t c = 0; c < chips.size(); ++c) {
        // Ids, DACs and matrix bytes must match exactly. Parameters are compared only by count
        // here, because their text form is rounded.
        if (back[c].id != chips[c].id || back[c].dacs != chips[c].dacs ||
            back[c].matrix != chips[c].matrix || back[c].params.size() != chips[c].params.size()) {
            VEXO_FUZZ_FAIL("round trip changed a chip");
        }
        // The counts are already equal, so finding each original name in the reread chip shows
        // that both have the same set of names.
        for (const auto& [name, value] : chips[c].params) {
            const auto it = back[c].params.find(name);
            if (it == back[c].params.end() || !SameTo8Digits(it->second, value)) {
                VEXO_FUZZ_FAIL("round trip changed a parameter");
            }
        }
    }
    return 0;
}
