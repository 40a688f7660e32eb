// The parsed XML document behind TamsoXmlParser::IConfigurationData.
#pragma once

#include <pugixml.hpp>

#include "vexo_config/tamso_xml_parser.hpp"

namespace TamsoXmlParser {

// Answers questions about one chip at a time from a parsed XML document that it owns. Each getter
// pairs the chip id with a fixed leaf name, finds that leaf and converts its text on the spot, so
// nothing is checked or cached when the object is built. A missing or malformed value therefore
// surfaces as an exception from the getter that asks for it, while other leaves stay readable.
class ConfigurationData final : public IConfigurationData {
public:
    // Takes over the parsed tree, so the caller must not look anything up in its own document
    // object afterwards.
    explicit ConfigurationData(pugi::xml_document&& document);

    // Returns the matrix repacked for the chip, not the decoded bytes; each call decodes and packs
    // afresh into a new vector.
    std::vector<std::uint8_t> getPixelConfig(const std::string& chipId) const override;
    bool getPolarity(const std::string& chipId) const override;
    std::string getSensorType(const std::string& chipId) const override;
    int getSensorThickness(const std::string& chipId) const override;
    int getSensorPitch(const std::string& chipId) const override;
    int getTwc(const std::string& chipId) const override;
    int getTwd(const std::string& chipId) const override;
    double getThreshold(const std::string& chipId) const override;
    double getMinThreshold(const std::string& chipId) const override;
    int getPreampOn(const std::string& chipId) const override;
    int getPreampOff(const std::string& chipId) const override;
    int getNCas(const std::string& chipId) const override;
    int getIkrum(const std::string& chipId) const override;
    int getFbk(const std::string& chipId) const override;
    int getThlFine(const std::string& chipId) const override;
    int getThlCoarse(const std::string& chipId) const override;
    int getDiscS1On(const std::string& chipId) const override;
    int getDiscS1Off(const std::string& chipId) const override;
    int getDiscS2On(const std::string& chipId) const override;
    int getDiscS2Off(const std::string& chipId) const override;
    int getPixelDac(const std::string& chipId) const override;
    int getTpBuffIn(const std::string& chipId) const override;
    int getTpBuffOut(const std::string& chipId) const override;
    int getTpCoarse(const std::string& chipId) const override;
    int getTpFine(const std::string& chipId) const override;
    int getCpPll(const std::string& chipId) const override;
    int getPllVCntrl(const std::string& chipId) const override;
    double getThresholdCalibCoeffA(const std::string& chipId) const override;
    double getThresholdCalibCoeffB(const std::string& chipId) const override;
    double getThresholdCalibCoeffW(const std::string& chipId) const override;
    double getThresholdCalibCoeffT(const std::string& chipId) const override;
    double getThresholdCalibCoeffIkrum(const std::string& chipId) const override;

private:
    // Root `xml` -> chip -> leaf, first element of each name; empty when any step is missing.
    pugi::xml_node FindLeaf(const std::string& chipId, const char* name) const;
    // Throws when the leaf is missing, but an element that is present without text yields an empty
    // string.
    std::string getLeafText(const std::string& chipId, const char* name) const;
    bool getBoolValue(const std::string& chipId, const char* name) const;
    std::string getStringValue(const std::string& chipId, const char* name) const;
    int getIntValue(const std::string& chipId, const char* name) const;
    double getDoubleValue(const std::string& chipId, const char* name) const;

    // FindLeaf hands out nodes that point into this tree, so they are valid only while this object
    // lives.
    pugi::xml_document document_;
};

// Repacks 65,536 bytes, one per pixel in column order, into the 49,152-byte matrix.
std::vector<std::uint8_t> PackPixelConfiguration(const std::uint8_t* pixelBytes);

}  // namespace TamsoXmlParser
