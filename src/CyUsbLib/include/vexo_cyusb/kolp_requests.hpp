// The second family's requests beside the generic items.
#pragma once

#include "vexo_cyusb/generic_requests.hpp"
#include "vexo_usbdev/kolp_items.hpp"

namespace vexo_cyusb {

class KolpRequests : public GenericRequests, public vexo_usbdev::IKolpItems {
public:
    explicit KolpRequests(CyDeviceEp0Getter& getter) : GenericRequests(getter) {}

    // Chip indices travel in 8 bits: anything outside 0..255 is refused (std::out_of_range)
    // instead of addressing another chip.
    void ReadFsr(int chip, unsigned char* destination) override;
    void WriteFsr(int chip, const unsigned char* source) override;
    int ChipCount() override;
    void SetBiasVoltage(float volts) override;
    float GetBiasVoltage() override;
    void WriteReadConfigurationMatrix() override;
    void AcquireSingleFrame(float shutter) override;
    void AcquireHwMultiFrame(float shutter) override;
    void AcquireStop() override;
};

}  // namespace vexo_cyusb
