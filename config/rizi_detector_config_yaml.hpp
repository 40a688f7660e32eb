// The YAML implementation of RiziDetectorConfig::IDetectorConfiguration.
#pragma once

#include <string>
#include <vector>

#include "vexo_config/rizi_detector_config.hpp"

namespace YAML {
class Node;
}

namespace RiziDetectorConfig {

class DetectorConfiguration final : public IDetectorConfiguration {
public:
    std::vector<ChipConfiguration>& GetConfig() override;
    void SetConfig(const std::vector<ChipConfiguration>& config) override;
    void DeserializeFromFile(const std::string& path) override;
    void DeserializeFromData(const std::string& text) override;
    void Serialize(const std::string& directory, const std::string& fileName) override;

private:
    void Deserialize(const YAML::Node& root);

    std::vector<ChipConfiguration> chips_;
};

// The document text that Serialize writes for these chips.
std::string EmitDocument(const std::vector<ChipConfiguration>& chips);

// Reads one chip's "matrix" text: decimal bytes separated by white space.
std::vector<std::uint8_t> ParseMatrix(const std::string& text, const std::string& chipId);

}  // namespace RiziDetectorConfig
