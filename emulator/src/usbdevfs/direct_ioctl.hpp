// The direct path for clients in this very process.
//
// Through umockdev every ioctl of a client travels over a socket to the testbed's worker
// thread and back, a few hundred microseconds each. A process that links the emulator
// statically defines `ioctl` and `close` itself, ahead of umockdev's preload library: ioctls on
// an emulated node's descriptor are then served on the calling thread, everything else goes on
// to the next definition (umockdev's, then the C library's). A descriptor is recognised by the
// node it was opened on and linked to its umockdev client by one private request sent the
// ordinary way. Processes that load the emulator with dlopen (ctypes) or serve other processes
// (the launcher) keep the socket path.
#pragma once

#include <string>

namespace vexo_emu::usbdevfs {

class IoctlServer;

void RegisterDirectNode(const std::string& node_path, IoctlServer* server);
void UnregisterDirectNode(IoctlServer* server);
// New opens of the node no longer reach `server` (its path goes to another device); descriptors
// already open stay with it.
void ForgetDirectNode(IoctlServer* server);

}  // namespace vexo_emu::usbdevfs
