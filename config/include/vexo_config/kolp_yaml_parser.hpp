// Per-chip answers of a YAML chip configuration of the second board family. Chip ids, DAC and
// parameter names are matched without regard to (ASCII) case; when several names of a chip
// match, the first in byte-wise order wins (IKRUM before Ikrum).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexo_config/rizi_detector_config.hpp"

namespace KolpYamlParser {

// Reading failed; carries the reader's own text.
class ParseException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A chip, DAC or parameter is absent from the configuration.
class NodeMissingException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ConfigurationData {
public:
    explicit ConfigurationData(std::unique_ptr<RiziDetectorConfig::IDetectorConfiguration> config);
    ConfigurationData(ConfigurationData&& other) noexcept;
    ConfigurationData& operator=(ConfigurationData&& other) noexcept;
    ConfigurationData(const ConfigurationData&) = delete;
    ConfigurationData& operator=(const ConfigurationData&) = delete;
    ~ConfigurationData();

    // Only a complete reading makes a ConfigurationData; any failure is a ParseException.
    static ConfigurationData ParseFromFile(const std::string& path);
    static ConfigurationData ParseFromData(const std::string& text);

    // Valid while this object lives and is not moved from.
    const std::vector<unsigned char>& getPixelConfig(const std::string& chipId) const;

    unsigned int getIkrum(const std::string& chipId) const;
    unsigned int getDisc(const std::string& chipId) const;
    unsigned int getPreamp(const std::string& chipId) const;
    unsigned int getBuffAnalogA(const std::string& chipId) const;
    unsigned int getBuffAnalogB(const std::string& chipId) const;
    unsigned int getHist(const std::string& chipId) const;
    unsigned int getTHLFine(const std::string& chipId) const;
    unsigned int getTHLCoarse(const std::string& chipId) const;
    unsigned int getVcas(const std::string& chipId) const;
    unsigned int getFBK(const std::string& chipId) const;
    unsigned int getGND(const std::string& chipId) const;
    unsigned int getTHS(const std::string& chipId) const;
    unsigned int getBiasLVDS(const std::string& chipId) const;
    unsigned int getRefLVDS(const std::string& chipId) const;

    double getA(const std::string& chipId) const;
    double getB(const std::string& chipId) const;
    double getW(const std::string& chipId) const;
    double getT(const std::string& chipId) const;
    double getMinTHL(const std::string& chipId) const;

private:
    const RiziDetectorConfig::ChipConfiguration& FindChip(const std::string& chipId) const;
    unsigned int GetDac(const std::string& chipId, const std::string& name) const;
    double GetParameter(const std::string& chipId, const std::string& name) const;

    // Null only after being moved from; then no chip is found.
    std::unique_ptr<RiziDetectorConfig::IDetectorConfiguration> config_;
};

}  // namespace KolpYamlParser
