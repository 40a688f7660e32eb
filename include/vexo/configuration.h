/**
 * @file vexo/configuration.h
 * @brief Detector configuration, the per-pixel configuration matrix and the pixel mask.
 */
#ifndef VEXO_CONFIGURATION_H
#define VEXO_CONFIGURATION_H

#include <stddef.h>
#include <stdint.h>

#include "vexo/device_context.h"
#include "vexo/vexo_export.h"

VEXO_EXTERN_C_BEGIN

/**
 * @defgroup vexo_configuration Configuration and pixel mask
 * @brief Loading a detector configuration, writing a pixel configuration matrix, and reading
 *        and setting the pixel mask.
 *
 * A pixel-matrix write is refused with -2 while an acquisition runs. Both board families read
 * back every pixel matrix they write, on the calling thread; a data callback registered on
 * the channel "CONF" (vexo_acq_set_data_callback()) receives the read-back before the call
 * returns. Without an opened device every function returns -2 "Context is not valid"; a failed
 * device request gives -1.
 * @{
 */

/**
 * @brief The size of the pixel mask, in pixels.
 */
typedef struct pixel_mask_size {
    size_t width;  /**< Pixels per row. */
    size_t height; /**< Rows. */
} pixel_mask_size;

/**
 * @brief A pixel mask buffer, owned by the caller: one byte per pixel, 0 for an unmasked
 *        pixel and non-zero for a masked one.
 */
typedef struct pixel_mask {
    uint8_t* data;   /**< The bytes; may be null only when @c data_len is 0. */
    size_t data_len; /**< The number of bytes at @c data. */
} pixel_mask;

/**
 * @brief The caller's function that receives the read-back of a configuration matrix;
 *        called once, on the calling thread, inside vexo_load_configuration_matrix().
 *
 * @param values The read-back values; valid only during the call.
 * @param count The number of values.
 * @param user_data The pointer given to vexo_load_configuration_matrix(), passed on untouched.
 */
typedef void (*vexo_conf_matrix_func)(const int* values, unsigned long long count, void* user_data);

/**
 * @brief Loads a detector configuration document (DAC values, thresholds, pixel
 *        configuration) into the opened detector.
 *
 * @param ctx The context.
 * @param conf_type_ The document's format: "xml" or "XML" for the first board family (the
 *        configuration files of the maker's desktop software), "yml", "yaml" or "YAML" for the
 *        second.
 * @param content_ The whole document as NUL-terminated text; read during the call only.
 * @return 0 on success; -3 "Unknown configuration type" for a format the device does not
 *         read; -1 when the document cannot be read or a device request fails; -2 while an
 *         acquisition runs; -5 when @p ctx, @p conf_type_ or @p content_ is null (in that
 *         order); -2 "Context is not valid" without an opened device.
 */
VEXO_API int vexo_load_configuration(vexo_ctx_t* ctx, const char* conf_type_, const char* content_);

/**
 * @brief Writes a per-pixel configuration matrix, reads it back, and hands the read-back to
 *        @p func.
 *
 * @param ctx The context.
 * @param conf_matrix_ The matrix, in the device family's packed layout; read during the call
 *        only.
 * @param size The number of bytes at @p conf_matrix_; passed on unchanged, so that the device
 *        model refuses a matrix shorter than it needs instead of reading past it.
 * @param func Receives the read-back values once, on the calling thread, before the call
 *        returns; not null.
 * @param user_data Passed to @p func untouched; may be null.
 * @return 0 on success; -5 when @p ctx, @p conf_matrix_ or @p func is null (in that order); -2
 *         while an acquisition runs; -2 "Context is not valid" without an opened device; -1
 *         when the matrix is refused, the read-back differs or a device request fails.
 */
VEXO_API int vexo_load_configuration_matrix(vexo_ctx_t* ctx, const char* conf_matrix_,
                                            unsigned long long size, vexo_conf_matrix_func func,
                                            void* user_data);

/**
 * @brief The size of the detector's pixel mask.
 *
 * @param ctx The context.
 * @param[out] mask_size_ Receives the width and height.
 * @return 0 on success; -2 "GetPixelMasksCount function is not implemented on KOLP!" on the
 *         second board family; -5 when @p ctx or @p mask_size_ is null; -2 "Context is not
 *         valid" without an opened device.
 */
VEXO_API int vexo_get_pixel_mask_size(vexo_ctx_t* ctx, pixel_mask_size* mask_size_);

/**
 * @brief Copies the detector's pixel mask into the caller's buffer.
 *
 * The mask has width x height bytes (vexo_get_pixel_mask_size()). When it does not fit, the
 * call fails and writes nothing; otherwise exactly the mask's bytes are copied to the start
 * of the buffer.
 *
 * @param ctx The context.
 * @param[in,out] pixel_mask_ The caller's buffer; @c data receives the mask.
 * @param[out] length_ Receives the number of bytes copied.
 * @return 0 on success; -1 "Buffer pixel_mask_->data_ is too short." when @c data_len is
 *         smaller than the mask; -2 "Get masks function is not implemented on KOLP!" on the
 *         second board family; -5 when @p ctx, @p pixel_mask_ or @p length_ is null, or when
 *         @c data is null with a non-zero @c data_len (the text names "pixel_mask_->data"); -2
 *         "Context is not valid" without an opened device.
 */
VEXO_API int vexo_get_pixel_mask(vexo_ctx_t* ctx, pixel_mask* pixel_mask_, size_t* length_);

/**
 * @brief Sets the detector's pixel mask from the caller's buffer.
 *
 * @param ctx The context.
 * @param pixel_mask_ The mask, one byte per pixel; the device model reads @c data_len bytes
 *        during the call only.
 * @return 0 on success; -2 "Set masks function is not implemented on KOLP!" on the second
 *         board family; -2 while an acquisition runs; -5 when @p ctx or @p pixel_mask_ is null,
 *         or when @c data is null with a non-zero @c data_len (the text names
 *         "pixel_mask_->data"); -2 "Context is not valid" without an opened device; -1 when
 *         the mask is refused or a device request fails.
 */
VEXO_API int vexo_set_pixel_mask(vexo_ctx_t* ctx, const pixel_mask* pixel_mask_);

/** @} */

VEXO_EXTERN_C_END

#endif /* VEXO_CONFIGURATION_H */
