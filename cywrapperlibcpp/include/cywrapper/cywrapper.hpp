// The libusb wrapper as a whole: context and devices, endpoints and transfers, bulk engines,
// FX3 boot images and the boot loader.
#pragma once

#include "cywrapper/bootloader.hpp"
#include "cywrapper/bulk.hpp"
#include "cywrapper/device.hpp"
#include "cywrapper/endpoints.hpp"
#include "cywrapper/errors.hpp"
#include "cywrapper/fx3_boot_image.hpp"
