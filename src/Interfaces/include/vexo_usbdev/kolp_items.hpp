// The second board family's own requests: fast shift registers, chip layout, bias supply,
// frame acquisitions and the pixel-matrix exchange.
#pragma once

namespace vexo_usbdev {

class IKolpItems {
public:
    // Chip index 0..255; 32-byte register image.
    virtual void ReadFsr(int chip, unsigned char* destination) = 0;
    virtual void WriteFsr(int chip, const unsigned char* source) = 0;
    // Chip positions of the board (rows x columns of its layout).
    virtual int ChipCount() = 0;
    virtual void SetBiasVoltage(float volts) = 0;
    virtual float GetBiasVoltage() = 0;
    // Starts the device's write and read-back of the pixel matrix over the bulk endpoints.
    virtual void WriteReadConfigurationMatrix() = 0;
    // Shutter time in seconds.
    virtual void AcquireSingleFrame(float shutter) = 0;
    // Hardware-triggered frames until AcquireStop.
    virtual void AcquireHwMultiFrame(float shutter) = 0;
    virtual void AcquireStop() = 0;
};

}  // namespace vexo_usbdev
