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
 * Device profiles are "key=value" items separated by commas: type (1..8), serial, rev (bcdDevice,
 * e.g. 0x0302), speed (Mbit/s: 5000, 480), boot (1: the controller runs its boot loader),
 * openable (0: listed but cannot be opened), bus, ports ("1.4"), vid, pid, manufacturer,
 * product, stream (an IN endpoint that streams counting bytes, e.g. 0x81; may repeat), reenum
 * (1: the controller comes back as a new device after a boot download), chips (second family:
 * 1 or 4 Timepix chips).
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
VEXO_EMU_API int vexo_emu_attach(vexo_emu_t* emu, const char* profile);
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

/* A request is taken as usual, then `status_word` waits for the status probe. */
VEXO_EMU_API int vexo_emu_ack_with_status(vexo_emu_t* emu, int device, int request_type, int request,
                                          uint32_t status_word, int times);
/* The status word read (IN 0x00) stalls. */
VEXO_EMU_API int vexo_emu_unreadable_status_word(vexo_emu_t* emu, int device, int times);

/* Named items (requests 0x01, 0x02, 0x03, 0x05), appended in order; each returns the item's
 * position. A command answers a data-in request with `reply` (may be NULL). */
VEXO_EMU_API int vexo_emu_add_command(vexo_emu_t* emu, int device, const char* name, const void* reply,
                                      size_t reply_length);
VEXO_EMU_API int vexo_emu_add_version(vexo_emu_t* emu, int device, const char* name, const char* text);
VEXO_EMU_API int vexo_emu_add_state(vexo_emu_t* emu, int device, const char* name, int32_t value, int32_t min,
                                    int32_t max);
VEXO_EMU_API int vexo_emu_add_adc(vexo_emu_t* emu, int device, const char* name, float value, float min,
                                  float max);
VEXO_EMU_API int vexo_emu_clear_items(vexo_emu_t* emu, int device);
VEXO_EMU_API int vexo_emu_get_state(vexo_emu_t* emu, int device, const char* name, int32_t* value);
VEXO_EMU_API int vexo_emu_set_adc(vexo_emu_t* emu, int device, const char* name, float value);
/* Replace the value of a state, or the text of a version item, that a board already lists
 * (the first of equal names); -1 for a name it does not list. The text is sent as its bytes. */
VEXO_EMU_API int vexo_emu_set_state(vexo_emu_t* emu, int device, const char* name, int32_t value);
VEXO_EMU_API int vexo_emu_set_version(vexo_emu_t* emu, int device, const char* name, const char* text);
/* How often the named command was invoked, or -1. */
VEXO_EMU_API long vexo_emu_command_count(vexo_emu_t* emu, int device, const char* name);

/* First family's packet source on 0x81: a shutter of `packets` packets (ends with a short or a
 * zero-length transfer), a shutter of exactly these bytes, continuous streaming, and its stop. */
VEXO_EMU_API int vexo_emu_open_shutter(vexo_emu_t* emu, int device, size_t packets);
VEXO_EMU_API int vexo_emu_queue_shutter(vexo_emu_t* emu, int device, const void* data, size_t length);
VEXO_EMU_API int vexo_emu_start_continuous(vexo_emu_t* emu, int device);
VEXO_EMU_API int vexo_emu_stop_stream(vexo_emu_t* emu, int device);
/* 1 once everything queued was sent, 0 after the time-out, -1 on failure. */
VEXO_EMU_API int vexo_emu_wait_stream_idle(vexo_emu_t* emu, int device, int timeout_ms);
/* First family's trigger input (armed by TPX_SHUT_EXT): one pulse (a shutter of TPX_SHUT_DUR in
 * the one-pulse mode), or a start and a stop with `packets` packets between them (level and edge
 * modes). 1 when the input took it, 0 when it is not armed in such a mode, -1 on failure. */
VEXO_EMU_API int vexo_emu_trigger_pulse(vexo_emu_t* emu, int device);
VEXO_EMU_API int vexo_emu_trigger_start_stop(vexo_emu_t* emu, int device, size_t packets);

/* One monitor record on 0x82 as its own transfer (flags: 0x08 valid, 0x01 available, 0x02
 * warning, 0x04 error). */
VEXO_EMU_API int vexo_emu_push_monitor_record(vexo_emu_t* emu, int device, unsigned index, unsigned flags,
                                              float value, uint32_t timestamp);

