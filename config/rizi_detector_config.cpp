/*
 * Reads a YAML document into a list of chips and writes that list back as YAML. Loading clears the
 * list, parses the text with yaml-cpp and lets Deserialize check the shape of each entry, with
 * ParseMatrix turning the matrix text into bytes. Writing goes the other way in three steps:
 * Serialize settles the path, EmitDocument builds the whole text in memory, and WriteFile puts it
 * on disk. Problems on the writing side that are detected here are raised as SerializeException.
 */
#include "rizi_detector_config_yaml.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "number_text.hpp"
#include "vexo_log/log.hpp"

namespace RiziDetectorConfig {
namespace {

namespace Nodes = DetectorConfigFileNodes;

// Throws unless the chip id can name a file inside the target directory: the id comes from a
// document that may have been written by anyone.
void CheckIdNamesFile(const std::string& id) {
    std::string_view why;
    if (id.empty()) {
        why = "it is empty";
    } else if (id.find('\0') != std::string::npos) {
        why = "it contains a NUL character";
    } else if (id.find_first_of("/\\") != std::string::npos) {
        why = "it contains a path separator";
    } else if (id.find("..") != std::string::npos) {
        why = "it contains \"..\"";
    }
    if (!why.empty()) {
        // The quoted id stops at its first NUL, so the message stays whole when read through
        // what(). Without a NUL, find gives npos and substr keeps the full id.
        throw SerializeException(fmt::format(
            "Chip id \"{}\" cannot name a configuration file: {}",
            std::string_view(id).substr(0, id.find('\0')), why));
    }
}

// std::strerror may share one buffer between threads; the category message does not.
std::string ErrnoText(int error) { return std::generic_category().message(error); }

void WriteFile(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        throw SerializeException(
            fmt::format("Cannot open \"{}\" for writing: {}", path, ErrnoText(errno)));
    }
    struct stat info {};
    // The kind of file must be asked while the descriptor is still open. If fstat fails, the file
    // counts as not regular and is left in place.
    const bool regular = ::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode);

