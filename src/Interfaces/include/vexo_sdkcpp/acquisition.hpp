// Acquisition control (implemented by the board models) and the data of one delivery
// (implemented by the mode handlers' providers, which live on the delivering thread's stack).
//
// A provider overrides exactly the view getters of the views it carries and returns itself
// as that view; every other getter keeps the default, which throws UnsupportedInterface
// "Cannot query interface". Addresses returned by the views point into the delivery's
// buffers and are valid only during the data callback. Record layouts are those of the
// public headers (toa_tot_struct, itot_event_struct, binned_dd_toa_tot_struct,
// binning_metadata_struct).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "vexo_sdkcpp/exceptions.hpp"
#include "vexo_sdkcpp/service_base.hpp"

namespace vexo_sdkcpp {

class IAcquisitionManager : public virtual IServiceBase {
public:
    virtual int GetAcqChannelCount() const = 0;
    virtual std::string_view GetAcqChannelId(int index) const = 0;
    virtual void BeginAcquire(std::string_view channel) = 0;
    virtual void EndAcquire(std::string_view channel) = 0;
    virtual void AbortAcquisition(std::string_view channel) = 0;

protected:
    ~IAcquisitionManager() = default;
};

// Timepix3 records (toa_tot_struct, itot_event_struct or binned_dd_toa_tot_struct by mode).
class ITpx3AcqPktData {
public:
    virtual std::size_t GetTpx3PacketCount() const = 0;
    virtual const void* GetTpx3Packets() const = 0;

protected:
    ~ITpx3AcqPktData() = default;
};

// Column vectors of equal length; a column the mode does not have is a null pointer.
class ITpx3AcqVecData {
public:
    virtual std::size_t GetTpx3VectorLength() const = 0;
    virtual const void* GetTpx3PixelAddressVector() const = 0;
    virtual const void* GetTpx3ToaVector() const = 0;
    virtual const void* GetTpx3TotVector() const = 0;
    virtual const void* GetTpx3ItotVector() const = 0;
    virtual const void* GetTpx3EventVector() const = 0;
    // Pixel-configuration read-back only; no exported getter.
    virtual const void* GetTpx3PixelConfVector() const = 0;

protected:
    ~ITpx3AcqVecData() = default;
};

class ITpx3AcqBinnedCtrs {
public:
    virtual std::size_t GetTpx3BinnedCtrsCount() const = 0;
    virtual const uint64_t* GetTpx3BinnedCtrs() const = 0;

protected:
    ~ITpx3AcqBinnedCtrs() = default;
};

class ITpx3AcqBinnedItots {
public:
    virtual std::size_t GetTpx3BinnedItotsCount() const = 0;
    virtual const uint64_t* GetTpx3BinnedItots() const = 0;

protected:
    ~ITpx3AcqBinnedItots() = default;
};

// Timepix frames of 65536 uint16_t counters, one after another.
class ITpxAcquisitionFrameData {
public:
    virtual std::size_t GetTpxFrameCount() const = 0;
    virtual const void* GetTpxFrames() const = 0;

protected:
    ~ITpxAcquisitionFrameData() = default;
};

class IShutterMetaData {
public:
    // Shutter-open time stamp in ToA ticks.
    virtual uint64_t GetShutterRisingTimeTicks() const = 0;

protected:
    ~IShutterMetaData() = default;
};

class IBinningMetaData {
public:
    virtual const void* GetBinDescriptors() const = 0;
    virtual std::size_t GetBinDescriptorCount() const = 0;

protected:
    ~IBinningMetaData() = default;
};

// Three TDC lists; an index outside 0..2 throws std::out_of_range.
class ITdcMetaData {
public:
    virtual const uint64_t* GetTdcToas(int tdc) const = 0;
    virtual uint64_t GetTdcToasCount(int tdc) const = 0;

protected:
    ~ITdcMetaData() = default;
};

class IAcquisitionData {
public:
    // The received buffer and its byte count.
    virtual std::pair<const void*, std::size_t> GetRawContent() = 0;
    virtual ITpx3AcqPktData& GetTpx3AcqPktDataImpl() { ThrowUnsupportedInterface(); }
    virtual ITpx3AcqVecData& GetTpx3AcqVecDataImpl() { ThrowUnsupportedInterface(); }
    virtual ITpx3AcqBinnedCtrs& GetTpx3AcqBinnedCtrsImpl() { ThrowUnsupportedInterface(); }
    virtual ITpx3AcqBinnedItots& GetTpx3AcqBinnedItotsImpl() { ThrowUnsupportedInterface(); }
    virtual ITpxAcquisitionFrameData& GetTpx1AcqFrameDataImpl() { ThrowUnsupportedInterface(); }
    virtual IShutterMetaData& GetShutterMdImpl() { ThrowUnsupportedInterface(); }
    virtual IBinningMetaData& GetBinningMdImpl() { ThrowUnsupportedInterface(); }
    virtual ITdcMetaData& GetTdcMdImpl() { ThrowUnsupportedInterface(); }

    [[noreturn]] static void ThrowUnsupportedInterface() {
        throw exception::UnsupportedInterface(kCannotQueryInterface);
    }

protected:
    ~IAcquisitionData() = default;
};

}  // namespace vexo_sdkcpp
