/*
 * Turns an XML configuration into per-chip values. The factory parses a file or a memory buffer
 * with pugixml and, if that succeeds, moves the document into a ConfigurationData; after that each
 * getter walks the tree again and converts the text it finds. Scalars go through one converter per
 * type, which reports bad text as TamsoXmlParserException. The pixel matrix takes a longer path:
 * Base64 decoding, a length check, then reordering of bits and pixels into a packed 6-bit stream.
 */
#include "vexo_config/tamso_xml_parser.hpp"

#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "number_text.hpp"
#include "tamso_configuration_data.hpp"
#include "vexo_config/base64.hpp"

namespace TamsoXmlParser {
namespace {

constexpr const char* kRoot = "xml";
constexpr const char* kPixelConfigLeaf = "BinaryPixelCfg";

// The chip's 6-bit pixel value from one byte of the file: the file stores the configuration
// bits in another order than the chip's register (bit 0 stays, bits 1-4 are reversed, bit 5
// stays); bits 6 and 7 carry nothing for the chip.
constexpr std::array<std::uint8_t, 256> MakePixelValueTable() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned a = 0; a < 256; ++a) {
        const auto bit = [a](unsigned k) { return (a >> k) & 1u; };
        // Example: 0x23 has bits 0, 1 and 5 set; bit 1 moves to bit 4, giving 0x31. 0xC2 gives
        // 0x10, the same as 0x02, because bits 6 and 7 are not read. No result exceeds 63, which
        // the packing relies on.
        t[a] = static_cast<std::uint8_t>(bit(0) | bit(4) << 1 | bit(3) << 2 | bit(2) << 3 |
                                         bit(1) << 4 | bit(5) << 5);
    }
    return t;
}
// Built at compile time, with an entry for every byte value, so a lookup by std::uint8_t cannot
// run past the end.
constexpr std::array<std::uint8_t, 256> kPixelValue = MakePixelValueTable();

constexpr std::size_t kSide = 256;

std::unique_ptr<IConfigurationData> FromResult(pugi::xml_document&& document,
                                               const pugi::xml_parse_result& result) {
    // Covers a file that cannot be opened as well as malformed XML, since pugixml reports both
    // through the parse result. The check comes before the move, so a ConfigurationData never
    // holds a document that failed to parse.
    if (!result) throw TamsoXmlParserException(result.description());
    return std::make_unique<ConfigurationData>(std::move(document));
}

}  // namespace

std::vector<std::uint8_t> PackPixelConfiguration(const std::uint8_t* pixelBytes) {
    // The loops below write 256 * 64 * 3 = 49,152 bytes through a bare pointer, so the vector must
    // have that full size from the start.
    std::vector<std::uint8_t> packed(kPackedPixelConfigSize, 0);
    // Pixel n = 256 i + j comes from byte 256 j + i: the file lists the matrix column by column.
    // Four 6-bit pixels fill exactly three bytes of the little-endian bit stream.
    std::uint8_t* out = packed.data();
    for (std::size_t i = 0; i < kSide; ++i) {
        for (std::size_t j = 0; j < kSide; j += 4) {
            // Neighbouring j values lie kSide bytes apart in the input. For i = 2, j = 4 the group
            // starts at byte 1026 and also takes bytes 1282, 1538 and 1794, which become pixels
            // 516 to 519.
            const std::uint8_t* column = pixelBytes + j * kSide + i;
            // The lowest j goes into the lowest six bits. Table values 1, 2, 3, 4 give 0x103081,
            // written below as 0x81, 0x30, 0x10.
            const std::uint32_t group = std::uint32_t{kPixelValue[column[0]]} |
                                        std::uint32_t{kPixelValue[column[kSide]]} << 6 |
                                        std::uint32_t{kPixelValue[column[2 * kSide]]} << 12 |
                                        std::uint32_t{kPixelValue[column[3 * kSide]]} << 18;
            out[0] = static_cast<std::uint8_t>(group);
            out[1] = static_cast<std::uint8_t>(group >> 8);
            out[2] = static_cast<std::uint8_t>(group >> 16);
            // Advances without a gap between rows: each i fills 192 bytes, so i = 1 starts at
            // output byte 192.
            out += 3;
        }
    }
    return packed;
}

