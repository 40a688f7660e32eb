/*
 * Checks which XML documents and leaf texts the configuration parser accepts, what its getters
 * return, and the exact message of each refusal. The leaf tests build a leaf list with LeavesWith,
 * wrap it in a document for kChip and hand it to Parse, which passes it to the factory as text or
 * through a temporary file. Malformed XML fails in the factory, whereas a missing or badly written
 * leaf lets parsing succeed and fails only in the getter that reads it. Those tests therefore
 * parse outside MessageOf and wrap just the getter. Pixel matrices go in as Base64 of 65536 bytes
 * and come out packed into 49152.
 */
#include "vexo_config/tamso_xml_parser.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config_fixtures.hpp"
#include "vexo_config/base64.hpp"

namespace {

using TamsoXmlParser::ConfigurationDataFactory;
using TamsoXmlParser::IConfigurationData;
using TamsoXmlParser::TamsoXmlParserException;
using vexo_config_test::CompleteChipLeaves;
using vexo_config_test::Leaf;
using vexo_config_test::XmlDocument;

const std::string kChip = "W0005_K06";

using IntGetter = int (IConfigurationData::*)(const std::string&) const;
using DoubleGetter = double (IConfigurationData::*)(const std::string&) const;

// Ties a leaf name to its getter through a member pointer, so one loop can cover all integer
// leaves and a new leaf needs only a new table line.
struct IntLeaf {
    const char* name;
    IntGetter get;
    int expected;  // the value CompleteChipLeaves writes
};

struct DoubleLeaf {
    const char* name;
    DoubleGetter get;
    double expected;
};

// Several leaves share the value 128, so a correct value alone does not prove which leaf a getter
// read. MissingLeafChipOrRootNamesTheLeaf settles that by removing one leaf at a time and
// expecting its own name in the message.
const IntLeaf kIntLeaves[] = {
    {"SensorThickness", &IConfigurationData::getSensorThickness, 300},
    {"SensorPitch", &IConfigurationData::getSensorPitch, 55},
    {"twc", &IConfigurationData::getTwc, -12},
    {"twd", &IConfigurationData::getTwd, 7},
    {"PreampOn", &IConfigurationData::getPreampOn, 128},
    {"PreampOff", &IConfigurationData::getPreampOff, 8},
    {"NCas", &IConfigurationData::getNCas, 128},
    {"Ikrum", &IConfigurationData::getIkrum, 15},
    {"Fbk", &IConfigurationData::getFbk, 164},
    {"THLFine", &IConfigurationData::getThlFine, 400},
    {"THLCoarse", &IConfigurationData::getThlCoarse, 7},
    {"DiscS1On", &IConfigurationData::getDiscS1On, 100},
    {"DiscS1Off", &IConfigurationData::getDiscS1Off, 14},
    {"DiscS2On", &IConfigurationData::getDiscS2On, 128},
    {"DiscS2Off", &IConfigurationData::getDiscS2Off, 8},
    {"PixelDac", &IConfigurationData::getPixelDac, 128},
    {"TpBuffIn", &IConfigurationData::getTpBuffIn, 128},
    {"TpBuffOut", &IConfigurationData::getTpBuffOut, 128},
    {"TpCoarse", &IConfigurationData::getTpCoarse, 100},
    {"TpFine", &IConfigurationData::getTpFine, 256},
    {"CpPll", &IConfigurationData::getCpPll, 128},
    {"PllVCntrl", &IConfigurationData::getPllVCntrl, 128},
};

// Apart from 1e-3 these values are exact in binary. The comparisons still use EXPECT_DOUBLE_EQ,
// which tolerates a few units in the last place.
const DoubleLeaf kDoubleLeaves[] = {
    {"Threshold", &IConfigurationData::getThreshold, 4.25},
    {"MinThreshold", &IConfigurationData::getMinThreshold, 2.5},
    {"ThresholdCalibCoeffA", &IConfigurationData::getThresholdCalibCoeffA, 0.0625},
    {"ThresholdCalibCoeffB", &IConfigurationData::getThresholdCalibCoeffB, -1234.5},
    {"ThresholdCalibCoeffW", &IConfigurationData::getThresholdCalibCoeffW, 1e-3},
    {"ThresholdCalibCoeffT", &IConfigurationData::getThresholdCalibCoeffT, 3.75},
    {"ThresholdCalibCoeffIkrum", &IConfigurationData::getThresholdCalibCoeffIkrum, 15.0},
};

// Every getter but the pixel matrix, by leaf name, as a call that discards its value.
struct AnyLeaf {
    std::string name;
    std::function<void(const IConfigurationData&, const std::string&)> call;
};

std::vector<AnyLeaf> AllValueLeaves() {
    std::vector<AnyLeaf> all;
    for (const auto& l : kIntLeaves) {
        // The init capture copies the member pointer, so the stored call does not depend on the
        // loop reference.
        all.push_back({l.name, [g = l.get](const IConfigurationData& d, const std::string& id) { (d.*g)(id); }});
    }
    for (const auto& l : kDoubleLeaves) {
        all.push_back({l.name, [g = l.get](const IConfigurationData& d, const std::string& id) { (d.*g)(id); }});
    }
    // These two getters return neither int nor double, so they fit neither table and are added by
    // hand. Without them the missing-leaf test would skip both.
    all.push_back({"Polarity", [](const IConfigurationData& d, const std::string& id) { d.getPolarity(id); }});
    all.push_back({"SensorType", [](const IConfigurationData& d, const std::string& id) { d.getSensorType(id); }});
    return all;
}

std::string PixelBase64(const std::vector<std::uint8_t>& pixels) {
    return vexo_config::Base64Encode(pixels);
}

// The complete leaves, with an all-zero pixel matrix, and one leaf replaced (or removed when
// `text` is null).
std::vector<Leaf> LeavesWith(const std::string& name, const char* text) {
    std::vector<Leaf> leaves;
    // Each leaf is taken by value because it may be edited and is then moved into the result. The
    // remaining leaves keep their order.
    for (Leaf leaf : CompleteChipLeaves(PixelBase64(std::vector<std::uint8_t>(65536, 0)))) {
        if (leaf.name == name) {
            // Null drops the leaf, while an empty string keeps the element with empty text. The
            // parser answers the two differently: a missing BinaryPixelCfg cannot be extracted, an
            // empty one fails to decode.
            if (text == nullptr) continue;
            leaf.text = text;
        }
        leaves.push_back(std::move(leaf));
    }
    return leaves;
}

// No leaf is expected to carry the empty name, so nothing matches and the list comes back whole.
std::vector<Leaf> CompleteLeaves() { return LeavesWith("", nullptr); }

// Each case runs once on text and once through a file: both paths must answer alike.
enum class Source { Text, File };

class TamsoXml : public testing::TestWithParam<Source> {
protected:
    // The caller owns the result. A parse error leaves here as an exception, so a test that
    // expects one must call this inside MessageOf.
    std::unique_ptr<IConfigurationData> Parse(const std::string& content) {
        if (GetParam() == Source::Text) return ConfigurationDataFactory::ParseFromData(content);
        // The counter gives each document of a test its own file, config0.xml, then config1.xml,
        // so a later parse never overwrites the file behind an earlier result.
        const auto path = dir_.path() / ("config" + std::to_string(files_++) + ".xml");
        vexo_config_test::WriteFile(path, content);
        return ConfigurationDataFactory::ParseFromFile(path.string());
    }
    std::unique_ptr<IConfigurationData> ParseLeaves(const std::vector<Leaf>& leaves) {
        return Parse(XmlDocument("xml", kChip, leaves));
    }