/* Second family. */
VEXO_EMU_API int vexo_emu_kolp_set_bias_range(vexo_emu_t* emu, int device, float min, float max);
VEXO_EMU_API int vexo_emu_kolp_get_bias(vexo_emu_t* emu, int device, float* volts);
/* Chip frames sent so far, or -1. */
VEXO_EMU_API long vexo_emu_kolp_frames_sent(vexo_emu_t* emu, int device);

/* AXI registers: preset, read, and the response (0 to 3) of one address. */
VEXO_EMU_API int vexo_emu_axi_set(vexo_emu_t* emu, int device, uint32_t address, uint32_t value);
VEXO_EMU_API int vexo_emu_axi_get(vexo_emu_t* emu, int device, uint32_t address, uint32_t* value);
VEXO_EMU_API int vexo_emu_axi_set_response(vexo_emu_t* emu, int device, uint32_t address, unsigned response);

/* The EEPROM with that select, bypassing the bus. */
VEXO_EMU_API int vexo_emu_eeprom_read(vexo_emu_t* emu, int device, unsigned select, size_t address, void* data,
                                      size_t length);
VEXO_EMU_API int vexo_emu_eeprom_write(vexo_emu_t* emu, int device, unsigned select, size_t address,
                                       const void* data, size_t length);

/* The EEPROM's security register (offset 0 is sub-address 0x800), bypassing the bus, and the
 * not-acknowledged polls after each write. */
VEXO_EMU_API int vexo_emu_eeprom_security_read(vexo_emu_t* emu, int device, unsigned select, size_t offset,
                                               void* data, size_t length);
VEXO_EMU_API int vexo_emu_eeprom_security_write(vexo_emu_t* emu, int device, unsigned select, size_t offset,
                                                const void* data, size_t length);
VEXO_EMU_API int vexo_emu_eeprom_set_busy_polls(vexo_emu_t* emu, int device, unsigned select, int polls);

/* The S25FS128S on SPI bus `bus` (slave select 0, or 3 on type 1), bypassing the bus; its sector layout (0 to 5, 6 and 7
 * invalid); the next erase (erase != 0) or program fails. */
VEXO_EMU_API int vexo_emu_flash_read(vexo_emu_t* emu, int device, unsigned bus, size_t address, void* data,
                                     size_t length);
VEXO_EMU_API int vexo_emu_flash_write(vexo_emu_t* emu, int device, unsigned bus, size_t address,
                                      const void* data, size_t length);
VEXO_EMU_API int vexo_emu_flash_set_layout(vexo_emu_t* emu, int device, unsigned bus, unsigned layout);
VEXO_EMU_API int vexo_emu_flash_fail_next(vexo_emu_t* emu, int device, unsigned bus, int erase);

/* Type 8's generic flash: back door; a layout of `count` regions (its FLASH_INFO0 reply follows);
 * a raw FLASH_INFO0 reply. */
VEXO_EMU_API int vexo_emu_generic_flash_read(vexo_emu_t* emu, int device, size_t address, void* data,
                                             size_t length);
VEXO_EMU_API int vexo_emu_generic_flash_write(vexo_emu_t* emu, int device, size_t address, const void* data,
                                              size_t length);
VEXO_EMU_API int vexo_emu_generic_flash_set_layout(vexo_emu_t* emu, int device, const char* name,
                                                   const uint32_t* sector_sizes, const uint16_t* sector_counts,
                                                   size_t count);
VEXO_EMU_API int vexo_emu_generic_flash_set_info(vexo_emu_t* emu, int device, const void* reply, size_t length);

/* The index that monitor records carry for the named ADC item (its position), or -1. */
VEXO_EMU_API int vexo_emu_adc_index(vexo_emu_t* emu, int device, const char* name);
/* One monitor record on 0x82 in every transfer the host asks for, back to back, until
 * vexo_emu_stop_monitor_records. */
VEXO_EMU_API int vexo_emu_repeat_monitor_record(vexo_emu_t* emu, int device, unsigned index, unsigned flags,
                                                float value);
VEXO_EMU_API int vexo_emu_stop_monitor_records(vexo_emu_t* emu, int device);
/* First family (vexo_emu/brindak.hpp). The bias parameter memory of type 1, bypassing the bus:
 * any bytes at any address (the default is a valid "IBMD" block). */
VEXO_EMU_API int vexo_emu_bias_memory_write(vexo_emu_t* emu, int device, size_t address, const void* data,
                                            size_t length);
/* The codes the bias DAC of type 1 received, oldest first, copied into codes (at most capacity);
 * returns how many it received, or -1. */