std::unique_ptr<IConfigurationData> ConfigurationDataFactory::ParseFromFile(const std::string& path) {
    pugi::xml_document document;
    const pugi::xml_parse_result result = document.load_file(path.c_str());
    return FromResult(std::move(document), result);
}

std::unique_ptr<IConfigurationData> ConfigurationDataFactory::ParseFromData(const std::string& text) {
    pugi::xml_document document;
    // load_buffer rather than load_string: the text is taken with its length, as the bytes of a
    // file would be, so embedded NULs and other encodings behave as they do for a file.
    const pugi::xml_parse_result result = document.load_buffer(text.data(), text.size());
    // pugixml parsed its own copy of the buffer, so the returned object does not depend on the
    // caller's string staying alive.
    return FromResult(std::move(document), result);
}

ConfigurationData::ConfigurationData(pugi::xml_document&& document)
    : document_(std::move(document)) {}

pugi::xml_node ConfigurationData::FindLeaf(const std::string& chipId, const char* name) const {
    // pugixml compares NUL-terminated names: an id with a NUL inside would match its prefix.
    if (chipId.find('\0') != std::string::npos) return {};
    // On an empty node, child() returns another empty node, so a missing root or chip falls
    // through the chain without a check at each step.
    return document_.child(kRoot).child(chipId.c_str()).child(name);
}

std::string ConfigurationData::getLeafText(const std::string& chipId, const char* name) const {
    const pugi::xml_node leaf = FindLeaf(chipId, name);
    // A missing root, chip or leaf all end here with the same message, which names the leaf but
    // not the chip.
    if (!leaf) {
        throw TamsoXmlParserException(
            fmt::format("The desired element \"{}\" cannot be extracted from XML.", name));
    }
    // Gives the value of the first text or CDATA child only, and an empty string when there is
    // none.
    return leaf.child_value();
}

bool ConfigurationData::getBoolValue(const std::string& chipId, const char* name) const {
    const std::string text = getLeafText(chipId, name);
    // The match is exact: "True", "1", an empty element or text with spaces around the word all
    // end in the exception.
    if (text == "true") return true;
    if (text == "false") return false;
    throw TamsoXmlParserException("XML element doesnt contain \"true\" or \"false\"");
}

std::string ConfigurationData::getStringValue(const std::string& chipId, const char* name) const {
    return getLeafText(chipId, name);
}

int ConfigurationData::getIntValue(const std::string& chipId, const char* name) const {
    const std::string text = getLeafText(chipId, name);
    try {
        return vexo_config::detail::ParseWholeInt(text);
    } catch (const std::logic_error& e) {
        // std::invalid_argument and std::out_of_range both derive from std::logic_error, so this
        // one handler turns either into the parser's own exception type and keeps the message.
        throw TamsoXmlParserException(e.what());
    }
}

double ConfigurationData::getDoubleValue(const std::string& chipId, const char* name) const {
    const std::string text = getLeafText(chipId, name);
    try {
        return vexo_config::detail::ParseWholeDouble(text);
    } catch (const std::logic_error& e) {
        throw TamsoXmlParserException(e.what());
    }
}

std::vector<std::uint8_t> ConfigurationData::getPixelConfig(const std::string& chipId) const {
    // Uses FindLeaf directly rather than getLeafText so that a missing matrix gets its own
    // message.
    const pugi::xml_node leaf = FindLeaf(chipId, kPixelConfigLeaf);
    if (!leaf) throw TamsoXmlParserException("Pixel configuration cannot be extracted from XML.");
    const char* text = leaf.child_value();
    std::vector<std::uint8_t> bytes;
    // Decoding must come first, because the size test looks at what it produced.
    // PackPixelConfiguration receives a bare pointer and reads up to index 65,535, so the exact
    // length has to be settled here; a wrong length gives the same message as bad Base64.
    if (!vexo_config::Base64Decode(std::string_view(text, std::strlen(text)), bytes) ||
        bytes.size() != kPixelCount) {
        throw TamsoXmlParserException("Base64 decoding has failed.");
    }
    return PackPixelConfiguration(bytes.data());
}

