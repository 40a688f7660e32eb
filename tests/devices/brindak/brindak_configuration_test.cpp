// The first family's configuration through the C interface against emulated detectors of types 1
// and 5: a detector configuration document sets the chip's DACs, threshold calibration and pixel
// matrix; every matrix is read back and compared; the pixel mask; the chip's own configuration
// file at refresh; and what is refused.
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brindak/brindak_fixture.hpp"
#include "test_kit/log_capture.hpp"
#include "test_kit/time_limit.hpp"
#include "vexo/acquisition.h"
#include "vexo/acquisition_tpx3.h"
#include "vexo/chip.h"
#include "vexo/chip_dac.h"
#include "vexo/chip_mode.h"
#include "vexo/configuration.h"
#include "vexo/threshold.h"
#include "vexo/trigger.h"
#include "vexo_config/base64.hpp"
#include "vexo_config/tamso_xml_parser.hpp"
#include "vexo_emu/brindak_pixel_matrix.hpp"
#include "vexo_log/log.hpp"

namespace brindak_test {
namespace {

using Matrix = vexo_emu::BrindakPixelMatrix;
using ::testing::HasSubstr;

constexpr std::size_t kPixels = Matrix::kPixels;
constexpr std::size_t kMatrixBytes = Matrix::kMatrixBytes;

// The 18 DACs in code order, each with a value of its own inside its range.
struct DacValue {
    const char* name;
    int value;
};
constexpr DacValue kDacs[] = {
    {"PreampOn", 101}, {"PreampOff", 9},  {"NCas", 102},     {"Ikrum", 21},     {"Fbk", 103},      {"THLFine", 300},
    {"THLCoarse", 6},  {"DiscS1On", 104}, {"DiscS1Off", 11}, {"DiscS2On", 105}, {"DiscS2Off", 12}, {"PixelDac", 106},
    {"TpBuffIn", 107}, {"TpBuffOut", 108}, {"TpCoarse", 109}, {"TpFine", 310},  {"CpPll", 110},    {"PllVCntrl", 111},
};

// The bytes of a detector configuration's pixel block, one per pixel in the file's column order:
// a trim of 0 to 15 per pixel and about one pixel in a hundred masked, from a fixed seed.
std::vector<std::uint8_t> PixelBytes(std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(kPixels);
    std::uint32_t state = seed;
    for (std::uint8_t& b : bytes) {
        state = state * 1664525u + 1013904223u;
        const unsigned trim = (state >> 24) & 0x0F;
        const bool masked = ((state >> 8) % 100) == 0;
        b = static_cast<std::uint8_t>((trim << 1) | (masked ? 1 : 0));
    }
    return bytes;
}

struct Document {
    std::string chip = kChipId;
    double a = 25.5, b = -1200.0, min_threshold = 3.25;
    std::vector<std::uint8_t> pixels = PixelBytes(7);
    bool pixel_dac = true;
};

std::string Xml(const Document& d) {
    std::string xml = "<?xml version=\"1.0\"?>\n<xml>\n <" + d.chip + ">\n";
    for (const DacValue& dac : kDacs) {
        if (!d.pixel_dac && std::string(dac.name) == "PixelDac") continue;
        xml += "  <" + std::string(dac.name) + ">" + std::to_string(dac.value) + "</" + dac.name + ">\n";
    }
    xml += "  <ThresholdCalibCoeffA>" + std::to_string(d.a) + "</ThresholdCalibCoeffA>\n";
    xml += "  <ThresholdCalibCoeffB>" + std::to_string(d.b) + "</ThresholdCalibCoeffB>\n";
    xml += "  <MinThreshold>" + std::to_string(d.min_threshold) + "</MinThreshold>\n";
    xml += "  <BinaryPixelCfg>" + vexo_config::Base64Encode(d.pixels) + "</BinaryPixelCfg>\n";
    xml += " </" + d.chip + ">\n</xml>\n";
    return xml;
}

// The packed matrix the reader makes of the document.
std::vector<std::uint8_t> PackedMatrix(const std::string& xml, const std::string& chip = kChipId) {
    return TamsoXmlParser::ConfigurationDataFactory::ParseFromData(xml)->getPixelConfig(chip);
}

// Bit 0 of every pixel's value.
std::vector<std::uint8_t> MaskOf(const std::vector<std::uint8_t>& matrix) {
    std::vector<std::uint8_t> mask(kPixels);
    for (std::size_t n = 0; n < kPixels; ++n) mask[n] = Matrix::PixelValue(matrix, n) & 1u;
    return mask;
}

// A matrix whose pixels carry distinct-looking values.
std::vector<std::uint8_t> PatternMatrix(unsigned salt) {
    std::vector<std::uint8_t> matrix(kMatrixBytes);
    for (std::size_t i = 0; i < matrix.size(); ++i) matrix[i] = static_cast<std::uint8_t>(i * 37 + salt);
    return matrix;
}

struct Report {
    bool called = false;
    std::vector<int> bad;
};

void KeepReport(const int* values, unsigned long long count, void* user) {
    auto& report = *static_cast<Report*>(user);
    report.called = true;
    report.bad.assign(values, values + count);
}

// What a "CONF" callback saw.
struct ConfSeen {
    std::mutex mutex;
    std::size_t pixels = 0;
    std::set<std::uint32_t> addresses;
    int deliveries = 0;
};

void SeeConf(vexo_acq_t* acq, void* user) {
    auto& seen = *static_cast<ConfSeen*>(user);
    unsigned long long length = 0;
    const void* addresses = nullptr;
    if (vexo_acq_tpx3_get_vec_length(acq, &length) != 0) return;
    std::lock_guard lock(seen.mutex);
    ++seen.deliveries;
    seen.pixels += length;
    if (length != 0 && vexo_acq_tpx3_get_pixel_address_vec(acq, &addresses) == 0)
        for (unsigned long long i = 0; i < length; ++i)
            seen.addresses.insert(static_cast<const std::uint32_t*>(addresses)[i]);
}

// A caller's "CONF" function that fails: a C++ one may throw through the library.
void ThrowingConf(vexo_acq_t*, void*) { throw std::runtime_error("the caller's read-back check failed"); }

// The working directory changed for one test and restored after it.
class WorkingDirectory {
public:
    WorkingDirectory() : before_(std::filesystem::current_path()) {
        dir_ = std::filesystem::temp_directory_path() /
               ("brindak_configuration_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    ~WorkingDirectory() {
        std::filesystem::current_path(before_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    void Write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }

private:
    static inline int counter_ = 0;
    std::filesystem::path before_;
    std::filesystem::path dir_;
};

class Configuration : public BrindakDevice {
public:
    // Opens the type with its chip refreshed (no configuration file beside it: the default matrix).
    void OpenRefreshed(int type) {
        Open(type);
        ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
    }

    int LoadMatrix(const std::vector<std::uint8_t>& matrix, Report& report, unsigned long long count = kMatrixBytes) {
        return vexo_load_configuration_matrix(ctx_, reinterpret_cast<const char*>(matrix.data()), count, &KeepReport,
                                              &report);
    }

    std::vector<std::uint8_t> Mask() {
        std::vector<std::uint8_t> mask(kPixels + 1, 0xEE);
        pixel_mask buffer{mask.data(), mask.size()};
        std::size_t length = 0;
        EXPECT_EQ(vexo_get_pixel_mask(ctx_, &buffer, &length), 0) << LastError();
        mask.resize(length);
        return mask;
    }

    int SetMask(std::vector<std::uint8_t> mask) {
        pixel_mask buffer{mask.data(), mask.size()};
        return vexo_set_pixel_mask(ctx_, &buffer);
    }

    std::size_t Sent(const char* command) const { return device_->Items().InvocationCount(command); }

protected:
    // The working directory holds no configuration file unless a test writes one.
    WorkingDirectory cwd_;
};

TEST_F(Configuration, ADocumentSetsTheDacsTheThresholdCalibrationAndTheMatrix) {
    for (int type : {1, 5}) {
        SCOPED_TRACE(type);
        OpenRefreshed(type);
        const Document document;
        const std::string xml = Xml(document);
        ASSERT_EQ(vexo_load_configuration(ctx_, "xml", xml.c_str()), 0) << LastError();

        for (const DacValue& dac : kDacs) {
            int value = -1;
            EXPECT_EQ(vexo_chip_dac_value_get(ctx_, (std::string("0:") + dac.name).c_str(), &value), 0) << LastError();
            EXPECT_EQ(value, dac.value) << dac.name;
        }
        int calibrated = 0;
        ASSERT_EQ(vexo_chip_threshold_is_calibrated(ctx_, "0", &calibrated), 0) << LastError();
        EXPECT_EQ(calibrated, 1);
        float min = 0, max = 0, noise = 0;
        ASSERT_EQ(vexo_chip_threshold_range(ctx_, "0", &min, &max, &noise), 0) << LastError();
        EXPECT_FLOAT_EQ(max, static_cast<float>(-document.b / document.a));
        EXPECT_FLOAT_EQ(noise, static_cast<float>(document.min_threshold));

        // The chip holds exactly the document's matrix, and the mask is taken from it.
        const std::vector<std::uint8_t> expected = PackedMatrix(xml);
        EXPECT_TRUE(device_->PixelMatrix().Matrix() == expected);
        const std::vector<std::uint8_t> mask = Mask();
        EXPECT_TRUE(mask == MaskOf(expected));
        const auto masked = std::count(mask.begin(), mask.end(), 1);
        EXPECT_GT(masked, 300);
        EXPECT_LT(masked, 1000);
    }
}

TEST_F(Configuration, AMissingDacIsLoggedAndTheRestIsStillWritten) {
    OpenRefreshed(5);
    Document document;
    document.pixel_dac = false;
    const std::string xml = Xml(document);
    int pixel_dac_before = -1;
    ASSERT_EQ(vexo_chip_dac_value_get(ctx_, "0:PixelDac", &pixel_dac_before), 0) << LastError();
    vexo_test::LogCapture log;
    ASSERT_EQ(vexo_load_configuration(ctx_, "XML", xml.c_str()), 0) << LastError();
    EXPECT_TRUE(log.Has(vexo::log::kVerbosityError,
                        "Failed to obtain configuration data: The desired element \"PixelDac\" cannot be extracted "
                        "from XML."));
    int value = -1;
    ASSERT_EQ(vexo_chip_dac_value_get(ctx_, "0:PixelDac", &value), 0);
    EXPECT_EQ(value, pixel_dac_before);
    ASSERT_EQ(vexo_chip_dac_value_get(ctx_, "0:PllVCntrl", &value), 0);
    EXPECT_EQ(value, 111);
    EXPECT_TRUE(device_->PixelMatrix().Matrix() == PackedMatrix(xml));
}

TEST_F(Configuration, ADocumentIsRefusedBeforeTheChipsAreKnownAndForAnUnknownType) {
    Open(5);
    const std::string xml = Xml({});
    EXPECT_EQ(vexo_load_configuration(ctx_, "xml", xml.c_str()), -1);
    EXPECT_EQ(LastError(), "No chips are known: refresh the chips first");
    EXPECT_EQ(Sent("TPX_LOAD_PXCONF"), 0u);
    EXPECT_EQ(vexo_load_configuration(ctx_, "Xml", xml.c_str()), -3);
    EXPECT_EQ(LastError(), "Unknown configuration type");
    EXPECT_EQ(vexo_load_configuration(ctx_, "xml", "<xml><broken></xml>"), -1);
}

// A matrix that reads back as written reports no bad pixel; a pixel the chip reports with
// another value is reported by its read-back address, and the matrix is still taken.
TEST_F(Configuration, TheReadBackReportsEveryPixelThatCameBackWrong) {
    for (int type : {1, 5}) {
        SCOPED_TRACE(type);
        OpenRefreshed(type);
        for (std::size_t pixel : {std::size_t{0}, std::size_t{1}, std::size_t{258}, kPixels - 1}) {
            SCOPED_TRACE(pixel);
            const std::vector<std::uint8_t> matrix = PatternMatrix(static_cast<unsigned>(pixel));
            Report clean;
            ASSERT_EQ(LoadMatrix(matrix, clean), 0) << LastError();
            EXPECT_TRUE(clean.called);
            EXPECT_TRUE(clean.bad.empty());

            device_->PixelMatrix().CorruptPixel(pixel);
            Report report;
            ASSERT_EQ(LoadMatrix(matrix, report), 0) << LastError();
            EXPECT_THAT(report.bad, ::testing::ElementsAre(static_cast<int>(Matrix::Address(pixel))));
            EXPECT_TRUE(device_->PixelMatrix().Matrix() == matrix);
            EXPECT_TRUE(Mask() == MaskOf(matrix));
        }
    }
}

// A read-back that lost pixels or brought nothing fails, and leaves the mask of the last
// complete one; what the chip still had to send does not reach the next read-back.
TEST_F(Configuration, TruncatedAndEmptyReadBacksFailAndChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(vexo_emu::BrindakPixelMatrix&)> fault;
        const char* text;
    };
    const Case cases[] = {
        {"last pixel lost", [](auto& m) { m.DropLastPixels(1); },
         "Pixel configuration readback incomplete: 1 of 65536 pixels did not come back (the first at address 0xffff)"},
        {"half lost", [](auto& m) { m.DropLastPixels(kPixels / 2); },
         "Pixel configuration readback incomplete: 32768 of 65536 pixels did not come back (the first at address "
         "0x0080)"},
        {"empty", [](auto& m) { m.AnswerEmpty(); }, "Pixel configuration readback failed"},
    };
    for (int type : {1, 5}) {
        OpenRefreshed(type);
        const std::vector<std::uint8_t> first = PatternMatrix(1);
        Report report;
        ASSERT_EQ(LoadMatrix(first, report), 0) << LastError();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(type) + " " + c.name);
            c.fault(device_->PixelMatrix());
            const std::vector<std::uint8_t> second = PatternMatrix(2);
            Report failed;
            EXPECT_EQ(LoadMatrix(second, failed), -1);
            EXPECT_EQ(LastError(), c.text);
            EXPECT_FALSE(failed.called);
            EXPECT_TRUE(Mask() == MaskOf(first)) << "the mask of the last complete read-back";

            Report next;
            ASSERT_EQ(LoadMatrix(first, next), 0) << LastError();
            EXPECT_TRUE(next.bad.empty());
        }
    }
}

// Data an earlier acquisition left in the endpoint (a whole shutter's packets) would end the
// read-back's receive early; each write drains the endpoint first.
TEST_F(Configuration, DataLeftInTheEndpointDoesNotSpoilTheReadBack) {
    for (int type : {1, 5}) {
        SCOPED_TRACE(type);
        OpenRefreshed(type);
        // The emulator makes its packet pattern on first use, which takes longer than a drain
        // waits for a quiet endpoint: made beforehand, the shutter waits complete.
        (void)device_->Packets().Pattern();
        device_->Packets().OpenShutter(5000);
        const std::vector<std::uint8_t> matrix = PatternMatrix(11);
        Report report;
        ASSERT_EQ(LoadMatrix(matrix, report), 0) << LastError();
        EXPECT_TRUE(report.bad.empty());
        EXPECT_TRUE(Mask() == MaskOf(matrix));
    }
}

TEST_F(Configuration, AConfCallbackSeesEveryPixelOfTheReadBack) {
    OpenRefreshed(5);
    ConfSeen seen;
    ASSERT_EQ(vexo_acq_set_data_callback(ctx_, "CONF", &SeeConf, &seen), 0) << LastError();
    Report report;
    ASSERT_EQ(LoadMatrix(PatternMatrix(3), report), 0) << LastError();
    std::lock_guard lock(seen.mutex);
    EXPECT_GE(seen.deliveries, 1);
    EXPECT_EQ(seen.pixels, kPixels);
    EXPECT_EQ(seen.addresses.size(), kPixels);
}

// Failures on the transport's thread (the caller's "CONF" function) and of the read-back
// request fail the call on the calling thread, promptly, and the next write works.
TEST_F(Configuration, FailuresDuringTheReadBackFailTheCallAndLeaveTheNextOneWorking) {
    OpenRefreshed(5);
    const std::vector<std::uint8_t> first = PatternMatrix(4);
    Report report;
    ASSERT_EQ(LoadMatrix(first, report), 0) << LastError();

    // The last error is kept per thread: the call's text is read on the thread that made it.
    const auto within = [&](const char* what, unsigned salt) {
        return vexo_test::FinishWithin(std::chrono::seconds(60), what, [&] {
            const int code = LoadMatrix(PatternMatrix(salt), report);
            return std::make_pair(code, LastError());
        });
    };
    ASSERT_EQ(vexo_acq_set_data_callback(ctx_, "CONF", &ThrowingConf, nullptr), 0) << LastError();
    EXPECT_EQ(within("a read-back whose callback throws", 5),
              std::make_pair(-1, std::string("the caller's read-back check failed")));
    EXPECT_TRUE(Mask() == MaskOf(first));
    ASSERT_EQ(vexo_acq_set_data_callback(ctx_, "CONF", nullptr, nullptr), 0) << LastError();

    FailCommand(*device_, "TPX_READ_PXCONF");
    const auto [code, text] = within("a refused read-back request", 6);
    EXPECT_EQ(code, -1);
    EXPECT_THAT(text, HasSubstr("Firmware error 64"));
    EXPECT_TRUE(Mask() == MaskOf(first));

    // The emulator's own read-back command again: the next write is read back whole.
    vexo_emu::InstallPixelMatrixCommands(device_->Items(), device_->Packets(), device_->PixelMatrix());
    const std::vector<std::uint8_t> last = PatternMatrix(7);
    Report next;
    ASSERT_EQ(LoadMatrix(last, next), 0) << LastError();
    EXPECT_TRUE(next.bad.empty());
    EXPECT_TRUE(Mask() == MaskOf(last));
}

TEST_F(Configuration, RefreshLoadsTheChipsOwnFileOrTheDefaultMatrix) {
    for (int type : {1, 5}) {
        SCOPED_TRACE(type);
        {
            vexo_test::LogCapture log;
            OpenRefreshed(type);
            EXPECT_TRUE(log.Has(vexo::log::kVerbosityWarning, "No default configuration found."));
            EXPECT_TRUE(device_->PixelMatrix().Matrix() == std::vector<std::uint8_t>(kMatrixBytes, 0x21));
            const std::vector<std::uint8_t> mask = Mask();
            ASSERT_EQ(mask.size(), kPixels);
            for (std::size_t n = 0; n < kPixels; ++n) ASSERT_EQ(mask[n], n % 4 == 0 ? 1 : 0) << n;
        }
        {
            const std::string xml = Xml({});
            cwd_.Write(kChipId + ".xml", xml);
            vexo_test::LogCapture log;
            ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
            EXPECT_TRUE(log.Has(vexo::log::kVerbosityInfo, "Found default configuration file \"" + kChipId + ".xml\""));
            EXPECT_TRUE(device_->PixelMatrix().Matrix() == PackedMatrix(xml));
            int value = -1;
            ASSERT_EQ(vexo_chip_dac_value_get(ctx_, "0:Ikrum", &value), 0) << LastError();
            EXPECT_EQ(value, 21);
            EXPECT_TRUE(Mask() == MaskOf(PackedMatrix(xml)));
            std::filesystem::remove(kChipId + ".xml");
        }
        {
            // A file that cannot be read fails the refresh with the reader's text.
            cwd_.Write(kChipId + ".xml", "<xml><" + kChipId + ">");
            EXPECT_EQ(vexo_chip_refresh(ctx_), -1);
            std::filesystem::remove(kChipId + ".xml");
        }
    }
}

// The configuration's mask stays: the caller's mask adds to it; without a configuration the
// caller's mask is all there is; the other five bits of every pixel stay as they were.
TEST_F(Configuration, TheCallersMaskAddsToTheConfigurationsMask) {
    OpenRefreshed(5);
    const std::string xml = Xml({});
    ASSERT_EQ(vexo_load_configuration(ctx_, "xml", xml.c_str()), 0) << LastError();
    const std::vector<std::uint8_t> configured = MaskOf(PackedMatrix(xml));
    std::vector<std::uint8_t> mine(kPixels, 0);
    for (std::size_t n = 0; n < kPixels; n += 7) mine[n] = 0x80;  // any non-zero byte masks
    ASSERT_EQ(SetMask(mine), 0) << LastError();
    const std::vector<std::uint8_t> chip = device_->PixelMatrix().Matrix();
    const std::vector<std::uint8_t> before = PackedMatrix(xml);
    for (std::size_t n = 0; n < kPixels; ++n) {
        const unsigned value = Matrix::PixelValue(chip, n);
        ASSERT_EQ(value & 1u, (configured[n] || mine[n]) ? 1u : 0u) << n;
        ASSERT_EQ(value & ~1u, Matrix::PixelValue(before, n) & ~1u) << n;
    }
    // Unmasking everything leaves the configuration's mask.
    ASSERT_EQ(SetMask(std::vector<std::uint8_t>(kPixels, 0)), 0) << LastError();
    EXPECT_TRUE(Mask() == configured);

    // A matrix handed in by the caller brings no configuration mask: the caller's mask is it.
    Open(5);
    Report report;
    const std::vector<std::uint8_t> matrix = PatternMatrix(8);
    ASSERT_EQ(LoadMatrix(matrix, report), 0) << LastError();
    ASSERT_EQ(SetMask(mine), 0) << LastError();
    const std::vector<std::uint8_t> mask = Mask();
    for (std::size_t n = 0; n < kPixels; ++n) ASSERT_EQ(mask[n], mine[n] ? 1 : 0) << n;
}

TEST_F(Configuration, RefusalsSendNothing) {
    const std::string xml = Xml({});
    const std::vector<std::uint8_t> matrix = PatternMatrix(9);
    struct Case {
        const char* name;
        bool refresh;
        std::function<int(Configuration&)> call;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"short matrix", true,
         [&](Configuration& t) {
             Report r;
             return t.LoadMatrix(matrix, r, kMatrixBytes - 1);
         },
         -3, "Configuration matrix must have 49152 bytes, provided 49151"},
        {"long matrix", true,
         [&](Configuration& t) {
             Report r;
             return t.LoadMatrix(matrix, r, kMatrixBytes + 1);
         },
         -3, "Configuration matrix must have 49152 bytes, provided 49153"},
        {"mask before a matrix", false, [](Configuration& t) { return t.SetMask(std::vector<std::uint8_t>(kPixels)); },
         -2, "No pixel matrix has been read back yet: load a configuration first"},
        {"mask too short", true, [](Configuration& t) { return t.SetMask(std::vector<std::uint8_t>(kPixels - 1)); }, -3,
         "Masks to set array size != 65536"},
        {"mask too long", true, [](Configuration& t) { return t.SetMask(std::vector<std::uint8_t>(kPixels + 1)); }, -3,
         "Masks to set array size != 65536"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(5);
        if (c.refresh) {
            ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
        }
        device_->Items().ClearInvocations();
        vexo_test::LogCapture log;
        EXPECT_EQ(c.call(*this), c.code);
        EXPECT_EQ(LastError(), c.text);
        EXPECT_EQ(Sent("TPX_LOAD_PXCONF"), 0u);
        EXPECT_EQ(Sent("TPX_RESET_SEQ"), 0u);
        if (std::string(c.text).starts_with("Masks")) {
            EXPECT_TRUE(log.Has(vexo::log::kVerbosityError, "Masks to set array size != 65536"));
        }
    }
}

TEST_F(Configuration, NothingIsWrittenWhileAnAcquisitionRuns) {
    for (int type : {1, 5}) {
        SCOPED_TRACE(type);
        OpenRefreshed(type);
        const std::string xml = Xml({});
        const std::vector<std::uint8_t> matrix = PatternMatrix(10);
        ASSERT_EQ(vexo_acq_set_data_callback(ctx_, "1", [](vexo_acq_t*, void*) {}, nullptr), 0) << LastError();
        ASSERT_EQ(vexo_chip_mode_select(ctx_, "0:tpx3-dd-toa-tot"), 0) << LastError();
        ASSERT_EQ(vexo_trigger_mode_select(ctx_, "software-start-shutter-duration"), 0) << LastError();
        ASSERT_EQ(vexo_trigger_set_shutter_duration(ctx_, 0.001f), 0) << LastError();
        ASSERT_EQ(vexo_acq_begin(ctx_, "1"), 0) << LastError();
        device_->Items().ClearInvocations();
        Report report;
        EXPECT_EQ(LoadMatrix(matrix, report), -2);
        EXPECT_EQ(LastError(), "The pixel matrix cannot be written while an acquisition runs");
        EXPECT_EQ(SetMask(std::vector<std::uint8_t>(kPixels)), -2);
        EXPECT_EQ(vexo_load_configuration(ctx_, "xml", xml.c_str()), -2);
        EXPECT_EQ(LastError(), "The configuration cannot be loaded while an acquisition runs");
        EXPECT_TRUE(device_->Items().Invocations().empty()) << "nothing reached the device";
        ASSERT_EQ(vexo_trigger(ctx_), 0) << LastError();
        ASSERT_EQ(vexo_acq_end(ctx_, "1"), 0) << LastError();
        // Once ended, the same write goes through.
        ASSERT_EQ(LoadMatrix(matrix, report), 0) << LastError();
        EXPECT_TRUE(report.bad.empty());
    }
}

}  // namespace
}  // namespace brindak_test
