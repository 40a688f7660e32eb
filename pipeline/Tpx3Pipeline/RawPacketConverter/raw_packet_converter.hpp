// Every Timepix3 packet decoder in one include.
#pragma once

#include "Tpx3Pipeline/RawPacketConverter/arena.hpp"
#include "Tpx3Pipeline/RawPacketConverter/config.hpp"
#include "Tpx3Pipeline/RawPacketConverter/dd_toa_tot.hpp"
#include "Tpx3Pipeline/RawPacketConverter/packet_format.hpp"
#include "Tpx3Pipeline/RawPacketConverter/seq_itot_event.hpp"
#include "Tpx3Pipeline/RawPacketConverter/seq_toa_tot.hpp"