    vexo_config_test::TempDir dir_;
    int files_ = 0;
};

// The prefix is empty and the generator names the parameter, so a failing test shows up with /Text
// or /File at its end, which tells which path broke.
INSTANTIATE_TEST_SUITE_P(, TamsoXml, testing::Values(Source::Text, Source::File),
                         [](const auto& info) { return info.param == Source::Text ? "Text" : "File"; });

// Runs `f` and returns the message of the TamsoXmlParserException it throws. Other exception types
// are not caught here, so they fail the test instead of passing as a refusal.
template <typename F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const TamsoXmlParserException& e) {
        return e.what();
    }
    // Reached only when `f` returned normally. The failure is recorded without stopping the test,
    // and the empty result then also fails the caller's comparison with the expected message.
    ADD_FAILURE() << "no TamsoXmlParserException";
    return {};
}

TEST_P(TamsoXml, CompleteDocumentAnswersEveryLeaf) {
    const auto data = Parse(vexo_config_test::CompleteXmlDocument(kChip, 1));
    // unique_ptr has no ->* operator, so the object is dereferenced first. Member access binds
    // tighter than .*, which makes l.get the pointer being applied.
    for (const auto& l : kIntLeaves) EXPECT_EQ(((*data).*l.get)(kChip), l.expected) << l.name;
    for (const auto& l : kDoubleLeaves) EXPECT_DOUBLE_EQ(((*data).*l.get)(kChip), l.expected) << l.name;
    EXPECT_TRUE(data->getPolarity(kChip));
    EXPECT_EQ(data->getSensorType(kChip), "Si p-on-n");
    EXPECT_EQ(data->getPixelConfig(kChip).size(), TamsoXmlParser::kPackedPixelConfigSize);
    // 65536 pixels of 6 bits are 393216 bits, or 49152 bytes. The literal pins the constant
    // itself, which the line above only compares with the result.
    EXPECT_EQ(TamsoXmlParser::kPackedPixelConfigSize, 49152u);
}

