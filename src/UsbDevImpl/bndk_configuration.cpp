// The first family's configuration: DACs, threshold calibration and the packed pixel matrix of
// a detector configuration document, a caller's matrix, and the pixel mask.
//
// Every matrix written to the chip is read back: the chip answers TPX_READ_PXCONF with one
// pixel-configuration packet per pixel on the data endpoint, which the data stream receives on
// the calling thread while the transport's event thread hands each buffer to the comparison.
// What goes wrong on the event thread (the comparison, the caller's "CONF" callback) or in the
// submission notice is kept, the receive aborted, and the failure thrown on the calling thread.
// Only a read-back in which every pixel came back becomes the current matrix.
#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vexo_config/tamso_xml_parser.hpp"
#include "vexo_log/log.hpp"
#include "vexo_pipeline/data_factories.hpp"
#include "vexo_sdkcpp/acquisition.hpp"
#include "vexo_sdkcpp/exceptions.hpp"
#include "vexo_timepix3/timepix3.hpp"
#include "vexo_usbdev/bndk_v2_x.hpp"

namespace vexo_usbdev::brindak {
namespace {

constexpr unsigned kTimeout = v2_x::kTimeoutMs;
constexpr std::size_t kPixels = 65536;
constexpr std::size_t kMatrixBytes = kPixels * 6 / 8;
// The matrix goes to the chip as a 4-byte header of zeros, then 128 blocks of 384 bytes.
constexpr std::size_t kBlockBytes = 384;
constexpr std::size_t kHeaderBytes = 4;
static_assert(kMatrixBytes % kBlockBytes == 0);
// The default matrix: every byte 0x21, which masks pixel 4m and leaves the others open.
constexpr std::uint8_t kDefaultMatrixByte = 0x21;
constexpr const char* kNoChips = "No chips are known: refresh the chips first";

using TamsoXmlParser::IConfigurationData;
using DacGetter = int (IConfigurationData::*)(const std::string&) const;

// DAC codes 1 to 18 in order.
constexpr DacGetter kDacGetters[] = {
    &IConfigurationData::getPreampOn,  &IConfigurationData::getPreampOff, &IConfigurationData::getNCas,
    &IConfigurationData::getIkrum,     &IConfigurationData::getFbk,       &IConfigurationData::getThlFine,
    &IConfigurationData::getThlCoarse, &IConfigurationData::getDiscS1On,  &IConfigurationData::getDiscS1Off,
    &IConfigurationData::getDiscS2On,  &IConfigurationData::getDiscS2Off, &IConfigurationData::getPixelDac,
    &IConfigurationData::getTpBuffIn,  &IConfigurationData::getTpBuffOut, &IConfigurationData::getTpCoarse,
    &IConfigurationData::getTpFine,    &IConfigurationData::getCpPll,     &IConfigurationData::getPllVCntrl,
};
static_assert(std::size(kDacGetters) == vexo_timepix3::kDacCodeCount);

// Pixel n occupies bits 6n to 6n + 5 of the matrix read as a little-endian bit stream.
unsigned PixelValue(const std::uint8_t* matrix, std::size_t n) {
    const std::size_t bit = 6 * n;
    const std::size_t byte = bit / 8;
    unsigned bits = matrix[byte];
    if (byte + 1 < kMatrixBytes) bits |= unsigned{matrix[byte + 1]} << 8;
    return (bits >> (bit % 8)) & 0x3Fu;
}

// Bit 0 of a pixel's value is its mask bit.
void SetMaskBit(std::vector<std::uint8_t>& matrix, std::size_t n, bool masked) {
    const std::size_t bit = 6 * n;
    const auto flag = static_cast<std::uint8_t>(1u << (bit % 8));
    std::uint8_t& byte = matrix[bit / 8];
    byte = masked ? static_cast<std::uint8_t>(byte | flag) : static_cast<std::uint8_t>(byte & ~flag);
}

// The read-back packet's address has the matrix index with its two bytes exchanged.
std::size_t MatrixIndex(std::uint32_t address) { return ((address & 0xFFu) << 8) | ((address >> 8) & 0xFFu); }
std::uint32_t PacketAddress(std::size_t index) {
    return static_cast<std::uint32_t>(((index & 0xFFu) << 8) | ((index >> 8) & 0xFFu));
}

// A calibration value as the threshold service keeps it; one beyond a float is refused rather
// than turned into infinity.
float CalibrationValue(double value, std::string_view what) {
    if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
        throw std::out_of_range(fmt::format("Threshold calibration {:s} {} is out of range", what, value));
    return static_cast<float>(value);
}

// The parsed document; a reader failure is logged and passed on.
template <class Parse>
std::unique_ptr<IConfigurationData> ParseLogged(Parse&& parse) {
    try {
        return parse();
    } catch (const TamsoXmlParser::TamsoXmlParserException& e) {
        VEXO_LOG_ERROR("Failed to load configuration: {:s}", e.what());
        throw;
    }
}

// What one read-back found. Written by the transport's event thread during the receive and
// read by the calling thread once the receive has returned, which happens after the last
// completion; the first failure may come from either thread.
struct ReadBack {
    explicit ReadBack(const std::uint8_t* written) : matrix(written), seen(kPixels, 0) {}

