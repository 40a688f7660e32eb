/*
 * Answers questions about one chip by searching the chip list that a RiziDetectorConfig reader has
 * filled from YAML. Both static parse functions go through one helper that creates the reader,
 * lets it load and turns its errors into ParseException. The named getters pass a fixed name to
 * GetDac or GetParameter, which find the chip through FindChip and the value in one of its two
 * maps. No result is cached and no default is supplied: a missing chip or name throws.
 */
#include "vexo_config/kolp_yaml_parser.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

namespace KolpYamlParser {
namespace {

// Plain arithmetic instead of std::tolower keeps the result independent of the locale: 'K' (75)
// becomes 'k' (107), and the bytes of a multi-byte UTF-8 character stay as they are.
constexpr char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

// Map order decides between names that differ only in case: the first match wins.
template <typename Map>
const typename Map::mapped_type* FindIgnoringCase(const Map& map, const std::string& name) {
    // A linear walk, since the map orders its keys with regard to case and find("Ikrum") would
    // miss a key written IKRUM. The pointer returned leads into the map and lives only as long as
    // that entry.
    for (const auto& [key, value] : map) {
        if (EqualsIgnoringCase(key, name)) return &value;
    }
    return nullptr;
}

// Runs `read` on a fresh reader and wraps it only if nothing was thrown. On failure the reader is
// destroyed together with any chips it had already taken in, so no caller sees a partial list.
template <typename Read>
ConfigurationData Parse(Read read) {
    auto config = RiziDetectorConfig::DetectorConfigFactory::Create();
    try {
        read(*config);
    } catch (const std::exception& e) {
        throw ParseException(e.what());
    }
    return ConfigurationData(std::move(config));
}

}  // namespace

ConfigurationData::ConfigurationData(std::unique_ptr<RiziDetectorConfig::IDetectorConfiguration> config)
    : config_(std::move(config)) {}

ConfigurationData::ConfigurationData(ConfigurationData&& other) noexcept
    : config_(std::move(other.config_)) {}

ConfigurationData& ConfigurationData::operator=(ConfigurationData&& other) noexcept {
    // Swapping makes self-assignment harmless and hands this object's former configuration to
    // `other`, which then owns it.
    std::swap(config_, other.config_);
    return *this;
}

ConfigurationData::~ConfigurationData() = default;

ConfigurationData ConfigurationData::ParseFromFile(const std::string& path) {
    return Parse([&](RiziDetectorConfig::IDetectorConfiguration& c) { c.DeserializeFromFile(path); });
}

ConfigurationData ConfigurationData::ParseFromData(const std::string& text) {
    return Parse([&](RiziDetectorConfig::IDetectorConfiguration& c) { c.DeserializeFromData(text); });
}

const RiziDetectorConfig::ChipConfiguration& ConfigurationData::FindChip(const std::string& chipId) const {
    if (config_) {
        // The list keeps document order, so of two chips whose ids differ only in case the earlier
        // one answers, even if just the later one holds the wanted DAC.
        for (const auto& chip : config_->GetConfig()) {
            if (EqualsIgnoringCase(chip.id, chipId)) return chip;
        }
    }
    throw NodeMissingException(fmt::format("Chip configuration for id \"{}\" not found", chipId));
}

unsigned int ConfigurationData::GetDac(const std::string& chipId, const std::string& name) const {
    const auto* value = FindIgnoringCase(FindChip(chipId).dacs, name);
    if (value == nullptr) {
        throw NodeMissingException(
            fmt::format("DAC \"{}\" for chip id \"{}\" is missing", name, chipId));
    }
    return *value;
}

double ConfigurationData::GetParameter(const std::string& chipId, const std::string& name) const {
    const auto* value = FindIgnoringCase(FindChip(chipId).params, name);
    if (value == nullptr) {
        throw NodeMissingException(
            fmt::format("Parameter \"{}\" for chip id \"{}\" is missing", name, chipId));
    }
    return *value;
}

const std::vector<unsigned char>& ConfigurationData::getPixelConfig(const std::string& chipId) const {
    return FindChip(chipId).matrix;
}

// The spelling given in these getters is the one an error message shows; the document may write
// the name in any case.
unsigned int ConfigurationData::getIkrum(const std::string& id) const { return GetDac(id, "Ikrum"); }
unsigned int ConfigurationData::getDisc(const std::string& id) const { return GetDac(id, "Disc"); }
unsigned int ConfigurationData::getPreamp(const std::string& id) const { return GetDac(id, "Preamp"); }
unsigned int ConfigurationData::getBuffAnalogA(const std::string& id) const { return GetDac(id, "BuffAnalogA"); }
unsigned int ConfigurationData::getBuffAnalogB(const std::string& id) const { return GetDac(id, "BuffAnalogB"); }
unsigned int ConfigurationData::getHist(const std::string& id) const { return GetDac(id, "Hist"); }
unsigned int ConfigurationData::getTHLFine(const std::string& id) const { return GetDac(id, "THLFine"); }
unsigned int ConfigurationData::getTHLCoarse(const std::string& id) const { return GetDac(id, "THLCoarse"); }
unsigned int ConfigurationData::getVcas(const std::string& id) const { return GetDac(id, "Vcas"); }
unsigned int ConfigurationData::getFBK(const std::string& id) const { return GetDac(id, "FBK"); }
unsigned int ConfigurationData::getGND(const std::string& id) const { return GetDac(id, "GND"); }
unsigned int ConfigurationData::getTHS(const std::string& id) const { return GetDac(id, "THS"); }
unsigned int ConfigurationData::getBiasLVDS(const std::string& id) const { return GetDac(id, "BiasLVDS"); }
unsigned int ConfigurationData::getRefLVDS(const std::string& id) const { return GetDac(id, "RefLVDS"); }

double ConfigurationData::getA(const std::string& id) const { return GetParameter(id, "A"); }
double ConfigurationData::getB(const std::string& id) const { return GetParameter(id, "B"); }
double ConfigurationData::getW(const std::string& id) const { return GetParameter(id, "W"); }
double ConfigurationData::getT(const std::string& id) const { return GetParameter(id, "T"); }
double ConfigurationData::getMinTHL(const std::string& id) const { return GetParameter(id, "MinTHL"); }

}  // namespace KolpYamlParser
