// Writes the seed files of a fuzzer's corpus.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vexo_fuzz {

inline void WriteSeed(const std::filesystem::path& dir, const std::string& name,
                      const std::vector<unsigned char>& bytes) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vexo_fuzz
