/* C interface of the detector emulator, for tests written in Python (ctypes) or C.
 *
 * The process must run under umockdev-wrapper. Typical use from Python:
 *
 *     emu = lib.vexo_emu_new()                       # NULL on failure, see vexo_emu_last_error
 *     dev = lib.vexo_emu_attach(emu, b"type=5,serial=ABC123")
 *     ... open the detector through libVexoSdk ...
 *     lib.vexo_emu_unplug(emu, dev)
 *     lib.vexo_emu_delete(emu)
 *
 * Device specs are "key=value" items separated by commas: type (1..8), serial, rev (bcdDevice,
 * e.g. 0x0302), speed (Mbit/s: 5000, 480), boot (1: the controller runs its boot loader),
 * openable (0: listed but cannot be opened), bus, ports ("1.4"), vid, pid, manufacturer,
 * product, stream (an IN endpoint that streams counting bytes, e.g. 0x81; may repeat).
 * Functions returning int give 0 (or an index) on success and -1 on failure.
 */
#ifndef VEXO_EMU_EMULATOR_C_H
#define VEXO_EMU_EMULATOR_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VEXO_EMU_API __attribute__((visibility("default")))
#else
#define VEXO_EMU_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vexo_emu_handle vexo_emu_t;

/* The text of the last failure of the calling thread ("" when none). */
VEXO_EMU_API const char* vexo_emu_last_error(void);

VEXO_EMU_API vexo_emu_t* vexo_emu_new(void);
VEXO_EMU_API void vexo_emu_delete(vexo_emu_t* emu);
/* The testbed directory ($UMOCKDEV_DIR); valid while the emulator lives. */
VEXO_EMU_API const char* vexo_emu_root_dir(vexo_emu_t* emu);

/* Attaches a device; returns its index. */
VEXO_EMU_API int vexo_emu_attach(vexo_emu_t* emu, const char* spec);
VEXO_EMU_API int vexo_emu_device_count(vexo_emu_t* emu);
VEXO_EMU_API int vexo_emu_unplug(vexo_emu_t* emu, int device);

/* 1 while the controller runs its boot loader, 0 when the application runs, -1 on failure. */
VEXO_EMU_API int vexo_emu_in_boot_loader(vexo_emu_t* emu, int device);
VEXO_EMU_API int vexo_emu_corrupt_next_read_back(vexo_emu_t* emu, int device);
VEXO_EMU_API int vexo_emu_refuse_jump(vexo_emu_t* emu, int device, int refuse);

/* Control-request faults. request_type and request < 0 match anything; times < 0: always. */
VEXO_EMU_API int vexo_emu_stall_request(vexo_emu_t* emu, int device, int request_type, int request,
                                        int times, uint32_t status_word);
VEXO_EMU_API int vexo_emu_short_reply(vexo_emu_t* emu, int device, int request_type, int request,
                                      size_t length, int times);
VEXO_EMU_API int vexo_emu_no_reply(vexo_emu_t* emu, int device, int request_type, int request, int times);
VEXO_EMU_API int vexo_emu_clear_faults(vexo_emu_t* emu, int device);
VEXO_EMU_API int vexo_emu_set_status_word(vexo_emu_t* emu, int device, uint32_t word);
/* Number of control requests the device has seen with that bRequest (< 0: all). */
VEXO_EMU_API long vexo_emu_control_count(vexo_emu_t* emu, int device, int request);

/* Device-side data on an IN endpoint (one chunk, ended as by a short packet). */
VEXO_EMU_API int vexo_emu_push_in(vexo_emu_t* emu, int device, unsigned endpoint, const void* data,
                                  size_t length);
/* Endless stream of full transfers on an IN endpoint (0 stops it): byte i of the stream is
 * (uint8_t)i. */
VEXO_EMU_API int vexo_emu_stream_in(vexo_emu_t* emu, int device, unsigned endpoint, int on);
VEXO_EMU_API int vexo_emu_halt(vexo_emu_t* emu, int device, unsigned endpoint);
/* Bytes received on an OUT endpoint since the last call, copied into buffer (at most
 * capacity); returns the total number received, or -1. */
VEXO_EMU_API long vexo_emu_take_out(vexo_emu_t* emu, int device, unsigned endpoint, void* buffer,
                                    size_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* VEXO_EMU_EMULATOR_C_H */
