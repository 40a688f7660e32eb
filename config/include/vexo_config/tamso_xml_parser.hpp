// Reader of the XML detector configuration written by the desktop software Tamso (first board
// family): per chip, DAC values, sensor and threshold settings, threshold calibration and the
// packed pixel configuration matrix.
//
// Layout of a document: root element `xml`, one child per chip named by the chip identifier,
// inside it one leaf element per value. Names are compared exactly; attributes are not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace TamsoXmlParser {

// Bytes of the packed matrix: 65,536 six-bit pixel values as one little-endian bit stream.
inline constexpr std::size_t kPixelCount = 65536;
inline constexpr std::size_t kPackedPixelConfigSize = kPixelCount * 6 / 8;

// Every failure of the reader, with a text fit for the caller's error message.
class TamsoXmlParserException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Per-chip answers of one parsed document. Getters leave the document unchanged, also when
// they throw, so a failing value does not spoil the others.
class IConfigurationData {
public:
    virtual ~IConfigurationData() = default;

    // 49,152 bytes: bit b of pixel n is bit (6n + b) % 8 of byte (6n + b) / 8.
    virtual std::vector<std::uint8_t> getPixelConfig(const std::string& chipId) const = 0;
    virtual bool getPolarity(const std::string& chipId) const = 0;
    virtual std::string getSensorType(const std::string& chipId) const = 0;
    virtual int getSensorThickness(const std::string& chipId) const = 0;
    virtual int getSensorPitch(const std::string& chipId) const = 0;
    virtual int getTwc(const std::string& chipId) const = 0;
    virtual int getTwd(const std::string& chipId) const = 0;
    virtual double getThreshold(const std::string& chipId) const = 0;
    virtual double getMinThreshold(const std::string& chipId) const = 0;
    virtual int getPreampOn(const std::string& chipId) const = 0;
    virtual int getPreampOff(const std::string& chipId) const = 0;
    virtual int getNCas(const std::string& chipId) const = 0;
    virtual int getIkrum(const std::string& chipId) const = 0;
    virtual int getFbk(const std::string& chipId) const = 0;
    virtual int getThlFine(const std::string& chipId) const = 0;
    virtual int getThlCoarse(const std::string& chipId) const = 0;
    virtual int getDiscS1On(const std::string& chipId) const = 0;
    virtual int getDiscS1Off(const std::string& chipId) const = 0;
    virtual int getDiscS2On(const std::string& chipId) const = 0;
    virtual int getDiscS2Off(const std::string& chipId) const = 0;
    virtual int getPixelDac(const std::string& chipId) const = 0;
    virtual int getTpBuffIn(const std::string& chipId) const = 0;
    virtual int getTpBuffOut(const std::string& chipId) const = 0;
    virtual int getTpCoarse(const std::string& chipId) const = 0;
    virtual int getTpFine(const std::string& chipId) const = 0;
    virtual int getCpPll(const std::string& chipId) const = 0;
    virtual int getPllVCntrl(const std::string& chipId) const = 0;
    virtual double getThresholdCalibCoeffA(const std::string& chipId) const = 0;
    virtual double getThresholdCalibCoeffB(const std::string& chipId) const = 0;
    virtual double getThresholdCalibCoeffW(const std::string& chipId) const = 0;
    virtual double getThresholdCalibCoeffT(const std::string& chipId) const = 0;
    virtual double getThresholdCalibCoeffIkrum(const std::string& chipId) const = 0;
};

class ConfigurationDataFactory {
public:
    // Both detect the encoding from the content (byte-order mark or first characters), so a
    // file and its bytes handed over as text give the same answers.
    static std::unique_ptr<IConfigurationData> ParseFromFile(const std::string& path);
    static std::unique_ptr<IConfigurationData> ParseFromData(const std::string& text);
};

}  // namespace TamsoXmlParser
