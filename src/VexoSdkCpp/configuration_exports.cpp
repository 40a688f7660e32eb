// The configuration and pixel-mask exports (contract: vexo/configuration.h).
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vexo/configuration.h"
#include "vexo_sdkcpp/call_frame.hpp"
#include "vexo_sdkcpp/configuration.hpp"

using vexo_sdkcpp::IConfigurationManager;

namespace {

// A mask buffer that claims bytes must have them: the models read or write through `data`
// for `data_len` bytes. An empty buffer may have no data.
void CheckMaskBuffer(const pixel_mask& mask) {
    if (mask.data_len != 0) vexo::ThrowNullPointerWhenNullptr(mask.data, "pixel_mask_->data");
}

}  // namespace

extern "C" {

VEXO_API int vexo_load_configuration(vexo_ctx_t* ctx, const char* conf_type_, const char* content_) {
    return vexo::CallService<IConfigurationManager>(ctx, __func__, {VEXO_ARG(conf_type_), VEXO_ARG(content_)},
                                                    [&](IConfigurationManager& configuration) {
                                                        configuration.LoadConfigurationContent(conf_type_, content_);
                                                    });
}

VEXO_API int vexo_load_configuration_matrix(vexo_ctx_t* ctx, const char* conf_matrix_, unsigned long long size,
                                            vexo_conf_matrix_func func, void* user_data) {
    // The models call the result function unconditionally, so a missing one is refused like a
    // missing argument. Its presence is checked through the parameter's address: a function
    // pointer does not convert to an object pointer.
    const vexo::Arg result_function{func != nullptr ? static_cast<const void*>(&func) : nullptr, "func"};
    return vexo::CallService<IConfigurationManager>(
        ctx, __func__, {VEXO_ARG(conf_matrix_), result_function}, [&](IConfigurationManager& configuration) {
            // `size` goes on unchanged so that the model can refuse a matrix shorter than the
            // one it needs instead of reading past it.
            configuration.LoadConfigurationMatrix(
                conf_matrix_, size,
                [func, user_data](const int* values, unsigned long long count) { func(values, count, user_data); });
        });
}

VEXO_API int vexo_get_pixel_mask_size(vexo_ctx_t* ctx, pixel_mask_size* mask_size_) {
    return vexo::CallService<IConfigurationManager>(ctx, __func__, {VEXO_ARG(mask_size_)},
                                                    [&](IConfigurationManager& configuration) {
                                                        const auto [width, height] = configuration.GetPixelMaskSize();
                                                        mask_size_->width = width;
                                                        mask_size_->height = height;
                                                    });
}

VEXO_API int vexo_get_pixel_mask(vexo_ctx_t* ctx, pixel_mask* pixel_mask_, size_t* length_) {
    return vexo::CallDevice(ctx, __func__, {VEXO_ARG(pixel_mask_), VEXO_ARG(length_)}, [&](vexo_sdkcpp::IContext& device) {
        CheckMaskBuffer(*pixel_mask_);
        auto& configuration = vexo::QueryInterface<IConfigurationManager>(device);
        const std::vector<uint8_t> mask = configuration.GetPixelMask();
        if (mask.size() > pixel_mask_->data_len) throw std::length_error("Buffer pixel_mask_->data_ is too short.");
        if (!mask.empty()) std::memcpy(pixel_mask_->data, mask.data(), mask.size());
        *length_ = mask.size();
    });
}

VEXO_API int vexo_set_pixel_mask(vexo_ctx_t* ctx, const pixel_mask* pixel_mask_) {
    return vexo::CallDevice(ctx, __func__, {VEXO_ARG(pixel_mask_)}, [&](vexo_sdkcpp::IContext& device) {
        CheckMaskBuffer(*pixel_mask_);
        auto& configuration = vexo::QueryInterface<IConfigurationManager>(device);
        configuration.SetPixelMask(std::span<const uint8_t>(pixel_mask_->data, pixel_mask_->data_len));
    });
}

}  // extern "C"
