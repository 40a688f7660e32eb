/*
 * Checks the YAML chip configuration in both directions: documents built from fixture chips are
 * parsed and queried through ConfigurationData, and chip lists are written by the
 * DetectorConfigFactory objects and read back. Fixture values are derived from a seed, so a test
 * can recompute what a chip should answer instead of storing it. The reading tests cover lookup by
 * name, separators, refusals and moves; the writing tests cover precision, file naming, and names
 * or targets that must be refused. Failures are mostly checked by exception type and message text,
 * so rewording a message in the library can break tests here. Each test that touches the disk uses
 * its own temporary directory.
 */
#include "vexo_config/kolp_yaml_parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config_fixtures.hpp"
#include "vexo_config/rizi_detector_config.hpp"

namespace {

using KolpYamlParser::ConfigurationData;
using KolpYamlParser::NodeMissingException;
using KolpYamlParser::ParseException;
using RiziDetectorConfig::ChipConfiguration;
using RiziDetectorConfig::DetectorConfigFactory;
using RiziDetectorConfig::SerializeException;
using vexo_config_test::CompleteYamlChip;
using vexo_config_test::YamlChip;
using vexo_config_test::YamlDocument;

using DacGetter = unsigned int (ConfigurationData::*)(const std::string&) const;
using ParamGetter = double (ConfigurationData::*)(const std::string&) const;

// In the order of kYamlDacNames / kYamlParamNames.
const DacGetter kDacGetters[] = {
    &ConfigurationData::getIkrum,    &ConfigurationData::getDisc,
    &ConfigurationData::getPreamp,   &ConfigurationData::getBuffAnalogA,
    &ConfigurationData::getBuffAnalogB, &ConfigurationData::getHist,
    &ConfigurationData::getTHLFine,  &ConfigurationData::getTHLCoarse,
    &ConfigurationData::getVcas,     &ConfigurationData::getFBK,
    &ConfigurationData::getGND,      &ConfigurationData::getTHS,
    &ConfigurationData::getBiasLVDS, &ConfigurationData::getRefLVDS,
};
// ExpectCompleteChip uses one index for the getter, the fixture value and the printed name, so a
// getter inserted out of order would be compared with another parameter's value.
const ParamGetter kParamGetters[] = {
    &ConfigurationData::getA, &ConfigurationData::getB, &ConfigurationData::getW,
    &ConfigurationData::getT, &ConfigurationData::getMinTHL,
};

// The caller names E and the compiler deduces F. An exception of another type is not caught and
// fails the test by itself. If nothing is thrown, the failure is recorded and an empty string
// comes back, so the caller's own checks still run.
template <typename E, typename F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        // Returns a std::string copy, because the text behind what() belongs to the exception and
        // ends with it.
        return e.what();
    }
    ADD_FAILURE() << "expected exception not thrown";
    return {};
}

// The seed must be the one the chip was built with by CompleteYamlChip, since the expected DACs,
// parameters and matrix are all recomputed from it.
void ExpectCompleteChip(const ConfigurationData& data, const std::string& id, unsigned seed) {
    SCOPED_TRACE(id);
    // The getter is copied out of the table first: g++ 12's bounds sanitizer miscompiles a
    // call through an indexed member-pointer array.
    for (std::size_t k = 0; k < std::size(kDacGetters); ++k) {
        const DacGetter get = kDacGetters[k];
        EXPECT_EQ((data.*get)(id), vexo_config_test::CompleteYamlDac(seed, k))
            << vexo_config_test::kYamlDacNames[k];
    }
    for (std::size_t k = 0; k < std::size(kParamGetters); ++k) {
        const ParamGetter get = kParamGetters[k];
        EXPECT_DOUBLE_EQ((data.*get)(id), vexo_config_test::CompleteYamlParam(seed, k))
            << vexo_config_test::kYamlParamNames[k];
    }
    EXPECT_EQ(data.getPixelConfig(id), vexo_config_test::GeneratedMatrix(seed));
}

// ---- reading