    void Compare(vexo_sdkcpp::IAcquisitionData& data) {
        vexo_sdkcpp::ITpx3AcqVecData& vectors = data.GetTpx3AcqVecDataImpl();
        const std::size_t length = vectors.GetTpx3VectorLength();
        if (length == 0) return;
        const auto* addresses = static_cast<const std::uint32_t*>(vectors.GetTpx3PixelAddressVector());
        const auto* values = static_cast<const std::uint8_t*>(vectors.GetTpx3PixelConfVector());
        if (addresses == nullptr || values == nullptr)
            throw std::runtime_error("Pixel configuration readback carries no pixel values");
        for (std::size_t i = 0; i < length; ++i) {
            const std::size_t n = MatrixIndex(addresses[i]);
            seen[n] = 1;
            if (values[i] != PixelValue(matrix, n)) bad.push_back(static_cast<int>(addresses[i]));
        }
    }

    // Keeps the first failure; true when it was the first.
    bool Fail(std::exception_ptr error) {
        std::lock_guard lock(mutex);
        if (failure) return false;
        failure = std::move(error);
        return true;
    }
    std::exception_ptr Failure() {
        std::lock_guard lock(mutex);
        return failure;
    }

    const std::uint8_t* matrix;
    std::vector<std::uint8_t> seen;
    std::vector<int> bad;
    std::mutex mutex;
    std::exception_ptr failure;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Documents

void v2_x::LoadConfigurationContent(std::string_view type, std::string_view content) {
    if (type != "xml" && type != "XML") throw std::out_of_range("Unknown configuration type");
    VEXO_LOG_INFO("Loading configuration from memory");
    const std::string text(content);
    const auto config = ParseLogged([&] { return TamsoXmlParser::ConfigurationDataFactory::ParseFromData(text); });
    LoadConfiguration(*config);
}

void v2_x::LoadFactoryConfigurationFromFile(const std::string& path) {
    VEXO_LOG_INFO("Loading configuration \"{:s}\"", path);
    const auto config = ParseLogged([&] { return TamsoXmlParser::ConfigurationDataFactory::ParseFromFile(path); });
    LoadConfiguration(*config);
}

void v2_x::LoadConfiguration(const IConfigurationData& config) {
    // Without a known chip nothing would be applied, yet the load would report success.
    if (chip_ids_.empty()) throw std::runtime_error(kNoChips);
    // Nothing is written while an acquisition runs: its DACs would change under it.
    RefuseWhileAcquiring("The configuration cannot be loaded");
    for (std::size_t c = 0; c < chip_ids_.size(); ++c) {
        const std::string& id = chip_ids_[c];
        for (std::size_t k = 0; k < std::size(kDacGetters); ++k) {
            int value = 0;
            try {
                value = (config.*kDacGetters[k])(id);
            } catch (const TamsoXmlParser::TamsoXmlParserException& e) {
                VEXO_LOG_ERROR("Failed to obtain configuration data: {:s}", e.what());
                continue;
            }
            dacs_.SetDacValue(fmt::format("{:d}:{:s}", c, vexo_timepix3::DAC_STRING[k + 1]), value);
        }
        const float a = CalibrationValue(config.getThresholdCalibCoeffA(id), "A");
        const float b = CalibrationValue(config.getThresholdCalibCoeffB(id), "B");
        const float noise = CalibrationValue(config.getMinThreshold(id), "minimum");
        threshold_.Set(std::to_string(c), a, b, noise);
        const std::vector<std::uint8_t> matrix = config.getPixelConfig(id);
        if (matrix.size() != kMatrixBytes)
            throw std::runtime_error(fmt::format("Pixel configuration of chip {:s} has {:d} bytes, not {:d}", id,
                                                 matrix.size(), kMatrixBytes));
        ExchangeMatrix(matrix.data(), false);
    }
    std::vector<std::uint8_t> mask = GetPixelMask();
    std::lock_guard lock(matrix_mutex_);
    configuration_mask_ = std::move(mask);
}

// ---------------------------------------------------------------------------------------------
// Matrices

void v2_x::LoadDefaultConfigMatrix() {
    const std::vector<std::uint8_t> matrix(kMatrixBytes, kDefaultMatrixByte);
    ExchangeMatrix(matrix.data(), false);
    std::vector<std::uint8_t> mask = GetPixelMask();
    std::lock_guard lock(matrix_mutex_);
    configuration_mask_ = std::move(mask);
}

void v2_x::LoadConfigurationMatrix(const char* matrix, unsigned long long count,
                                   std::function<void(const int*, unsigned long long)> report) {
    // The chip takes exactly one packed matrix: anything else would be read past its end or
    // cut short, so it is refused before anything is sent.
    if (count != kMatrixBytes)
        throw std::out_of_range(
            fmt::format("Configuration matrix must have {:d} bytes, provided {:d}", kMatrixBytes, count));
    const std::vector<int> bad = ExchangeMatrix(reinterpret_cast<const std::uint8_t*>(matrix), true);
    report(bad.data(), bad.size());
}

std::vector<int> v2_x::ReadWriteConfigurationMatrix(const std::uint8_t* matrix) { return ExchangeMatrix(matrix, false); }

std::vector<int> v2_x::ExchangeMatrix(const std::uint8_t* matrix, bool reset_sequence) {
    {
        std::lock_guard lock(acquisition_mutex_);
        if (acquisition_state_ == AcquisitionState::configuring)
            throw vexo_sdkcpp::exception::InvalidOperation("Another pixel matrix is being written");
        if (acquisition_state_ != AcquisitionState::idle)
            throw vexo_sdkcpp::exception::InvalidOperation(
                "The pixel matrix cannot be written while an acquisition runs");
        acquisition_state_ = AcquisitionState::configuring;
    }
    struct BackToIdle {
        v2_x& model;
        ~BackToIdle() {
            std::lock_guard lock(model.acquisition_mutex_);
            model.acquisition_state_ = AcquisitionState::idle;
        }
    } idle{*this};

    if (reset_sequence) items_.InvokeCommand("TPX_RESET_SEQ", kTimeout);
    // Whatever an earlier acquisition or read-back left in the endpoint would be taken for
    // this read-back.
    stream_.EnusureReceiveNotHalted();

    unsigned char header[kHeaderBytes] = {};
    items_.InvokeCommand("TPX_LOAD_PXCONF", header, sizeof header, kTimeout);
    std::array<unsigned char, kBlockBytes> block;
    for (std::size_t at = 0; at < kMatrixBytes; at += kBlockBytes) {
        std::copy_n(matrix + at, kBlockBytes, block.begin());
        items_.InvokeCommand("TPX_LOAD_PXCONF", block.data(), kBlockBytes, kTimeout);
    }

    vexo_pipeline::DataCallback conf;
    try {
        conf = acquisition_callbacks_().GetAcqCallbackForChannel("CONF");
    } catch (const std::out_of_range&) {
        // Nobody asked to see the read-back.
    }
    ReadBack read_back(matrix);
    auto handler = vexo_pipeline::Tpx3DataFactory::CreateTpx3PixelConfReadbackHandler(
        [&read_back, conf](vexo_sdkcpp::IAcquisitionData& data) {
            if (conf) conf(data);
            read_back.Compare(data);
        });

    IBndkDataStream& stream = stream_;
    const auto fail = [&read_back, &stream](std::exception_ptr error) {
        if (read_back.Fail(std::move(error))) stream.AbortReceive();
    };
    IBndkDataStream::ReceiveCallbacks callbacks;
    callbacks.OnDataCallback = [&handler, &read_back, fail](vexo::DataBuffer buffer, int size) {
        if (read_back.Failure()) return;
        try {
            handler->OnData(std::move(buffer), size);
        } catch (...) {
            fail(std::current_exception());
        }
    };
    // The chip is asked for its matrix only once the transfers wait for it.
    callbacks.OnSubmittedCallback = [this, fail] {
        try {
            items_.InvokeCommand("TPX_READ_PXCONF", kTimeout);
        } catch (...) {
            fail(std::current_exception());
        }
    };

    std::size_t received = 0;
    std::exception_ptr failure;
    try {
        received = stream_.Tpx3ReceiveFrameBasedPackets(std::move(callbacks));
    } catch (...) {
        failure = std::current_exception();
    }
    if (std::exception_ptr first = read_back.Failure()) failure = first;
    if (!failure && received == 0) failure = std::make_exception_ptr(std::runtime_error("Pixel configuration readback failed"));
    if (failure) {
        // What the chip still sends of this read-back must not reach the next one.
        try {
            stream_.EnusureReceiveNotHalted();
        } catch (const std::exception& e) {
            VEXO_LOG_WARNING("The data endpoint could not be drained: {:s}", e.what());
        }
        std::rethrow_exception(failure);
    }

    std::size_t missing = 0;
    std::uint32_t first_missing = 0;
    for (std::size_t n = 0; n < kPixels; ++n)
        if (!read_back.seen[n] && missing++ == 0) first_missing = PacketAddress(n);
    const std::size_t bad = read_back.bad.size() + missing;
    if (bad == 0)
        VEXO_LOG_INFO("Digital pixel test: {:d} bad of {:d} total", bad, kPixels);
    else
        VEXO_LOG_WARNING("Digital pixel test: {:d} bad of {:d} total", bad, kPixels);
    // A pixel that did not come back is not known to hold what was written.
    if (missing != 0)
        throw std::runtime_error(fmt::format(
            "Pixel configuration readback incomplete: {:d} of {:d} pixels did not come back (the first at address {:#06x})",
            missing, kPixels, first_missing));

    std::lock_guard lock(matrix_mutex_);
    pixel_matrix_.assign(matrix, matrix + kMatrixBytes);
    return std::move(read_back.bad);
}

// ---------------------------------------------------------------------------------------------
// Mask

std::vector<uint8_t> v2_x::GetPixelMask() {
    std::lock_guard lock(matrix_mutex_);
    std::vector<uint8_t> mask;
    mask.reserve(pixel_matrix_.size() / 3 * 4);
    for (std::size_t i = 0; i + 2 < pixel_matrix_.size(); i += 3) {
        mask.push_back(pixel_matrix_[i] & 1u);
        mask.push_back((pixel_matrix_[i] >> 6) & 1u);
        mask.push_back((pixel_matrix_[i + 1] >> 4) & 1u);
        mask.push_back((pixel_matrix_[i + 2] >> 2) & 1u);
    }
    return mask;
}

void v2_x::SetPixelMask(std::span<const uint8_t> mask) {
    if (mask.size() != kPixels) {
        VEXO_LOG_ERROR("Masks to set array size != {:d}", kPixels);
        throw std::out_of_range(fmt::format("Masks to set array size != {:d}", kPixels));
    }
    std::vector<std::uint8_t> matrix;
    {
        std::lock_guard lock(matrix_mutex_);
        // The mask bits go into the matrix the chip holds; before any came back there is none
        // whose other bits could be kept.
        if (pixel_matrix_.empty())
            throw vexo_sdkcpp::exception::InvalidOperation(
                "No pixel matrix has been read back yet: load a configuration first");
        matrix = pixel_matrix_;
        // A configuration that masks nothing, or none loaded yet, leaves the caller's mask alone.
        const bool configured = configuration_mask_.size() == kPixels;
        for (std::size_t n = 0; n < kPixels; ++n)
            SetMaskBit(matrix, n, mask[n] != 0 || (configured && configuration_mask_[n] != 0));
    }
    ExchangeMatrix(matrix.data(), false);
}

// ---------------------------------------------------------------------------------------------
// The chip's own configuration at refresh

void v2_x::LoadChipDefaultConfiguration() {
    const std::string path = chip_ids_.front() + ".xml";
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
        VEXO_LOG_INFO("Found default configuration file \"{:s}\"", path);
        LoadFactoryConfigurationFromFile(path);
    } else {
        VEXO_LOG_WARNING("No default configuration found.");
        LoadDefaultConfigMatrix();
    }
}

}  // namespace vexo_usbdev::brindak