// A missing leaf, an unknown chip and a wrong root all give the same message, naming the leaf that
// was asked for and not the level where the lookup stopped.
TEST_P(TamsoXml, MissingLeafChipOrRootNamesTheLeaf) {
    for (const AnyLeaf& leaf : AllValueLeaves()) {
        SCOPED_TRACE(leaf.name);
        const std::string expected =
            "The desired element \"" + leaf.name + "\" cannot be extracted from XML.";
        const auto without_leaf = ParseLeaves(LeavesWith(leaf.name, nullptr));
        EXPECT_EQ(MessageOf([&] { leaf.call(*without_leaf, kChip); }), expected);

        const auto complete = ParseLeaves(CompleteLeaves());
        EXPECT_EQ(MessageOf([&] { leaf.call(*complete, "W0005_K07"); }), expected);   // other chip
        EXPECT_EQ(MessageOf([&] { leaf.call(*complete, "w0005_k06"); }), expected);   // case matters
        // The id continues after a NUL character. A lookup that compared C strings would stop at
        // the NUL and wrongly find kChip, so this holds the parser to the full length. The NUL is
        // built with std::string(1, '\0') because appending a literal would end at it.
        EXPECT_EQ(MessageOf([&] { leaf.call(*complete, kChip + std::string(1, '\0') + "x"); }), expected);

        // The root differs from "xml" only in its capital letter, so root names are case sensitive
        // just as chip ids are.
        const auto other_root = Parse(XmlDocument("Xml", kChip, CompleteLeaves()));
        EXPECT_EQ(MessageOf([&] { leaf.call(*other_root, kChip); }), expected);
    }
}

// The pixel matrix has its own message without a leaf name, which is why AllValueLeaves leaves it
// out and it is tested here.
TEST_P(TamsoXml, MissingPixelConfiguration) {
    const std::string expected = "Pixel configuration cannot be extracted from XML.";
    const auto without = ParseLeaves(LeavesWith("BinaryPixelCfg", nullptr));
    EXPECT_EQ(MessageOf([&] { without->getPixelConfig(kChip); }), expected);
    const auto complete = ParseLeaves(CompleteLeaves());
    EXPECT_EQ(MessageOf([&] { complete->getPixelConfig("other"); }), expected);
    const auto other_root = Parse(XmlDocument("config", kChip, CompleteLeaves()));
    EXPECT_EQ(MessageOf([&] { other_root->getPixelConfig(kChip); }), expected);
    // The failure leaves the document usable.
    EXPECT_EQ(without->getIkrum(kChip), 15);
}