bool ConfigurationData::getPolarity(const std::string& id) const { return getBoolValue(id, "Polarity"); }
std::string ConfigurationData::getSensorType(const std::string& id) const { return getStringValue(id, "SensorType"); }
int ConfigurationData::getSensorThickness(const std::string& id) const { return getIntValue(id, "SensorThickness"); }
int ConfigurationData::getSensorPitch(const std::string& id) const { return getIntValue(id, "SensorPitch"); }
// XML names are case-sensitive, so the lower-case leaf names here and the capitals in "THLFine"
// below must match the file exactly.
int ConfigurationData::getTwc(const std::string& id) const { return getIntValue(id, "twc"); }
int ConfigurationData::getTwd(const std::string& id) const { return getIntValue(id, "twd"); }
double ConfigurationData::getThreshold(const std::string& id) const { return getDoubleValue(id, "Threshold"); }
double ConfigurationData::getMinThreshold(const std::string& id) const { return getDoubleValue(id, "MinThreshold"); }
int ConfigurationData::getPreampOn(const std::string& id) const { return getIntValue(id, "PreampOn"); }
int ConfigurationData::getPreampOff(const std::string& id) const { return getIntValue(id, "PreampOff"); }
int ConfigurationData::getNCas(const std::string& id) const { return getIntValue(id, "NCas"); }
int ConfigurationData::getIkrum(const std::string& id) const { return getIntValue(id, "Ikrum"); }
int ConfigurationData::getFbk(const std::string& id) const { return getIntValue(id, "Fbk"); }
int ConfigurationData::getThlFine(const std::string& id) const { return getIntValue(id, "THLFine"); }
int ConfigurationData::getThlCoarse(const std::string& id) const { return getIntValue(id, "THLCoarse"); }
int ConfigurationData::getDiscS1On(const std::string& id) const { return getIntValue(id, "DiscS1On"); }
int ConfigurationData::getDiscS1Off(const std::string& id) const { return getIntValue(id, "DiscS1Off"); }
int ConfigurationData::getDiscS2On(const std::string& id) const { return getIntValue(id, "DiscS2On"); }
int ConfigurationData::getDiscS2Off(const std::string& id) const { return getIntValue(id, "DiscS2Off"); }
int ConfigurationData::getPixelDac(const std::string& id) const { return getIntValue(id, "PixelDac"); }
int ConfigurationData::getTpBuffIn(const std::string& id) const { return getIntValue(id, "TpBuffIn"); }
int ConfigurationData::getTpBuffOut(const std::string& id) const { return getIntValue(id, "TpBuffOut"); }
int ConfigurationData::getTpCoarse(const std::string& id) const { return getIntValue(id, "TpCoarse"); }
int ConfigurationData::getTpFine(const std::string& id) const { return getIntValue(id, "TpFine"); }
int ConfigurationData::getCpPll(const std::string& id) const { return getIntValue(id, "CpPll"); }
int ConfigurationData::getPllVCntrl(const std::string& id) const { return getIntValue(id, "PllVCntrl"); }
// Each coefficient is read on its own: if one leaf is missing, only its getter throws, and the
// caller can still read the others.
double ConfigurationData::getThresholdCalibCoeffA(const std::string& id) const { return getDoubleValue(id, "ThresholdCalibCoeffA"); }
double ConfigurationData::getThresholdCalibCoeffB(const std::string& id) const { return getDoubleValue(id, "ThresholdCalibCoeffB"); }
double ConfigurationData::getThresholdCalibCoeffW(const std::string& id) const { return getDoubleValue(id, "ThresholdCalibCoeffW"); }
double ConfigurationData::getThresholdCalibCoeffT(const std::string& id) const { return getDoubleValue(id, "ThresholdCalibCoeffT"); }
double ConfigurationData::getThresholdCalibCoeffIkrum(const std::string& id) const { return getDoubleValue(id, "ThresholdCalibCoeffIkrum"); }

}  // namespace TamsoXmlParser