TEST(KolpYaml, OneAndFourChipDocumentsFromTextAndFile) {
    const std::vector<std::vector<std::string>> layouts = {
        {"C08-W0255"}, {"C08-W0255", "D09-W0255", "E10-W0255", "F11-W0255"}};
    for (const auto& ids : layouts) {
        std::vector<YamlChip> chips;
        // Each chip gets its own seed, c + 1, so an answer taken from the wrong chip does not
        // match.
        for (unsigned c = 0; c < ids.size(); ++c) chips.push_back(CompleteYamlChip(ids[c], c + 1));
        const std::string text = YamlDocument(chips);

        vexo_config_test::TempDir dir;
        vexo_config_test::WriteFile(dir.path() / "chips.yml", text);
        ConfigurationData from_text = ConfigurationData::ParseFromData(text);
        ConfigurationData from_file = ConfigurationData::ParseFromFile((dir.path() / "chips.yml").string());
        // Text and file input go through the same checks, so the two entry points cannot drift
        // apart unnoticed.
        for (const ConfigurationData* data : {&from_text, &from_file}) {
            for (unsigned c = 0; c < ids.size(); ++c) ExpectCompleteChip(*data, ids[c], c + 1);
        }
    }
}

TEST(KolpYaml, LookupsIgnoreCase) {
    YamlChip chip = CompleteYamlChip("C08-W0255", 2);
    // IKRUM_X sorts before ikrum, so a lookup that compared only the beginning of a name would
    // return 1 instead of 11.
    chip.dacs = {{"ikrum", "11"}, {"DISC", "12"}, {"IKRUM_X", "1"}};
    chip.params = {{"minthl", "0.5"}, {"a", "-2"}};
    YamlChip both = CompleteYamlChip("BOTH", 3);
    // Byte-wise order puts IKRUM before Ikrum, whatever the document order.
    both.dacs = {{"Ikrum", "21"}, {"IKRUM", "22"}, {"ikrum", "23"}};
    // 'T' has a smaller byte value than 't', so the expected answer is 2.0 although 1.0 stands
    // first in the document.
    both.params = {{"t", "1.0"}, {"T", "2.0"}};
    const ConfigurationData data = ConfigurationData::ParseFromData(YamlDocument({chip, both}));

    // Returning double lets unsigned DACs and real parameters share one table; the small integers
    // used here convert exactly.
    struct Case {
        std::string name;
        std::function<double()> get;
        double expected;
    };
    const Case cases[] = {
        {"chip id case-blind", [&] { return data.getIkrum("c08-w0255"); }, 11},
        {"chip id upper", [&] { return data.getIkrum("C08-W0255"); }, 11},
        {"DAC name case-blind", [&] { return data.getDisc("c08-w0255"); }, 12},
        {"parameter case-blind", [&] { return data.getMinTHL("C08-w0255"); }, 0.5},
        {"parameter single letter", [&] { return data.getA("c08-W0255"); }, -2},
        {"first in key order wins", [&] { return data.getIkrum("both"); }, 22},
        {"first parameter in key order wins", [&] { return data.getT("Both"); }, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(c.get(), c.expected);
    }
    EXPECT_EQ(data.getPixelConfig("c08-w0255"), vexo_config_test::GeneratedMatrix(2));
}

TEST(KolpYaml, MissingChipDacOrParameter) {
    YamlChip chip = CompleteYamlChip("C08-W0255", 1);
    // Positions 5 and 4 rely on the fixture listing its entries in the order of kDacGetters and
    // kParamGetters. If that order changes, another entry is removed and the messages below no
    // longer fit.
    chip.dacs.erase(chip.dacs.begin() + 5);      // Hist
    chip.params.erase(chip.params.begin() + 4);  // MinTHL
    const ConfigurationData data = ConfigurationData::ParseFromData(YamlDocument({chip}));
    const ConfigurationData empty = ConfigurationData::ParseFromData("other: 1\n");

    struct Case {
        std::string name;
        std::function<void()> call;
        std::string message;
    };
    // The messages repeat the id as the caller typed it, not as the document spells it: the DAC
    // case expects "c08-w0255" for chip C08-W0255. The DAC or parameter name appears in the
    // getter's spelling. An id one character too long or too short must not match.
    const Case cases[] = {
        {"extra trailing character", [&] { data.getIkrum("c08-w02555"); },
         "Chip configuration for id \"c08-w02555\" not found"},
        {"shorter id", [&] { data.getPixelConfig("C08-W025"); },
         "Chip configuration for id \"C08-W025\" not found"},
        {"document without chip", [&] { empty.getA("C08-W0255"); },
         "Chip configuration for id \"C08-W0255\" not found"},
        {"document without chip, matrix", [&] { empty.getPixelConfig("X"); },
         "Chip configuration for id \"X\" not found"},
        {"DAC", [&] { data.getHist("c08-w0255"); },
         "DAC \"Hist\" for chip id \"c08-w0255\" is missing"},
        {"parameter", [&] { data.getMinTHL("C08-W0255"); },
         "Parameter \"MinTHL\" for chip id \"C08-W0255\" is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MessageOf<NodeMissingException>(c.call), c.message);
    }
    // Removing one DAC must leave the others readable; index 0 is Ikrum.
    EXPECT_EQ(data.getIkrum("C08-W0255"), vexo_config_test::CompleteYamlDac(1, 0));
}

TEST(KolpYaml, RepeatedDacKeepsTheFirstValue) {
    YamlChip chip = CompleteYamlChip("A01", 1);
    // The same key twice, with equal case, is accepted and not reported; the later 6 must not
    // replace the 5.
    chip.dacs = {{"Ikrum", "5"}, {"Ikrum", "6"}};
    const ConfigurationData data = ConfigurationData::ParseFromData(YamlDocument({chip}));
    EXPECT_EQ(data.getIkrum("A01"), 5u);
}

TEST(KolpYaml, MatrixSeparators) {
    const auto matrix = vexo_config_test::GeneratedMatrix(4);
    struct Case {
        std::string name;
        std::string text;  // inside a double-quoted scalar, so \t and \n are escapes
        std::vector<std::uint8_t> expected;
    };
    // Any run of blanks, tabs and line breaks separates values, also before the first and after
    // the last. A text without values gives an empty matrix, not an error. Numbers are decimal, so
    // 007 is 7, and -0 passes the range check because it is plain 0.
    const Case cases[] = {
        {"single spaces", vexo_config_test::MatrixText(matrix), matrix},
        {"tabs and line breaks", "\\t" + vexo_config_test::MatrixText(matrix, "\\t\\n  \\r\\n") + "\\n", matrix},
        {"empty", "", {}},
        {"only white space", " \\t\\n ", {}},
        {"signs and leading zeros", "+7 -0 007 255", {7, 0, 7, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        YamlChip chip = CompleteYamlChip("A01", 1);
        chip.matrix = c.text;
        const ConfigurationData data = ConfigurationData::ParseFromData(YamlDocument({chip}));
        EXPECT_EQ(data.getPixelConfig("A01"), c.expected);
    }
}

TEST(KolpYaml, RefusedDocuments) {
    struct Case {
        std::string name;
        // Applied to an otherwise complete chip, so the one change is the only reason for the
        // refusal.
        std::function<void(YamlChip&)> change;
        std::string message_part;  // "" when yaml-cpp's own text is all we can rely on
    };
    // std::stoi alone would read "15abc" as 15, so the reader has to notice the unread rest. 256
    // and -1 convert well but do not fit a byte, and they get a message of their own that names
    // the value and the chip. The DAC 3000000000 would fit 32 unsigned bits, yet it is refused
    // because it lies above the int limit of 2147483647.
    const Case cases[] = {
        {"missing id", [](YamlChip& c) { c.hasId = false; }, "id"},
        {"missing matrix", [](YamlChip& c) { c.hasMatrix = false; }, "matrix"},
        {"matrix token with trailing garbage", [](YamlChip& c) { c.matrix = "1 15abc 3"; }, "stoi"},
        {"matrix token without digits", [](YamlChip& c) { c.matrix = "1 x 3"; }, "stoi"},
        {"matrix token beyond int", [](YamlChip& c) { c.matrix = "1 99999999999 3"; }, "stoi"},
        {"matrix token 256", [](YamlChip& c) { c.matrix = "1 256 3"; },
         "Matrix value 256 of chip \"A01\" is outside 0 to 255"},
        {"matrix token 300", [](YamlChip& c) { c.matrix = "300"; },
         "Matrix value 300 of chip \"A01\" is outside 0 to 255"},
        {"matrix token -1", [](YamlChip& c) { c.matrix = "0 -1"; },
         "Matrix value -1 of chip \"A01\" is outside 0 to 255"},
        {"negative DAC", [](YamlChip& c) { c.dacs = {{"Ikrum", "-5"}}; },
         "DAC \"Ikrum\" of chip \"A01\" has the negative value -5"},
        {"DAC with trailing garbage", [](YamlChip& c) { c.dacs = {{"Ikrum", "15abc"}}; }, ""},
        {"DAC that is a real", [](YamlChip& c) { c.dacs = {{"Ikrum", "1.5"}}; }, ""},
        {"DAC beyond int", [](YamlChip& c) { c.dacs = {{"Ikrum", "3000000000"}}; }, ""},
        {"parameter that is no number", [](YamlChip& c) { c.params = {{"A", "abc"}}; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        YamlChip chip = CompleteYamlChip("A01", 1);
        c.change(chip);
        const std::string text = YamlDocument({chip});
        const std::string message =
            MessageOf<ParseException>([&] { ConfigurationData::ParseFromData(text); });
        EXPECT_FALSE(message.empty());
        // Finding an empty string succeeds at position 0, so for cases without a message part only
        // the check for a non-empty message above says anything.
        EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    }

    // Written by hand because these shapes are wrong in structure, not in a value: a map or scalar
    // where a list of chips belongs, or a list where a map or text belongs.
    const std::pair<std::string, std::string> malformed[] = {
        {"syntax error", "chip: [\n"},
        {"chip is a map", "chip:\n  id: A01\n  matrix: \"1\"\n"},
        {"chip entry is a scalar", "chip:\n  - A01\n"},
        {"dacs is a sequence", "chip:\n  - id: A01\n    dacs: [1, 2]\n    matrix: \"1\"\n"},
        {"matrix is a sequence", "chip:\n  - id: A01\n    matrix: [1, 2]\n"},
    };
    for (const auto& [name, text] : malformed) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(MessageOf<ParseException>([&] { ConfigurationData::ParseFromData(text); }).empty());
    }

    vexo_config_test::TempDir dir;
    // A file that cannot be opened is reported with the same exception type as bad content, so
    // callers need only one handler.
    EXPECT_FALSE(MessageOf<ParseException>([&] {
                     ConfigurationData::ParseFromFile((dir.path() / "absent.yml").string());
                 }).empty());
}

TEST(KolpYaml, AbsentOrNullMapsAreEmpty) {
    // A01 leaves out both maps; B02 has a null dacs and an empty params. In each case the chip
    // itself is found and only the single entry is reported missing.
    const ConfigurationData data = ConfigurationData::ParseFromData(
        "chip:\n  - id: A01\n    matrix: \"1 2\"\n  - id: B02\n    dacs:\n    params: {}\n    matrix: \"\"\n");
    EXPECT_EQ(MessageOf<NodeMissingException>([&] { data.getIkrum("A01"); }),
              "DAC \"Ikrum\" for chip id \"A01\" is missing");
    EXPECT_EQ(MessageOf<NodeMissingException>([&] { data.getA("B02"); }),
              "Parameter \"A\" for chip id \"B02\" is missing");
    EXPECT_EQ(data.getPixelConfig("A01"), (std::vector<unsigned char>{1, 2}));
    EXPECT_TRUE(data.getPixelConfig("b02").empty());
}

TEST(KolpYaml, FailedReadingKeepsTheChipsBeforeTheFailure) {
    YamlChip good = CompleteYamlChip("A01", 1);
    YamlChip bad = CompleteYamlChip("B02", 2);
    bad.matrix = "1 2 x";
    auto config = DetectorConfigFactory::Create();
    // The stale chip shows that reading drops the old list even when it fails later. What remains
    // is A01, which was complete before the bad token in B02; B02 itself is not kept half filled.
    config->SetConfig({ChipConfiguration{"stale", {}, {}, {}}});
    EXPECT_ANY_THROW(config->DeserializeFromData(YamlDocument({good, bad})));
    ASSERT_EQ(config->GetConfig().size(), 1u);
    EXPECT_EQ(config->GetConfig()[0].id, "A01");
    EXPECT_EQ(config->GetConfig()[0].matrix, vexo_config_test::GeneratedMatrix(1));
}

TEST(KolpYaml, MovingTakesTheConfigurationAlong) {
    ConfigurationData a = ConfigurationData::ParseFromData(YamlDocument({CompleteYamlChip("A01", 1)}));
    ConfigurationData b = ConfigurationData::ParseFromData(YamlDocument({CompleteYamlChip("B02", 2)}));
    a = std::move(b);
    ExpectCompleteChip(a, "B02", 2);
    ExpectCompleteChip(b, "A01", 1);  // the move assignment exchanges the two
    // Move construction, unlike the assignment above, leaves its source empty. A lookup on that
    // source must throw NodeMissingException like any unknown chip and not touch a missing object.
    ConfigurationData c(std::move(a));
    ExpectCompleteChip(c, "B02", 2);
    EXPECT_THROW(a.getIkrum("B02"), NodeMissingException);  // NOLINT: moved-from is empty
}

// ---- writing

ChipConfiguration Chip(std::string id, unsigned seed) {
    // The values probe the number format: nine digits in A for seed 1, a negative B, a very small
    // T with endless digits, a W of eleven digits, and zeros. W may come back as 12345679000,
    // which is 88 off where about 617 is allowed.
    ChipConfiguration chip;
    chip.id = std::move(id);
    chip.dacs = {{"Ikrum", seed}, {"THLCoarse", 7}, {"THLFine", 400 + seed}, {"Zero", 0}};
    chip.params = {{"A", 0.123456789 * seed}, {"B", -98765.4321}, {"T", 1.0e-7 / 3},
                   {"W", 12345678912.0}, {"MinTHL", 0.0}};
    chip.matrix = vexo_config_test::GeneratedMatrix(seed);
    return chip;
}

// b is the value that was written, a the one read back. For b = 0 the tolerance is 0, so only an
// exact zero passes, by the first test.
bool EqualTo8Digits(double a, double b) {
    if (a == b) return true;
    return std::fabs(a - b) <= 5e-8 * std::fabs(b);
}

TEST(KolpYamlSerialize, RoundTripsToEightDigits) {
    for (const std::size_t count : {1u, 4u}) {
        SCOPED_TRACE(count);
        std::vector<ChipConfiguration> chips;
        for (unsigned c = 0; c < count; ++c) chips.push_back(Chip("W" + std::to_string(c) + "-K0" + std::to_string(c), c + 1));
        // The last chip has no matrix. With a count of 1 that is the only chip, so an empty matrix
        // is tested both alone and after filled ones.
        chips.back().matrix.clear();

        vexo_config_test::TempDir dir;
        auto config = DetectorConfigFactory::Create();
        config->SetConfig(chips);
        // An empty file name means the file is named after the first chip's id, with ".yaml"
        // added.
        config->Serialize(dir.prefix(), "");
        const auto path = dir.path() / (chips.front().id + ".yaml");
        ASSERT_TRUE(std::filesystem::exists(path));

        auto reread = DetectorConfigFactory::Create();
        reread->DeserializeFromFile(path.string());
        const auto& back = reread->GetConfig();
        // Must stop the test on failure, because the loop below indexes back with the positions of
        // chips.
        ASSERT_EQ(back.size(), chips.size());
        for (std::size_t c = 0; c < chips.size(); ++c) {
            EXPECT_EQ(back[c].id, chips[c].id);
            EXPECT_EQ(back[c].dacs, chips[c].dacs);
            EXPECT_EQ(back[c].matrix, chips[c].matrix);
            ASSERT_EQ(back[c].params.size(), chips[c].params.size());
            for (const auto& [name, value] : chips[c].params) {
                // Checked with ASSERT because at() on a missing name would throw.
                ASSERT_TRUE(back[c].params.contains(name));
                const double read = back[c].params.at(name);
                EXPECT_TRUE(EqualTo8Digits(read, value)) << name << ": " << read << " vs " << value;
                // Eight digits, not more: 0.123456789 comes back rounded.
                if (name == "A" && c == 0) {
                    // Only seed 1 has exactly 0.123456789 here; it is read back as 0.12345679.
                    EXPECT_NE(read, value);
                }
            }
        }
    }
}

TEST(KolpYamlSerialize, WritesEveryMatrixByteFollowedByASpace) {
    vexo_config_test::TempDir dir;
    auto config = DetectorConfigFactory::Create();
    // 4000000000 does not fit a signed 32-bit int and would appear as -294967296 if it were
    // converted on the way out.
    ChipConfiguration chip{"A01", {{"Ikrum", 4000000000u}}, {}, {0, 17, 255}};
    config->SetConfig({chip});
    config->Serialize(dir.prefix(), "out.yml");
    // Looks at the raw text instead of reading it back: the parser refuses DACs beyond int, and
    // the blank after the last matrix value would be lost in parsing.
    const std::string text = vexo_config_test::ReadFile(dir.path() / "out.yml");
    EXPECT_NE(text.find("0 17 255 "), std::string::npos) << text;
    EXPECT_NE(text.find("4000000000"), std::string::npos) << text;  // unsigned, not wrapped
}

TEST(KolpYamlSerialize, FileNameAndDirectory) {
    struct Case {
        std::string directory_suffix;  // appended to the temporary directory
        std::string file_name;
        std::string expected;  // relative to the temporary directory
    };
    // The directory is put in front of the name as plain text, without adding a separator, so
    // "/out" yields outA01.yaml beside the directory out. A file name given by the caller may
    // contain a subdirectory, unlike one taken from a chip id.
    const Case cases[] = {
        {"/out/", "", "out/A01.yaml"},
        {"/out", "", "outA01.yaml"},
        {"/out/", "given.yml", "out/given.yml"},
        {"/", "sub/x.yml", "sub/x.yml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        vexo_config_test::TempDir dir;
        // Both directories are made beforehand because Serialize does not create missing ones.
        std::filesystem::create_directory(dir.path() / "out");
        std::filesystem::create_directory(dir.path() / "sub");
        auto config = DetectorConfigFactory::Create();
        config->SetConfig({Chip("A01", 1), Chip("B02", 2)});
        config->Serialize(dir.path().string() + c.directory_suffix, c.file_name);
        EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / c.expected));
        const auto back = ConfigurationData::ParseFromFile((dir.path() / c.expected).string());
        // Asks for the second chip, because the file holds the whole list even when it is named
        // after the first.
        EXPECT_EQ(back.getPixelConfig("B02"), vexo_config_test::GeneratedMatrix(2));
    }
}

TEST(KolpYamlSerialize, ReplacesAnExistingFile) {
    vexo_config_test::TempDir dir;
    // The old file is 1048576 bytes of 'x'. If the writer did not cut it off, whatever remained
    // behind the new text would spoil the reading below.
    vexo_config_test::WriteFile(dir.path() / "A01.yaml", std::string(1 << 20, 'x'));
    auto config = DetectorConfigFactory::Create();
    config->SetConfig({Chip("A01", 1)});
    config->Serialize(dir.prefix(), "");
    EXPECT_EQ(ConfigurationData::ParseFromFile((dir.path() / "A01.yaml").string()).getPixelConfig("A01"),
              vexo_config_test::GeneratedMatrix(1));
}

TEST(KolpYamlSerialize, RefusesChipIdsThatLeaveTheDirectory) {
    struct Case {
        std::string id;
        std::string reason;
    };
    // The NUL case passes its length of 9, since a string built from the bare literal would end
    // after "A01". It also contains a slash and two dots, but the message has to mention the NUL.
    // "chip..x" is refused although the dots do not form a path component of their own.
    const Case cases[] = {
        {"../escape", "path separator"},
        {"sub/chip", "path separator"},
        {"/etc/chip", "path separator"},
        {"a\\b", "path separator"},
        {"..", "\"..\""},
        {"chip..x", "\"..\""},
        {std::string("A01\0/../x", 9), "NUL"},
        {"", "empty"},
    };
    for (const Case& c : cases) {
        // PrintToString makes the embedded NUL and the backslash visible in the trace.
        SCOPED_TRACE(testing::PrintToString(c.id));
        vexo_config_test::TempDir dir;
        std::filesystem::create_directory(dir.path() / "out");
        auto config = DetectorConfigFactory::Create();
        ChipConfiguration chip = Chip("A01", 1);
        chip.id = c.id;
        config->SetConfig({chip});
        const std::string message = MessageOf<SerializeException>(
            [&] { config->Serialize((dir.path() / "out").string() + "/", ""); });
        EXPECT_NE(message.find("cannot name a configuration file"), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        // Nothing written anywhere below the temporary directory.
        std::size_t files = 0;
        // Walks the whole temporary directory and not only out, because an id such as "../escape"
        // would put its file one level higher.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            files += entry.is_regular_file() ? 1 : 0;
        }
        EXPECT_EQ(files, 0u);
        // The same chips can still be written under a name the caller chose.
        config->Serialize(dir.prefix(), "chosen.yaml");
        // The id limits apply only when the id becomes the file name; as content of the document
        // the same id is accepted.
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "chosen.yaml"));
    }
}

TEST(KolpYamlSerialize, RefusesNamesThatWouldBeWrittenAsOthers) {
    // The emitter replaces bytes that are not UTF-8; such a name would come back different.
    struct Case {
        std::string name;
        std::function<void(ChipConfiguration&)> change;
    };
    // 0xEC opens a three-byte sequence, but 0x11 cannot continue it. 0xFF does not occur in UTF-8
    // at all. 0xED 0xA0 0x80 would stand for U+D800, a surrogate, which UTF-8 excludes.
    const Case cases[] = {
        {"id", [](ChipConfiguration& c) { c.id = "A\xec\x11"; }},
        {"DAC name", [](ChipConfiguration& c) { c.dacs["Ikrum\xff"] = 1; }},
        {"parameter name", [](ChipConfiguration& c) { c.params["\xc0\xaf"] = 1.0; }},  // overlong "/"
        {"surrogate", [](ChipConfiguration& c) { c.params["\xed\xa0\x80"] = 1.0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vexo_config_test::TempDir dir;
        ChipConfiguration chip = Chip("A01", 1);
        c.change(chip);
        auto config = DetectorConfigFactory::Create();
        config->SetConfig({chip});
        const std::string message =
            MessageOf<SerializeException>([&] { config->Serialize(dir.prefix(), "out.yaml"); });
        EXPECT_NE(message.find("not valid UTF-8"), std::string::npos) << message;
        // The names have to be checked before the file is opened, so a refusal leaves no empty or
        // partial file behind.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.yaml"));
    }
    // Non-ASCII UTF-8 is fine and comes back unchanged.
    vexo_config_test::TempDir dir;
    // Holds one character each of two, three and four bytes, so all multi-byte lengths of UTF-8
    // pass through the writer and the reader.
    ChipConfiguration chip = Chip("A01-\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 1);
    chip.dacs["\xce\xbc"] = 3;
    auto config = DetectorConfigFactory::Create();
    config->SetConfig({chip});
    config->Serialize(dir.prefix(), "out.yaml");
    auto reread = DetectorConfigFactory::Create();
    reread->DeserializeFromFile((dir.path() / "out.yaml").string());
    ASSERT_EQ(reread->GetConfig().size(), 1u);
    EXPECT_EQ(reread->GetConfig()[0].id, chip.id);
    EXPECT_EQ(reread->GetConfig()[0].dacs, chip.dacs);
}

TEST(KolpYamlSerialize, ReportsWhatCannotBeWritten) {
    vexo_config_test::TempDir dir;
    auto config = DetectorConfigFactory::Create();
    config->SetConfig({Chip("A01", 1)});

    EXPECT_NE(MessageOf<SerializeException>([&] { config->Serialize(dir.prefix() + "missing/", ""); })
                  .find("Cannot open"),
              std::string::npos);
    // Opening by a C string would stop at the NUL and create a file called "a"; the check below
    // makes sure that none appeared.
    EXPECT_NE(MessageOf<SerializeException>([&] { config->Serialize(dir.prefix(), std::string("a\0b", 3)); })
                  .find("NUL"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));

    auto empty = DetectorConfigFactory::Create();
    // With neither a file name nor a first chip, there is nothing to derive a name from.
    EXPECT_NE(MessageOf<SerializeException>([&] { empty->Serialize(dir.prefix(), ""); }).find("No chip"),
              std::string::npos);
    // With a file name an empty list is an empty "chip" sequence.
    empty->Serialize(dir.prefix(), "empty.yaml");
    auto reread = DetectorConfigFactory::Create();
    // Reading an empty list must replace this chip; without it, an empty result would prove
    // nothing.
    reread->SetConfig({Chip("stale", 1)});
    reread->DeserializeFromFile((dir.path() / "empty.yaml").string());
    EXPECT_TRUE(reread->GetConfig().empty());

    // Present on Linux, where each write to this device fails as if the disk were full. Elsewhere
    // this part is skipped.
    if (std::filesystem::exists("/dev/full")) {
        // Opens fine, fails on write: the failure must surface, not pass as success.
        const std::string message =
            MessageOf<SerializeException>([&] { config->Serialize("/dev/", "full"); });
        EXPECT_NE(message.find("Cannot write \"/dev/full\""), std::string::npos) << message;
        // A failed write must leave the target in place; had it been deleted or replaced by a
        // regular file, this would no longer be a character device.
        EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
    }
}

}  // namespace
