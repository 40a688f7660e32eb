// Records passed between the ToA-extension and sorting filters and pushed into the output
// queue of the sort pipelines.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>

#include "Tpx3Pipeline/RawPacketConverter/dd_toa_tot.hpp"
#include "Tpx3Pipeline/parallel/entry_kind.hpp"

namespace Tpx3Pipeline::Common {

using PacketView = RawPacketConverter::DdToaTot::PacketView;

// A received buffer whose packets are still to be written into its view's packet array, from
// the running ToA its decoding starts at (the serial extension step has already gone through
// it for its count, TDC times and the next buffer's running ToA).
struct PendingDecode {
    std::shared_ptr<std::byte> data;
    std::size_t length = 0;
    std::uint64_t running = 0;
};

struct ExtendToasOutput {
    std::uint8_t kind = kEntryData;
    std::optional<PacketView> view;  // empty for the stop
    std::optional<PendingDecode> pending;  // set while the view's packets are not written yet
    bool sorted = false;                   // the view's packets are in time order already

    static ExtendToasOutput End() { return ExtendToasOutput{kEntryEnd, std::nullopt, std::nullopt, false}; }
};

struct SortToasOutput {
    std::uint8_t kind = kEntryData;
    std::list<PacketView> blocks;  // released blocks, oldest first
};

struct SortToasFinalOutput {
    std::uint8_t kind = kEntryData;
    PacketView view;

    static SortToasFinalOutput End() { return SortToasFinalOutput{kEntryEnd, PacketView{}}; }
};

}  // namespace Tpx3Pipeline::Common
