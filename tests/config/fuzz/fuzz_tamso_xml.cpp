// Any document: reading it and asking every getter for the chips it names (and one it does not)
// either answers or throws TamsoXmlParserException; anything else escaping is a finding.
#include <cstdint>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "fuzz_check.hpp"
#include "vexo_config/tamso_xml_parser.hpp"

namespace {

using TamsoXmlParser::IConfigurationData;
using TamsoXmlParser::TamsoXmlParserException;

// Calls one getter and drops its result. TamsoXmlParserException is an accepted answer; any other
// exception passes through and stops the fuzzer.
template <typename F>
void Ask(F&& f) {
    try {
        f();
    } catch (const TamsoXmlParserException&) {
    }
}

// Works for ids that exist and ids that do not: a getter may throw, but a packed matrix that is
// returned must have exactly kPackedPixelConfigSize bytes, even when the document's own matrix is
// short or damaged.
void AskEverything(const IConfigurationData& d, const std::string& id) {
    Ask([&] {
        if (d.getPixelConfig(id).size() != TamsoXmlParser::kPackedPixelConfigSize) {
            VEXO_FUZZ_FAIL("packed matrix of the wrong size");
        }
    });
    Ask([&] { d.getPolarity(id); });
    Ask([&] { d.getSensorType(id); });
    using IntGetter = int (IConfigurationData::*)(const std::string&) const;
    // Member pointers let one loop cover the getters of the same signature. A new int getter has
    // to be added here to be exercised.
    for (IntGetter g : {&IConfigurationData::getSensorThickness, &IConfigurationData::getSensorPitch,
                        &IConfigurationData::getTwc, &IConfigurationData::getTwd,
                        &IConfigurationData::getPreampOn, &IConfigurationData::getPreampOff,
                        &IConfigurationData::getNCas, &IConfigurationData::getIkrum,
                        &IConfigurationData::getFbk, &IConfigurationData::getThlFine,
                        &IConfigurationData::getThlCoarse, &IConfigurationData::getDiscS1On,
                        &IConfigurationData::getDiscS1Off, &IConfigurationData::getDiscS2On,
                        &IConfigurationData::getDiscS2Off, &IConfigurationData::getPixelDac,
                        &IConfigurationData::getTpBuffIn, &IConfigurationData::getTpBuffOut,
                        &IConfigurationData::getTpCoarse, &IConfigurationData::getTpFine,
                        &IConfigurationData::getCpPll, &IConfigurationData::getPllVCntrl}) {
        Ask([&] { (d.*g)(id); });
    }
    using DoubleGetter = double (IConfigurationData::*)(const std::string&) const;
    for (DoubleGetter g : {&IConfigurationData::getThreshold, &IConfigurationData::getMinThreshold,
                           &IConfigurationData::getThresholdCalibCoeffA,
                           &IConfigurationData::getThresholdCalibCoeffB,
                           &IConfigurationData::getThresholdCalibCoeffW,
                           &IConfigurationData::getThresholdCalibCoeffT,
                           &IConfigurationData::getThresholdCalibCoeffIkrum}) {
        Ask([&] { (d.*g)(id); });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Lives outside the try block so that the getters can be called after a successful parse; a
    // refused text ends the run early as a normal result.
    std::unique_ptr<IConfigurationData> config;
    try {
        config = TamsoXmlParser::ConfigurationDataFactory::ParseFromData(text);
    } catch (const TamsoXmlParserException&) {
        return 0;
    }

    // The chip ids are the element names under the root; read them the same way.
    std::vector<std::string> ids{"", "chip"};
    pugi::xml_document doc;
    // The reader has accepted this text by now, so a plain pugixml parse has to accept it too.
    // load_buffer works on its own copy and leaves text unchanged.
    if (!doc.load_buffer(text.data(), text.size())) {
        VEXO_FUZZ_FAIL("pugixml refused what the reader accepted");
    }
    // If there is no "xml" root, child() gives a null node whose child range is empty, and only
    // the two fixed ids are asked for.
    for (const pugi::xml_node chip : doc.child("xml").children()) {
        // Two fixed ids plus at most four names from the document keep the work per input bounded.
        if (ids.size() >= 6) break;
        ids.emplace_back(chip.name());
    }
    for (const std::string& id : ids) AskEverything(*config, id);
    return 0;
}