VEXO_EMU_API long vexo_emu_bias_dac_codes(vexo_emu_t* emu, int device, uint8_t* codes, size_t capacity);
/* The 12-bit reading of an SPI ADC channel (0 to 7). */
VEXO_EMU_API int vexo_emu_spi_adc_set(vexo_emu_t* emu, int device, unsigned channel, uint16_t value);


/* --- Acquisition data of known content ------------------------------------------------------
 * Timepix3 packets as the first family sends them, for shutters whose content a test knows:
 * queue them with vexo_emu_queue_packets (or vexo_emu_queue_shutter) once the acquisition has
 * begun; the receive of a software-triggered acquisition ends with that shutter. Each encoder
 * returns the 48-bit packet in the low bits. */
/* Type 0, data-driven: fine ToA bits 0-3, coarse ToA 4-19, ToT 20-29, address 30-45. */
VEXO_EMU_API uint64_t vexo_emu_tpx3_dd_packet(uint32_t address, uint32_t tot, uint32_t coarse_toa,
                                              uint32_t fine_toa);
/* Type 0, sequential ToA/ToT: ToA bits 0-19, ToT 20-29, address 30-45. */
VEXO_EMU_API uint64_t vexo_emu_tpx3_seq_toa_tot_packet(uint32_t address, uint32_t tot, uint32_t toa);
/* Type 0, sequential iToT/event: iToT bits 4-17, event count 20-29, address 30-45. */
VEXO_EMU_API uint64_t vexo_emu_tpx3_seq_itot_event_packet(uint32_t address, uint32_t itot, uint32_t event);
/* Type 3 time packet (coarse ticks); the first one of a data-driven shutter is its start. */
VEXO_EMU_API uint64_t vexo_emu_tpx3_time_packet(uint32_t time);
/* Type 3 TDC packet: bit k of `lists` (k = 0..2) puts the time into TDC list k; not 0. */
VEXO_EMU_API uint64_t vexo_emu_tpx3_tdc_packet(unsigned lists, uint32_t time);
/* The packets as sent: 6 little-endian bytes each, count * 6 bytes into `out`. */
VEXO_EMU_API int vexo_emu_tpx3_encode(const uint64_t* packets, size_t count, void* out);
/* A shutter of exactly these packets on 0x81 (count 0: an empty shutter). */
VEXO_EMU_API int vexo_emu_queue_packets(vexo_emu_t* emu, int device, const uint64_t* packets, size_t count);

/* A seeded data-driven shutter with its truth: every hit with its full time, the TDC lists and
 * the shutter's start, in the records' units (1.5625 ns). */
typedef struct vexo_emu_shutter_options {
    uint64_t seed;
    double hits_per_tick;             /* mean data packets per 25 ns tick */
    uint32_t max_disorder_ticks;      /* a hit is sent up to this many ticks late (< 0x1000) */
    uint64_t time_packet_period_ticks; /* 0: only the shutter's first time packet */
    double tdc_per_tick;              /* mean TDC packets per tick */
    uint64_t start_ticks;             /* below 2^32 */
    uint64_t length_ticks;
} vexo_emu_shutter_options;
/* The hit of a data-driven record: the layout of toa_tot_struct (16 bytes). */
typedef struct vexo_emu_hit {
    uint32_t address;
    uint32_t tot;
    uint64_t toa;
} vexo_emu_hit;
typedef struct vexo_emu_shutter vexo_emu_shutter_t;

/* The defaults (seed 1, 0.25 hits per tick, 64 ticks of disorder, a time packet every 0x2000
 * ticks, 0.0005 TDC packets per tick, start 0x23450000, 400,000 ticks). */
VEXO_EMU_API void vexo_emu_shutter_defaults(vexo_emu_shutter_options* options);
/* NULL on failure (vexo_emu_last_error). */
VEXO_EMU_API vexo_emu_shutter_t* vexo_emu_shutter_generate(const vexo_emu_shutter_options* options);
VEXO_EMU_API void vexo_emu_shutter_delete(vexo_emu_shutter_t* shutter);
/* The stream's bytes; valid while the shutter lives. */
VEXO_EMU_API const uint8_t* vexo_emu_shutter_stream(const vexo_emu_shutter_t* shutter, size_t* length);
/* The data packets in stream order with their true times. */
VEXO_EMU_API const vexo_emu_hit* vexo_emu_shutter_hits(const vexo_emu_shutter_t* shutter, size_t* count);
/* TDC list 0, 1 or 2 (NULL and count 0 for another). */
VEXO_EMU_API const uint64_t* vexo_emu_shutter_tdcs(const vexo_emu_shutter_t* shutter, unsigned list,
                                                   size_t* count);
