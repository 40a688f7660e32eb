// The second family's monitor records, as one interrupt transfer carries them: 10 bytes each,
// {index, flags (0x08 valid, 0x01 available, 0x02 warning, 0x04 error), value (32-bit float,
// little-endian), time stamp (32-bit, little-endian)}.
#pragma once

#include <cstddef>
#include <functional>

#include "vexo_impl/monitor_events.hpp"

namespace vexo_cyusb {

inline constexpr std::size_t kMonitorRecordSize = 10;

// Reports each valid record of the `length` bytes at `data` to `observer`, under the id and
// data type that `mapper` gives its index. A record that the mapper, the conversion or the
// observer refuses (with a std::exception) is logged and skipped, so one bad record does not
// lose the others; a partial record at the end is logged. When `stop` is given, it is asked before
// every record after the first, and a true answer ends the report (an observer closed the device:
// the later records have nobody to go to).
void ReportMonitorRecords(const unsigned char* data, std::size_t length, vexo_impl::IMonitorIdMapper& mapper,
                          vexo_impl::IMonitorObserver& observer, const std::function<bool()>& stop = {});

}  // namespace vexo_cyusb
