// Configuration documents built by code, so that tests and the fuzzers' seed corpus share them
// and no large file sits in the repository.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo_config_test {

// ---- XML (first family)

struct Leaf {
    std::string name;
    std::string text;
};

// 65,536 bytes, one per pixel, covering every byte value (bits 6 and 7 included).
std::vector<std::uint8_t> GeneratedPixelBytes(unsigned seed);

// Every leaf of a chip element, with the values that kCompleteChip* below describe, and
// "BinaryPixelCfg" holding `pixelConfigBase64`.
std::vector<Leaf> CompleteChipLeaves(std::string_view pixelConfigBase64);

// <root><chipId><leaf>text</leaf>...</chipId></root>. Texts are escaped.
std::string XmlDocument(std::string_view root, std::string_view chipId,
                        const std::vector<Leaf>& leaves);

// The complete one-chip document: root "xml", chip `chipId`, pixels GeneratedPixelBytes(seed).
std::string CompleteXmlDocument(std::string_view chipId, unsigned seed);

// ---- YAML (second family)

struct YamlChip {
    std::string id;
    // Kept as text and in order, so documents can repeat keys or carry malformed values.
    std::vector<std::pair<std::string, std::string>> dacs;
    std::vector<std::pair<std::string, std::string>> params;
    std::string matrix;  // the "matrix" scalar as written (without quotes)
    bool hasId = true;
    bool hasMatrix = true;
};

std::vector<std::uint8_t> GeneratedMatrix(unsigned seed);
std::string MatrixText(const std::vector<std::uint8_t>& matrix, std::string_view separator = " ");

// The fourteen DACs and five parameters the parser asks for, with values derived from `seed`
// (DAC k is seed * 100 + k; parameter k is seed + k / 8.0), and GeneratedMatrix(seed).
YamlChip CompleteYamlChip(std::string id, unsigned seed);
unsigned CompleteYamlDac(unsigned seed, std::size_t index);
double CompleteYamlParam(unsigned seed, std::size_t index);
extern const std::vector<std::string> kYamlDacNames;
extern const std::vector<std::string> kYamlParamNames;

std::string YamlDocument(const std::vector<YamlChip>& chips);

// ---- files

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The directory with a trailing "/", as the YAML writer wants it.
    std::string prefix() const { return path_.string() + "/"; }

private:
    std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, std::string_view content);
std::string ReadFile(const std::filesystem::path& path);

}  // namespace vexo_config_test
