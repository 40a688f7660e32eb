// Records passed between the ToA-extension and sorting filters and pushed into the output
// queue of the sort pipelines.
#pragma once

#include <cstdint>
#include <list>
#include <optional>

#include "Tpx3Pipeline/RawPacketConverter/dd_toa_tot.hpp"
#include "Tpx3Pipeline/parallel/entry_kind.hpp"

namespace Tpx3Pipeline::Common {

using PacketView = RawPacketConverter::DdToaTot::PacketView;

struct ExtendToasOutput {
    std::uint8_t kind = kEntryData;
    std::optional<PacketView> view;  // empty for the stop

    static ExtendToasOutput End() { return ExtendToasOutput{kEntryEnd, std::nullopt}; }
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