VEXO_EMU_API uint64_t vexo_emu_shutter_start(const vexo_emu_shutter_t* shutter);
/* Queues the shutter's stream on 0x81, as vexo_emu_queue_shutter. */
VEXO_EMU_API int vexo_emu_queue_generated_shutter(vexo_emu_t* emu, int device, const vexo_emu_shutter_t* shutter);

/* Second family: every chip sends this frame (65,536 little-endian uint16 counters, 131,072
 * bytes) instead of its numbered frames. */
VEXO_EMU_API int vexo_emu_kolp_set_frame_content(vexo_emu_t* emu, int device, const void* frame, size_t length);

/* What the emulated chips hold after the host's writes (chip 0 on the first family; 0 to
 * chips-1 on the second). A DAC's code by its name without the chip prefix ("PreampOn" on a
 * Timepix3, "THL" on a Timepix: its coarse and fine fields as one code). */
VEXO_EMU_API int vexo_emu_chip_dac(vexo_emu_t* emu, int device, int chip, const char* dac, int32_t* code);
/* The chip's code of the DAC routed to its sense output: on a Timepix3 its selector (0 is off),
 * on a Timepix the selected code, -1 while the sense output is off. */
VEXO_EMU_API int vexo_emu_chip_sense_dac(vexo_emu_t* emu, int device, int chip, int32_t* code);
/* First family: the input polarity the chip was set to (0 positive, 1 negative); -1 on the
 * second family, whose chips have no such setting. */
VEXO_EMU_API int vexo_emu_chip_polarity(vexo_emu_t* emu, int device, int32_t* polarity);
/* First family: the operation-mode command the chip got last ("OP_TOATOT_DD", "OP_TOATOT_SEQ",
 * "OP_ITOT_SEQ"; "" before any), copied into name (at most capacity - 1 bytes and a NUL);
 * returns the name's length, or -1 (also on the second family). */
VEXO_EMU_API long vexo_emu_chip_operation_mode(vexo_emu_t* emu, int device, char* name, size_t capacity);

/* First family's Timepix3 pixel matrix (vexo_emu/brindak_pixel_matrix.hpp). The last matrix the
 * chip completed through TPX_LOAD_PXCONF, copied into buffer (at most capacity): returns its
 * size (49152, or 0 before one was completed), or -1. How many matrices were completed and how
 * many read-backs (TPX_READ_PXCONF) were answered. Controls of the next read-back only: pixel
 * `pixel` (0 to 65535) comes back with another value; the last `pixels` pixels are left out; an
 * empty transfer is all that comes. */
VEXO_EMU_API long vexo_emu_pixel_matrix_get(vexo_emu_t* emu, int device, void* buffer, size_t capacity);
VEXO_EMU_API int vexo_emu_pixel_matrix_loads(vexo_emu_t* emu, int device);
VEXO_EMU_API int vexo_emu_pixel_matrix_read_backs(vexo_emu_t* emu, int device);
VEXO_EMU_API int vexo_emu_pixel_matrix_corrupt(vexo_emu_t* emu, int device, size_t pixel);
VEXO_EMU_API int vexo_emu_pixel_matrix_drop_last(vexo_emu_t* emu, int device, size_t pixels);
VEXO_EMU_API int vexo_emu_pixel_matrix_answer_empty(vexo_emu_t* emu, int device);
/* Acquisition controls (emulator_c_acquisition.cpp). First family: how the trigger input is
 * armed (by TPX_SHUT_EXT, in the mode of the last TRIG_I_* command): 0 not armed, 1 one pulse,
 * 2 level, 3 edge; -1 on failure (also on the second family). Second family: hardware frames
 * (request 0x1B) paced `microseconds` apart whatever the shutter time (0: as fast as the host
 * reads), and 1 while they run (started and not stopped by 0x1C), 0 when not; -1 on failure
 * (also on the first family). */
VEXO_EMU_API int vexo_emu_trigger_armed(vexo_emu_t* emu, int device);
VEXO_EMU_API int vexo_emu_kolp_set_frame_interval(vexo_emu_t* emu, int device, uint32_t microseconds);
VEXO_EMU_API int vexo_emu_kolp_frames_running(vexo_emu_t* emu, int device);

#ifdef __cplusplus
}
#endif

#endif /* VEXO_EMU_EMULATOR_C_H */
