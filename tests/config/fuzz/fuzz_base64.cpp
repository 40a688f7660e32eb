// Any text: decoding either fails and yields nothing, or succeeds on the one canonical encoding
// of what it yields. Any bytes: their encoding decodes back to them.
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "vexo_config/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::uint8_t> decoded{0xAA};
    if (vexo_config::Base64Decode(text, decoded)) {
        if (decoded.size() > vexo_config::Base64MaxDecodedSize(size)) {
            VEXO_FUZZ_FAIL("decoded more bytes than the text can hold");
        }
        if (vexo_config::Base64Encode(decoded) != text) {
            VEXO_FUZZ_FAIL("accepted a text that is not the canonical encoding");
        }
    } else if (!decoded.empty()) {
        VEXO_FUZZ_FAIL("a refused text left output behind");
    }

    const std::vector<std::uint8_t> bytes(data, data + size);
    const auto back = vexo_config::Base64Decode(vexo_config::Base64Encode(bytes));
    if (!back || *back != bytes) VEXO_FUZZ_FAIL("encoded bytes do not decode back");
    return 0;
}
