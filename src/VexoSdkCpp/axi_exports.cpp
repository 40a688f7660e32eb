// The AXI exports (contract: vexo/axi.h). The bus response is turned into the result only
// after the frame has succeeded, so a completed transfer leaves no last-error text.
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

#include "vexo/axi.h"
#include "vexo_sdkcpp/call_frame.hpp"
#include "vexo_sdkcpp/configuration.hpp"

using vexo_sdkcpp::IAxiTransfer;

namespace {

constexpr int kAxiOkay = 0;
constexpr int kAxiExOkay = 1;
constexpr int kAxiDecErr = 3;
constexpr int kAxiCodeBase = 100;

// Only called once the frame succeeded. Compared as unsigned, so a negative response is not a
// bus response either.
int AxiResultCode(int response) {
    const auto r = static_cast<unsigned>(response);
    return r <= static_cast<unsigned>(kAxiDecErr) ? kAxiCodeBase + static_cast<int>(r) : vexo::kFailure;
}

}  // namespace

extern "C" {

VEXO_API int vexo_axi_read(vexo_ctx_t* ctx, uint32_t address, uint32_t* data_) {
    int response = kAxiOkay;
    const int code = vexo::CallService<IAxiTransfer>(ctx, __func__, {VEXO_ARG(data_)}, [&](IAxiTransfer& axi) {
        uint32_t value = 0;
        response = axi.AxiReadTransaction(address, value);
        if (response == kAxiOkay) {
            *data_ = value;
        } else if (response == kAxiExOkay) {
            // The transfer writes the register only with OKAY. An EXOKAY read carries no value,
            // and callers count 101 as success, so it would hand them whatever the output held.
            throw std::runtime_error(fmt::format("AXI read 0x{:08x} answered EXOKAY without data", address));
        }
    });
    if (code != vexo::kSuccess) return code;
    return AxiResultCode(response);
}

VEXO_API int vexo_axi_write(vexo_ctx_t* ctx, uint32_t address, uint32_t value) {
    int response = kAxiOkay;
    const int code = vexo::CallService<IAxiTransfer>(
        ctx, __func__, {}, [&](IAxiTransfer& axi) { response = axi.AxiWriteTransaction(address, value); });
    if (code != vexo::kSuccess) return code;
    return AxiResultCode(response);
}

}  // extern "C"