    int error = 0;
    // stdio buffers the text, so a full disk may show only at the flush or the close. The first
    // error is kept as the one to report, and fclose runs whatever happened before, so that the
    // handle is freed.
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) error = errno;
    if (std::fflush(file) != 0 && error == 0) error = errno;
    if (std::fclose(file) != 0 && error == 0) error = errno;
    if (error != 0) {
        // A truncated configuration would later be read as a complete one with fewer chips or
        // a short matrix. Devices and pipes are not ours to remove.
        if (regular) std::remove(path.c_str());
        throw SerializeException(fmt::format("Cannot write \"{}\": {}", path, ErrnoText(error)));
    }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // Some lead bytes narrow this range: E0 80 80 is an overlong form, ED A0 80 a surrogate
        // and F4 90 80 80 would be U+110000, and each of them fails on its second byte alone.
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Tested before any further byte is read, so a character cut off at the end of the text is
        // refused rather than read past. Here i is below the size, so the subtraction cannot wrap.
        if (text.size() - i < length) return false;
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < lo || second > hi) return false;
        for (std::size_t k = 2; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

// The emitter replaces bytes that are not UTF-8, so such a name would be written as another.
void CheckWritable(const std::string& text, std::string_view what, const std::string& chipId) {
    if (!IsValidUtf8(text)) {
        throw SerializeException(fmt::format(
            "Cannot write the {} of chip \"{}\": it is not valid UTF-8", what, chipId));
    }
}

// Only null (written as "key:" with nothing) or a map reads as a map; a sequence or a scalar
// where a map belongs is a malformed document, not an empty map.
bool IsAbsentOrNull(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

void ExpectMap(const YAML::Node& node, const char* key, const std::string& chipId) {
    if (!node.IsMap()) {
        throw std::runtime_error(
            fmt::format("\"{}\" of chip \"{}\" is not a map", key, chipId));
    }
}

}  // namespace

std::unique_ptr<IDetectorConfiguration> DetectorConfigFactory::Create() {
    return std::make_unique<DetectorConfiguration>();
}

std::vector<ChipConfiguration>& DetectorConfiguration::GetConfig() { return chips_; }

void DetectorConfiguration::SetConfig(const std::vector<ChipConfiguration>& config) {
    chips_ = config;
}

void DetectorConfiguration::DeserializeFromFile(const std::string& path) {
    chips_.clear();
    Deserialize(YAML::LoadFile(path));
}

void DetectorConfiguration::DeserializeFromData(const std::string& text) {
    chips_.clear();
    Deserialize(YAML::Load(text));
}

// Splits the text at white space and turns each token into one byte, in the order met: "0 12 255"
// gives three bytes. Empty or blank text gives an empty matrix.
std::vector<std::uint8_t> ParseMatrix(const std::string& text, const std::string& chipId) {
    std::vector<std::uint8_t> matrix;
    // A full chip is 65,536 values of one to three digits; reserving for that avoids a dozen
    // reallocations without guessing high for short matrices.
    matrix.reserve(text.size() / 2 + 1);
    const char* p = text.data();
    const char* const end = p + text.size();
    while (true) {
        while (p != end && vexo_config::detail::IsSpace(*p)) ++p;
        if (p == end) break;
        const char* const start = p;
        while (p != end && !vexo_config::detail::IsSpace(*p)) ++p;
        const std::string_view token(start, static_cast<std::size_t>(p - start));
        const int value = vexo_config::detail::ParseIntToken(token);
        // ParseIntToken has already thrown for tokens such as 12a or 1.5. A number that fits an
        // int but not a byte, such as 256, gets this far and must be stopped before the cast turns
        // it into 0.
        if (value < 0 || value > 255) {
            throw std::out_of_range(fmt::format(
                "Matrix value {} of chip \"{}\" is outside 0 to 255", value, chipId));
        }
        matrix.push_back(static_cast<std::uint8_t>(value));
    }
    return matrix;
}

void DetectorConfiguration::Deserialize(const YAML::Node& document) {
    // Read through a const node: the non-const subscript would insert the keys it looks up.
    const YAML::Node& root = document;
    const YAML::Node chips = root[Nodes::Chip];
    // A document without chips is valid and leaves the list empty.
    if (IsAbsentOrNull(chips)) return;
    if (!chips.IsSequence()) throw std::runtime_error("\"chip\" is not a sequence");

    for (const YAML::Node& element : chips) {
        if (!element.IsMap()) throw std::runtime_error("A \"chip\" entry is not a map");
        ChipConfiguration chip;
        // The id and the matrix are required: as<> throws when the key is absent. The two maps may
        // be missing and then stay empty.
        chip.id = element[Nodes::ChipId].as<std::string>();

        const YAML::Node dacs = element[Nodes::ChipDacs];
        if (!IsAbsentOrNull(dacs)) {
            ExpectMap(dacs, Nodes::ChipDacs, chip.id);
            for (const auto& entry : dacs) {
                const auto name = entry.first.as<std::string>();
                const int value = entry.second.as<int>();
                // Stored unsigned: a negative value would become a DAC setting near 2^32.
                if (value < 0) {
                    throw std::out_of_range(fmt::format(
                        "DAC \"{}\" of chip \"{}\" has the negative value {}", name, chip.id,
                        value));
                }
                // emplace keeps the first value when the same name occurs twice.
                chip.dacs.emplace(name, static_cast<unsigned>(value));
            }
        }

        const YAML::Node params = element[Nodes::ChipParameters];
        if (!IsAbsentOrNull(params)) {
            ExpectMap(params, Nodes::ChipParameters, chip.id);
            for (const auto& entry : params) {
                chip.params.emplace(entry.first.as<std::string>(), entry.second.as<double>());
            }
        }

        chip.matrix = ParseMatrix(element[Nodes::ChipMatrix].as<std::string>(), chip.id);
        // The chip joins the list only once all its parts have been read, so an exception above
        // leaves no half-filled chip behind.
        chips_.push_back(std::move(chip));
    }
}

std::string EmitDocument(const std::vector<ChipConfiguration>& chips) {
    YAML::Emitter out;
    out.SetDoublePrecision(8);
    out << YAML::BeginMap << YAML::Key << Nodes::Chip << YAML::Value << YAML::BeginSeq;
    std::string matrixText;
    for (const ChipConfiguration& chip : chips) {
        CheckWritable(chip.id, "id", chip.id);
        for (const auto& entry : chip.dacs) CheckWritable(entry.first, "DAC names", chip.id);
        for (const auto& entry : chip.params) CheckWritable(entry.first, "parameter names", chip.id);
        out << YAML::BeginMap;
        out << YAML::Key << Nodes::ChipId << YAML::Value << chip.id;
        out << YAML::Key << Nodes::ChipDacs << YAML::Value << YAML::BeginMap;
        for (const auto& [name, value] : chip.dacs) out << YAML::Key << name << YAML::Value << value;
        out << YAML::EndMap;
        out << YAML::Key << Nodes::ChipParameters << YAML::Value << YAML::BeginMap;
        for (const auto& [name, value] : chip.params) out << YAML::Key << name << YAML::Value << value;
        out << YAML::EndMap;
        matrixText.clear();
        // Three digits and a space are the most one value takes, so formatting never has to grow
        // the buffer. The space left after the last value is skipped by ParseMatrix on reading.
        matrixText.reserve(chip.matrix.size() * 4);
        for (const std::uint8_t byte : chip.matrix) {
            fmt::format_to(std::back_inserter(matrixText), "{} ", byte);
        }
        out << YAML::Key << Nodes::ChipMatrix << YAML::Value << matrixText;
        out << YAML::EndMap;
    }
    out << YAML::EndSeq << YAML::EndMap;
    // The emitter records an error in its state instead of throwing, so one test at the end covers
    // the whole document.
    if (!out.good()) {
        throw SerializeException(
            fmt::format("Cannot emit the chip configuration: {}", out.GetLastError()));
    }
    std::string text(out.c_str(), out.size());
    text.push_back('\n');
    return text;
}

void DetectorConfiguration::Serialize(const std::string& directory, const std::string& fileName) {
    std::string name = fileName;
    if (name.empty()) {
        if (chips_.empty()) {
            throw SerializeException(
                "No chip configuration to name the file after; give a file name");
        }
        // The id is checked this way only when it becomes a file name; with a fileName given, an
        // id containing a slash can still be written inside the document.
        CheckIdNamesFile(chips_.front().id);
        name = chips_.front().id + ".yaml";
    }
    const std::string path = directory + name;
    // fopen stops at the first NUL and would open a file with a shorter name. The test covers the
    // joined path, since directory and fileName have not been checked before.
    if (path.find('\0') != std::string::npos) {
        throw SerializeException("The configuration file path contains a NUL character");
    }
    // The text is complete before WriteFile opens, and thereby truncates, the file, so a chip that
    // cannot be emitted leaves an existing file as it was.
    WriteFile(path, EmitDocument(chips_));
    VEXO_LOG_DEBUG("config: wrote {} chip configuration(s) to \"{}\"", chips_.size(), path);
}

}  // namespace RiziDetectorConfig
