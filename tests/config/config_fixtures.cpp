/*
 * Builds XML and YAML chip configurations from a seed, and offers a temporary directory and
 * whole-file reads and writes. The same seed gives the same document, so a test can recompute the
 * expected values instead of storing them. The complete builders stack on smaller ones: generated
 * bytes are turned into text, placed among the other settings and then laid out as a document.
 */
#include "config_fixtures.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vexo_config/base64.hpp"

namespace vexo_config_test {
namespace {

// A linear congruential step modulo 2^32. The lowest bits of such a state repeat quickly (bit 0
// merely alternates), so the low eight are dropped.
std::uint32_t NextRandom(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// A single pass over the input, so the ampersand of an inserted entity is not escaped again.
// Quotes stay as they are, which suits element text but not attributes.
std::string EscapeXml(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

// The byte taken is bits 8 to 15 of the state, and the low 16 bits run through all 65,536 values
// before repeating. Each byte value therefore occurs exactly 256 times, whatever the seed.
// Changing the size or the generator's constants can break this. Seed 0 starts from state 1 and
// yields 89 first.
std::vector<std::uint8_t> GeneratedPixelBytes(unsigned seed) {
    std::vector<std::uint8_t> bytes(65536);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(NextRandom(state));
    return bytes;
}

// The texts vary in form on purpose of coverage: signs, exponents and surrounding spaces all
// occur, and XmlDocument writes them untrimmed.
std::vector<Leaf> CompleteChipLeaves(std::string_view pixelConfigBase64) {
    return {
        {"BinaryPixelCfg", std::string(pixelConfigBase64)},
        {"Polarity", "true"},
        {"SensorType", "Si p-on-n"},
        {"SensorThickness", "300"},
        {"SensorPitch", "55"},
        {"twc", "-12"},
        {"twd", "7"},
        {"Threshold", "4.25"},
        {"MinThreshold", "2.5e0"},
        {"PreampOn", "128"},
        {"PreampOff", "8"},
        {"NCas", "128"},
        {"Ikrum", "15"},
        {"Fbk", "164"},
        {"THLFine", "400"},
        {"THLCoarse", "7"},
        {"DiscS1On", "100"},
        {"DiscS1Off", "14"},
        {"DiscS2On", "128"},
        {"DiscS2Off", "8"},
        {"PixelDac", "128"},
        {"TpBuffIn", "128"},
        {"TpBuffOut", "128"},
        {"TpCoarse", "100"},
        {"TpFine", "256"},
        {"CpPll", "128"},
        {"PllVCntrl", "128"},
        {"ThresholdCalibCoeffA", "0.0625"},
        {"ThresholdCalibCoeffB", "-1234.5"},
        {"ThresholdCalibCoeffW", "1e-3"},
        {"ThresholdCalibCoeffT", "  3.75 "},
        {"ThresholdCalibCoeffIkrum", "15"},
    };
}

// Only leaf texts are escaped; root, chipId and leaf names must already be valid element names.
// Indentation goes between elements, never inside a leaf.
std::string XmlDocument(std::string_view root, std::string_view chipId,
                        const std::vector<Leaf>& leaves) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<";
    doc.append(root).append(">\n  <").append(chipId).append(">\n");
    for (const Leaf& leaf : leaves) {
        doc.append("    <").append(leaf.name).append(">");
        doc.append(EscapeXml(leaf.text));
        doc.append("</").append(leaf.name).append(">\n");
    }
    doc.append("  </").append(chipId).append(">\n</").append(root).append(">\n");
    return doc;
}

std::string CompleteXmlDocument(std::string_view chipId, unsigned seed) {
    return XmlDocument("xml", chipId,
                       CompleteChipLeaves(vexo_config::Base64Encode(GeneratedPixelBytes(seed))));
}

// The position is the index given to CompleteYamlDac, so reordering changes the values: THLFine at
// 6 gets 306 for seed 3.
const std::vector<std::string> kYamlDacNames = {
    "Ikrum", "Disc", "Preamp", "BuffAnalogA", "BuffAnalogB", "Hist", "THLFine",
    "THLCoarse", "Vcas", "FBK", "GND", "THS", "BiasLVDS", "RefLVDS"};
const std::vector<std::string> kYamlParamNames = {"A", "B", "W", "T", "MinTHL"};

std::vector<std::uint8_t> GeneratedMatrix(unsigned seed) {
    std::vector<std::uint8_t> matrix(65536);
    std::uint32_t state = seed * 40503u + 7;
    for (auto& b : matrix) b = static_cast<std::uint8_t>(NextRandom(state));
    return matrix;
}

// The separator precedes every number but the first, so {0, 17, 255} gives "0 17 255" and an empty
// matrix gives empty text. Four characters per byte suffice for three digits and a one-character
// separator.
std::string MatrixText(const std::vector<std::uint8_t>& matrix, std::string_view separator) {
    std::string text;
    text.reserve(matrix.size() * 4);
    for (std::size_t i = 0; i < matrix.size(); ++i) {
        if (i > 0) text.append(separator);
        text.append(std::to_string(matrix[i]));
    }
    return text;
}

unsigned CompleteYamlDac(unsigned seed, std::size_t index) {
    return seed * 100 + static_cast<unsigned>(index);
}

// Eighths are exact in binary, so tests can compare for equality: seed 2, index 3 is 2.375.
double CompleteYamlParam(unsigned seed, std::size_t index) {
    return seed + static_cast<double>(index) / 8.0;
}

YamlChip CompleteYamlChip(std::string id, unsigned seed) {
    YamlChip chip;
    chip.id = std::move(id);
    for (std::size_t k = 0; k < kYamlDacNames.size(); ++k) {
        chip.dacs.emplace_back(kYamlDacNames[k], std::to_string(CompleteYamlDac(seed, k)));
    }
    for (std::size_t k = 0; k < kYamlParamNames.size(); ++k) {
        std::ostringstream value;
        // The stream's default six significant digits write these values exactly for seeds below
        // 1000.
        value << CompleteYamlParam(seed, k);
        chip.params.emplace_back(kYamlParamNames[k], value.str());
    }
    chip.matrix = MatrixText(GeneratedMatrix(seed));
    return chip;
}

std::string YamlDocument(const std::vector<YamlChip>& chips) {
    std::string doc = "# generated chip configuration\nchip:\n";
    for (const YamlChip& chip : chips) {
        // This key opens the list item, so the keys after it keep their indentation whether or not
        // an id follows.
        doc += "  - comment: ignored key\n";
        if (chip.hasId) doc += "    id: " + chip.id + "\n";
        doc += "    dacs:\n";
        for (const auto& [name, value] : chip.dacs) doc += "      " + name + ": " + value + "\n";
        // Without the braces an empty section would parse as null instead of an empty map.
        if (chip.dacs.empty()) doc += "      {}\n";
        doc += "    params:\n";
        for (const auto& [name, value] : chip.params) doc += "      " + name + ": " + value + "\n";
        if (chip.params.empty()) doc += "      {}\n";
        // The quotes keep the numbers one string scalar; the text itself is not escaped.
        if (chip.hasMatrix) doc += "    matrix: \"" + chip.matrix + "\"\n";
    }
    return doc;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexo-config-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real name only after it
    // succeeds.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Binary mode keeps line endings unchanged; an empty file gives an empty string.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace vexo_config_test