TEST_P(TamsoXml, PolarityIsExactlyTrueOrFalse) {
    struct Case {
        const char* text;
        int expected;  // 1 true, 0 false, -1 refused
    };
    // Neither letter case nor surrounding blanks are forgiven, unlike in the number leaves, where
    // " 15" is accepted. The empty text is refused with the same message as the others, not
    // reported as a missing leaf.
    const Case cases[] = {{"true", 1}, {"false", 0}, {"True", -1}, {" true", -1},
                          {"true ", -1}, {"FALSE", -1}, {"1", -1}, {"", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto data = ParseLeaves(LeavesWith("Polarity", c.text));
        if (c.expected >= 0) {
            EXPECT_EQ(data->getPolarity(kChip), c.expected == 1);
        } else {
            EXPECT_EQ(MessageOf([&] { data->getPolarity(kChip); }),
                      "XML element doesnt contain \"true\" or \"false\"");
        }
    }
}

TEST_P(TamsoXml, IntegerLeavesTakeOnlyAWholeNumber) {
    struct Case {
        const char* text;
        bool ok;
        int expected;
    };
    // Blanks around the number are allowed, but anything else left over refuses the whole text:
    // "1.5" is not cut to 1, nor "0x10" to 0. The limits are tested on both sides, 2147483647
    // passing and 2147483648 failing. The minimum is written as a subtraction because 2147483648
    // does not fit in an int literal.
    const Case cases[] = {
        {"15", true, 15},         {" 15", true, 15},       {"15 ", true, 15},
        {"\t-7\n", true, -7},     {"+3", true, 3},         {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"15abc", false, 0},      {" 15abc", false, 0},    {"abc", false, 0},
        {"", false, 0},           {"   ", false, 0},       {"1.5", false, 0},
        {"15 16", false, 0},      {"0x10", false, 0},      {"3000000000", false, 0},
        {"2147483648", false, 0}, {"-3000000000", false, 0}, {"+-3", false, 0},
    };
    for (const Case& c : cases) {
        // PrintToString quotes the text and escapes tabs and newlines, so cases that differ only
        // in blanks can be told apart in the output.
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        const auto data = ParseLeaves(LeavesWith("Ikrum", c.text));
        if (c.ok) {
            EXPECT_EQ(data->getIkrum(kChip), c.expected);
        } else {
            // Bad syntax and out-of-range values share this one message, so a caller cannot tell
            // "abc" from "3000000000" by it.
            EXPECT_EQ(MessageOf([&] { data->getIkrum(kChip); }), "stoi");
        }
    }
}

TEST_P(TamsoXml, DoubleLeavesTakeOnlyAWholeNumber) {
    struct Case {
        const char* text;
        bool ok;
        double expected;
    };
    // 1e999 and -1e999 exceed the range of double and are refused instead of turning into
    // infinities. "1,5" is refused as a whole because the comma does not count as a decimal
    // separator.
    const Case cases[] = {
        {"2.5", true, 2.5},      {" -1e3 ", true, -1000.0}, {"7", true, 7.0},
        {"1E-2", true, 0.01},    {".5", true, 0.5},
        {"abc", false, 0},       {"", false, 0},            {"2.5x", false, 0},
        {"1e999", false, 0},     {"-1e999", false, 0},      {"1,5", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto data = ParseLeaves(LeavesWith("ThresholdCalibCoeffA", c.text));
        if (c.ok) {
            EXPECT_DOUBLE_EQ(data->getThresholdCalibCoeffA(kChip), c.expected);
        } else {
            EXPECT_EQ(MessageOf([&] { data->getThresholdCalibCoeffA(kChip); }), "stod");
        }
    }
}

TEST_P(TamsoXml, SensorTypeIsTheTextUnchanged) {
    // Empty text is a valid answer here, outer blanks are kept, and characters that are markup in
    // XML must come back as plain text.
    const char* texts[] = {"", "  CdTe 1mm  ", "a<b&c"};
    for (const char* text : texts) {
        const auto data = ParseLeaves(LeavesWith("SensorType", text));
        EXPECT_EQ(data->getSensorType(kChip), text);
    }
}

TEST_P(TamsoXml, PixelConfigurationMustBeExactlyOneFullMatrixOfStrictBase64) {
    // 65536 bytes are 21845 groups of three and one byte over, so this text ends in two padding
    // characters. The "padding removed" case cuts off exactly those two.
    const std::string full = PixelBase64(std::vector<std::uint8_t>(65536, 0x21));
    struct Case {
        std::string name;
        std::string text;
    };
    // The first two cases are well-formed Base64 of the wrong length, one byte short and one byte
    // long. The remaining ones break the text itself, and even whitespace is not skipped.
    const Case cases[] = {
        {"65535 bytes", PixelBase64(std::vector<std::uint8_t>(65535, 0x21))},
        {"65537 bytes", PixelBase64(std::vector<std::uint8_t>(65537, 0x21))},
        {"empty", ""},
        {"newline inside", full.substr(0, 76) + "\n" + full.substr(76)},
        {"trailing newline", full + "\n"},
        {"leading space", " " + full},
        {"padding removed", full.substr(0, full.size() - 2)},
        {"character outside the alphabet", "*" + full.substr(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = ParseLeaves(LeavesWith("BinaryPixelCfg", c.text.c_str()));
        // A wrong decoded length is reported with the same message as invalid characters.
        EXPECT_EQ(MessageOf([&] { data->getPixelConfig(kChip); }), "Base64 decoding has failed.");
    }
    const auto ok = ParseLeaves(LeavesWith("BinaryPixelCfg", full.c_str()));
    EXPECT_EQ(ok->getPixelConfig(kChip).size(), 49152u);
}

// Packs `pixels` (one byte per pixel, column order) straight from the bit-stream definition.
std::vector<std::uint8_t> ReferencePack(const std::vector<std::uint8_t>& pixels) {
    std::vector<std::uint8_t> out(49152, 0);
    for (std::size_t n = 0; n < 65536; ++n) {
        // The stream counts pixels across the columns while the decoded bytes are stored column by
        // column, so the index is transposed: n = 1 reads byte 256 and n = 256 reads byte 1.
        const std::uint8_t a = pixels[256 * (n % 256) + n / 256];
        // Bits 0 and 5 keep their places and the four between them are reversed. An input of 0x02,
        // bit 1, therefore lands at position 4 and becomes 0x10.
        const int bits[6] = {a & 1, (a >> 4) & 1, (a >> 3) & 1, (a >> 2) & 1, (a >> 1) & 1, (a >> 5) & 1};
        for (std::size_t b = 0; b < 6; ++b) {
            const std::size_t k = 6 * n + b;
            // Each byte fills from its lowest bit up. For n = 5 and b = 2, k is 32, which is bit 0
            // of byte 4.
            if (bits[b]) out[k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
        }
    }
    return out;
}

TEST_P(TamsoXml, PackedMatrixBitOrder) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::size_t, std::uint8_t>> decoded;  // index, byte; others 0
        std::vector<std::pair<std::size_t, std::uint8_t>> packed;   // offset, byte; others 0
    };
    // Pixel n sits at bit 6n; pixel 256 (decoded index 1) at bit 1,536 = byte 192.
    const Case cases[] = {
        {"0x3F at pixel 0, 0x01 at pixel 1", {{0, 0x3F}, {256, 0x01}}, {{0, 0x7F}}},
        {"pixels 0 to 3 all set", {{0, 0x3F}, {256, 0x3F}, {512, 0x3F}, {768, 0x3F}},
         {{0, 0xFF}, {1, 0xFF}, {2, 0xFF}}},
        {"decoded index 1 is pixel 256", {{1, 0x01}}, {{192, 0x01}}},
        {"decoded index 256 is pixel 1", {{256, 0x3F}}, {{0, 0xC0}, {1, 0x0F}}},
        {"0x02 becomes 0x10", {{0, 0x02}}, {{0, 0x10}}},
        {"0x10 becomes 0x02", {{0, 0x10}}, {{0, 0x02}}},
        {"0x04 becomes 0x08", {{0, 0x04}}, {{0, 0x08}}},
        {"0x08 becomes 0x04", {{0, 0x08}}, {{0, 0x04}}},
        {"0x20 stays", {{0, 0x20}}, {{0, 0x20}}},
        {"bits 6 and 7 are dropped", {{0, 0xC0}, {256, 0xC0}}, {}},
        // Pixel 5 straddles the first 32-bit word: bits 30..35.
        {"pixel 5 across a word boundary", {{5 * 256, 0x3F}}, {{3, 0xC0}, {4, 0x0F}}},
        // Pixel 10: bits 60..65, low 4 bits end word 1.
        {"pixel 10 across a word boundary", {{10 * 256, 0x3F}}, {{7, 0xF0}, {8, 0x03}}},
        {"last pixel", {{65535, 0x3F}}, {{49151, 0xFC}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> pixels(65536, 0);
        for (const auto& [index, byte] : c.decoded) pixels[index] = byte;
        // Bytes not listed stay zero and the whole vector is compared, so a stray bit anywhere in
        // the output fails the case.
        std::vector<std::uint8_t> expected(49152, 0);
        for (const auto& [offset, byte] : c.packed) expected[offset] = byte;
        const auto data = ParseLeaves(LeavesWith("BinaryPixelCfg", PixelBase64(pixels).c_str()));
        EXPECT_EQ(data->getPixelConfig(kChip), expected);
    }

    // The cases above set only a few pixels each. This one compares a whole generated matrix with
    // the bit-by-bit reference, which covers combinations they do not reach.
    const auto pixels = vexo_config_test::GeneratedPixelBytes(7);
    const auto data = ParseLeaves(LeavesWith("BinaryPixelCfg", PixelBase64(pixels).c_str()));
    EXPECT_EQ(data->getPixelConfig(kChip), ReferencePack(pixels));
}

TEST_P(TamsoXml, ParseFailureCarriesPugixmlDescription) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Empty input is an error and not an empty configuration. An unclosed element gives the same
    // message as a mismatched one.
    const Case cases[] = {
        {"", "No document element found"},
        {"<xml><a></b></xml>", "Start-end tags mismatch"},
        {"<xml><a>", "Start-end tags mismatch"},
        {"<xml a=1/>", "Error parsing element attribute"},
        {"<!DOCTYPE", "Error parsing document type declaration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Parse itself must throw here; no getter is involved.
        EXPECT_EQ(MessageOf([&] { Parse(c.text); }), c.message);
    }
}

// Only the file path can meet this case, so it is a plain test outside the Text and File
// parameter.
TEST(TamsoXmlFile, MissingFileIsAParseFailure) {
    vexo_config_test::TempDir dir;
    EXPECT_EQ(MessageOf([&] { ConfigurationDataFactory::ParseFromFile((dir.path() / "absent.xml").string()); }),
              "File was not found");
}

TEST(TamsoXmlFile, FileAndTextAgreeOnAnotherEncoding) {
    // A UTF-16LE document with its byte-order mark: both paths detect the encoding.
    const std::string utf8 = vexo_config_test::CompleteXmlDocument(kChip, 3);
    std::string utf16 = "\xFF\xFE";
    // The XML declaration is skipped, so the byte-order mark is the only sign of the encoding.
    // Appending a zero high byte is correct UTF-16LE only for ASCII, so the fixture text must stay
    // ASCII.
    for (const char c : utf8.substr(utf8.find("?>") + 2)) {
        utf16 += c;
        utf16 += '\0';
    }
    vexo_config_test::TempDir dir;
    vexo_config_test::WriteFile(dir.path() / "utf16.xml", utf16);
    const auto from_file = ConfigurationDataFactory::ParseFromFile((dir.path() / "utf16.xml").string());
    const auto from_text = ConfigurationDataFactory::ParseFromData(utf16);
    const auto reference = ConfigurationDataFactory::ParseFromData(utf8);
    // The list holds raw pointers because unique_ptr cannot be copied into it. The owners above
    // outlive the loop.
    for (const auto* data : {from_file.get(), from_text.get()}) {
        for (const auto& l : kIntLeaves) EXPECT_EQ(((*data).*l.get)(kChip), l.expected) << l.name;
        EXPECT_EQ(data->getSensorType(kChip), "Si p-on-n");
        EXPECT_EQ(data->getPixelConfig(kChip), reference->getPixelConfig(kChip));
    }
}

TEST_P(TamsoXml, FirstElementOfEachNameIsRead) {
    std::vector<Leaf> leaves = CompleteLeaves();
    // Appending matters: the complete leaves already hold Ikrum as 15, and the duplicate has to
    // follow it.
    leaves.push_back({"Ikrum", "99"});  // a later duplicate is ignored
    const auto data = ParseLeaves(leaves);
    EXPECT_EQ(data->getIkrum(kChip), 15);
}

}  // namespace
