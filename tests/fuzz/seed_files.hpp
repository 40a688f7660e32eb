// Writes the seed files of a fuzzer's corpus.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vexo_fuzz {

// The corpus folder, a seed writer's one argument; without it, a usage line and exit code 2.
inline std::filesystem::path CorpusRoot(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
        std::exit(2);
    }
    return argv[1];
}

inline void WriteSeed(const std::filesystem::path& dir, const std::string& name,
                      const std::vector<unsigned char>& bytes) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vexo_fuzz
