// Hand-built decoded blocks for the sorting and binning tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <list>
#include <vector>

#include "Tpx3Pipeline/RawPacketConverter/dd_toa_tot.hpp"

namespace vexo_test {

using Tpx3Pipeline::RawPacketConverter::DdToaTot::Packet;
using Tpx3Pipeline::RawPacketConverter::DdToaTot::PacketArray;
using Tpx3Pipeline::RawPacketConverter::DdToaTot::PacketView;

// Copies the packets in the order given, neither sorting nor checking their toas, so a test can
// build a block that is out of order. An empty vector gives a block of count 0 that still carries
// its shutter start and last flag.
inline PacketView MakeBlock(const std::vector<Packet>& packets, std::uint64_t shutterStart = 0,
                            bool isLast = false) {
    PacketView view;
    view.packets = PacketArray(packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) view.packets.data()[i] = packets[i];
    view.count = packets.size();
    view.shutterStart = shutterStart;
    view.isLast = isLast;
    return view;
}

// Packets with the given toas; the address numbers them, the ToT is 1.
inline std::vector<Packet> WithToas(std::initializer_list<std::uint64_t> toas, std::uint32_t firstAddress = 0) {
    std::vector<Packet> out;
    // Numbering follows list order, not time: toas {50, 40} with firstAddress 7 become addresses 7
    // and 8, so equal toas stay distinguishable after a sort.
    for (auto t : toas) out.push_back(Packet{firstAddress++, 1, t});
    return out;
}

inline std::vector<std::uint64_t> ToasOf(const PacketView& v) {
    std::vector<std::uint64_t> out;
    for (const Packet& p : v.Packets()) out.push_back(p.toa);
    return out;
}

// Joins the blocks in list order; empty blocks add nothing, so the result shows packet order but
// not where one block ends.
inline std::vector<std::uint32_t> AddressesOf(const std::list<PacketView>& blocks) {
    std::vector<std::uint32_t> out;
    for (const auto& b : blocks)
        for (const Packet& p : b.Packets()) out.push_back(p.address);
    return out;
}

}  // namespace vexo_test
