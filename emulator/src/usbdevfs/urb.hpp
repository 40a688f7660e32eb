// One host transfer (usbdevfs URB) as the emulator keeps it between submission and reaping.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vexo_emu/board.hpp"

namespace vexo_emu::usbdevfs {

struct ClientState;

struct Urb {
    std::shared_ptr<ClientState> client;
    std::uint64_t user_urb = 0;  // client address of its struct usbdevfs_urb
    std::uint8_t type = 0;       // USBDEVFS_URB_TYPE_*
    std::uint8_t endpoint = 0;
    std::uint32_t flags = 0;
    SetupPacket setup;           // control transfers only
    // Data stage (after the setup packet of a control transfer): in place when the client
    // shares our address space, otherwise a copy that travels back through umockdev.
    std::uint8_t* direct = nullptr;
    std::vector<std::uint8_t> shadow;
    int length = 0;              // data stage length
    int actual = 0;
    int status = 0;              // 0 or a negative errno, as usbdevfs reports it
    bool held = false;           // the device went quiet mid-transfer; only a discard ends it
    // A discard arrived while a streaming source was filling it (guarded by the engine's mutex).
    bool discard_requested = false;

    std::uint8_t* Data() { return direct != nullptr ? direct : shadow.data(); }
    bool IsIn() const;
    bool IsControl() const;
};

}  // namespace vexo_emu::usbdevfs
