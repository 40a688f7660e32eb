// Writes the fuzzers' seed corpus into <dir>/base64, <dir>/tamso_xml and <dir>/kolp_yaml.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config_fixtures.hpp"
#include "vexo_config/base64.hpp"

namespace fs = std::filesystem;
using namespace vexo_config_test;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    // Creates the kind's directory on demand, so the corpus directory need not exist beforehand.
    auto put = [&](const char* kind, const std::string& name, const std::string& content) {
        fs::create_directories(root / kind);
        WriteFile(root / kind / name, content);
    };

    const auto pixels = GeneratedPixelBytes(1);
    // 100 bytes are 33 groups of three and one byte over, so their encoding has 136 characters and
    // ends in two padding signs.
    const std::vector<std::uint8_t> some(pixels.begin(), pixels.begin() + 100);
    put("base64", "empty", "");
    // This seed and the next two cover two, one and no padding characters.
    put("base64", "one", "Zg==");
    put("base64", "two", "Zm8=");
    put("base64", "three", "Zm9vYmFy");
    put("base64", "hundred", vexo_config::Base64Encode(some));

    put("tamso_xml", "complete", CompleteXmlDocument("W0005_K06", 1));
    // Valid Base64, but it holds only three bytes of matrix.
    put("tamso_xml", "short-matrix", XmlDocument("xml", "W0005_K06", CompleteChipLeaves("AAAA")));
    put("tamso_xml", "few-leaves",
        XmlDocument("xml", "C1", {{"Polarity", "false"}, {"Ikrum", " 15"}, {"Threshold", "1e3"},
                                  {"BinaryPixelCfg", vexo_config::Base64Encode(some)}}));
    put("tamso_xml", "malformed", "<xml><C1><Ikrum>15</C1></xml>");

    std::vector<YamlChip> four;
    // Ids run from C00-W0255 to C03-W0255 with seeds 1 to 4.
    for (unsigned c = 0; c < 4; ++c) {
        YamlChip chip = CompleteYamlChip("C0" + std::to_string(c) + "-W0255", c + 1);
        chip.matrix = "0 1 2 255 \t17\n 128";
        four.push_back(chip);
    }
    put("kolp_yaml", "one-chip", YamlDocument({four[0]}));
    put("kolp_yaml", "four-chips", YamlDocument(four));
    // Flow style with two DAC keys that differ only in case, an infinity, a negative exponent and
    // a trailing blank in the matrix.
    put("kolp_yaml", "flow", "chip: [{id: A01, dacs: {Ikrum: 5, IKRUM: 6}, params: {A: .inf, b: -1.5e-3}, matrix: '1 2 3 '}]\n");
    put("kolp_yaml", "no-chip", "other: 1\n");
    return 0;
}
