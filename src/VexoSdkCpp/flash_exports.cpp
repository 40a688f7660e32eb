// The memory exports (contract: vexo/flash.h). The region, reader and writer objects belong
// to the board model; each call fetches the one it needs anew and keeps nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "vexo/flash.h"
#include "vexo_sdkcpp/call_frame.hpp"
#include "vexo_sdkcpp/configuration.hpp"

using vexo_sdkcpp::IFlashManager;

extern "C" {

// Needs an opened device, and that test comes before the argument checks: with no device attached,
// a null count_ is reported as an invalid operation, not as a null pointer.
VEXO_API int vexo_flash_count(vexo_ctx_t* ctx, int* count_) {
    return vexo::CallService<IFlashManager>(ctx, __func__, {VEXO_ARG(count_)}, [&](IFlashManager& flash) {
        // Held in a local first, so if *count_ was 7 and the query throws, it is still 7
        // afterwards.
        const int count = flash.GetFlashCount();
        *count_ = count;
    });
}

VEXO_API int vexo_flash_id(vexo_ctx_t* ctx, int index, const char** flash_id_) {
    return vexo::CallService<IFlashManager>(ctx, __func__, {VEXO_ARG(flash_id_)}, [&](IFlashManager& flash) {
        // The index goes to the board model unchecked, negative values included; rejecting a bad
        // one is the model's part. The id is returned as a bare pointer without its length, and no
        // copy is made here.
        const std::string_view id = flash.GetFlashId(index);
        *flash_id_ = id.data();
    });
}

VEXO_API int vexo_flash_part_nr(vexo_ctx_t* ctx, const char* flash_id_, const char** order_part_nr_) {
    // The null check on flash_id_ has to precede the body, because turning a null C string into a
    // string view is undefined behaviour.
    return vexo::CallService<IFlashManager>(ctx, __func__, {VEXO_ARG(flash_id_), VEXO_ARG(order_part_nr_)},
                                            [&](IFlashManager& flash) {
                                                const std::string_view part = flash.GetFlashOrderPartNr(flash_id_);
                                                *order_part_nr_ = part.data();
                                            });
}

VEXO_API int vexo_flash_regions(vexo_ctx_t* ctx, const char* flash_id_, int* region_count_) {
    return vexo::CallService<IFlashManager>(ctx, __func__, {VEXO_ARG(flash_id_), VEXO_ARG(region_count_)},
                                            [&](IFlashManager& flash) {
                                                // The regions object is looked up by id on each
                                                // call, so an id the model rejects by throwing fails
                                                // here before a count is asked for.
                                                const int count = flash.GetFlashRegions(flash_id_).GetRegionCount();
                                                *region_count_ = count;
                                            });
}

VEXO_API int vexo_flash_sector_count(vexo_ctx_t* ctx, const char* flash_id_, int region, int* sector_count_) {
    return vexo::CallService<IFlashManager>(ctx, __func__, {VEXO_ARG(flash_id_), VEXO_ARG(sector_count_)},
                                            [&](IFlashManager& flash) {
                                                // The region number is passed on as given, with no
                                                // comparison against the count from
                                                // vexo_flash_regions.
                                                const int count = flash.GetFlashRegions(flash_id_).GetSectorCount(region);
                                                *sector_count_ = count;
                                            });
}

VEXO_API int vexo_flash_sector_size(vexo_ctx_t* ctx, const char* flash_id_, int region, int* sector_size_) {
    return vexo::CallService<IFlashManager>(ctx, __func__, {VEXO_ARG(flash_id_), VEXO_ARG(sector_size_)},
                                            [&](IFlashManager& flash) {
                                                const int size = flash.GetFlashRegions(flash_id_).GetSectorSize(region);
                                                *sector_size_ = size;
                                            });
}

// Unlike the sector count and size calls, this one takes no region, so the sector number reaches
// the driver without saying which region it was counted in.
VEXO_API int vexo_flash_sector_address_range(vexo_ctx_t* ctx, const char* flash_id_, int sector,
                                             uint32_t* starting_address_, uint32_t* ending_address_) {
    return vexo::CallService<IFlashManager>(
        ctx, __func__, {VEXO_ARG(flash_id_), VEXO_ARG(starting_address_), VEXO_ARG(ending_address_)},
        [&](IFlashManager& flash) {
            // One query yields both ends, so the two outputs belong to the same sector and are
            // written together or not at all. They are passed on unadjusted; whether the end is
            // inclusive is decided by the driver.
            const std::pair<uint32_t, uint32_t> range = flash.GetFlashRegions(flash_id_).GetSectorAddressRange(sector);
            *starting_address_ = range.first;
            *ending_address_ = range.second;
        });
}

// The caller's buffer is the driver's destination, so a failure can leave part of the data in
// it; the count is written only once the driver returned.
VEXO_API int vexo_flash_read(vexo_ctx_t* ctx, const char* flash_id_, uint32_t address, void* data_ptr_,
                             size_t* data_length_) {
    // data_length_ is both input and output: the bytes wanted on entry, the bytes read on return.
    // All three pointers must be non-null even for a length of 0, which is itself passed on to the
    // reader.
    return vexo::CallService<IFlashManager>(ctx, __func__, {VEXO_ARG(flash_id_), VEXO_ARG(data_ptr_), VEXO_ARG(data_length_)},
                                            [&](IFlashManager& flash) {
                                                auto& reader = flash.GetFlashMemoryReader(flash_id_);
                                                // With 256 requested and 200 returned, *data_length_
                                                // becomes 200, so a loop that reuses the variable
                                                // must set it again before the next read. After a
                                                // failure it still holds 256, which says nothing
                                                // about how much arrived.
                                                const std::size_t read = reader.ReadMemory(address, data_ptr_, *data_length_);
                                                *data_length_ = read;
                                            });
}

VEXO_API int vexo_flash_program(vexo_ctx_t* ctx, const char* flash_id_, uint32_t address, const void* data_ptr_,
                                size_t* data_length_) {
    // Uses the same in-and-out length as reading. No erase is requested here, so a caller whose
    // memory needs one has to arrange it separately.
    return vexo::CallService<IFlashManager>(
        ctx, __func__, {VEXO_ARG(flash_id_), VEXO_ARG(data_ptr_), VEXO_ARG(data_length_)}, [&](IFlashManager& flash) {
            auto& writer = flash.GetFlashMemoryProgrammer(flash_id_);
            // If programming throws, the length keeps the requested value and part of the range
            // may already be written; the return code, not the length, tells success from failure.
            const std::size_t programmed = writer.ProgramMemory(address, data_ptr_, *data_length_);
            *data_length_ = programmed;
        });
}

}  // extern "C"
