// The YAML detector configuration model of the second board family: a list of chips, each with
// its DAC values, calibration parameters and pixel matrix, read from YAML and written back.
//
// Document shape:
//   chip:
//     - id: C08-W0255
//       dacs: {Ikrum: 5, ...}          # name -> integer (0 or more)
//       params: {A: 1.5, ...}          # name -> real
//       matrix: "0 12 255 ..."         # one byte per pixel, decimal, white-space separated
// Other keys are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace RiziDetectorConfig {

struct ChipConfiguration {
    std::string id;
    std::map<std::string, unsigned> dacs;
    std::map<std::string, double> params;
    std::vector<std::uint8_t> matrix;  // in file order
};

namespace DetectorConfigFileNodes {
inline constexpr const char* Chip = "chip";
inline constexpr const char* ChipId = "id";
inline constexpr const char* ChipDacs = "dacs";
inline constexpr const char* ChipParameters = "params";
inline constexpr const char* ChipMatrix = "matrix";
}  // namespace DetectorConfigFileNodes

// Raised when a configuration cannot be written: a chip id that cannot name a file inside the
// target directory, or a file that cannot be opened or written.
class SerializeException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IDetectorConfiguration {
public:
    virtual ~IDetectorConfiguration() = default;

    // Chips in document order.
    virtual std::vector<ChipConfiguration>& GetConfig() = 0;
    virtual void SetConfig(const std::vector<ChipConfiguration>& config) = 0;

    // Both empty the list first; a failure (any exception: yaml-cpp's, std::invalid_argument
    // "stoi" for a matrix token that is no number, std::out_of_range for a value outside its
    // range) leaves the chips read before the failing one.
    virtual void DeserializeFromFile(const std::string& path) = 0;
    virtual void DeserializeFromData(const std::string& text) = 0;

    // Writes the list to directory + fileName, joined as they are (no separator is added). An
    // empty fileName names the file after the first chip: its id + ".yaml"; such an id must be
    // a plain file name. Throws SerializeException when nothing or not all could be written.
    virtual void Serialize(const std::string& directory, const std::string& fileName) = 0;
};

class DetectorConfigFactory {
public:
    static std::unique_ptr<IDetectorConfiguration> Create();
};

}  // namespace RiziDetectorConfig
