/* A tour of the Vexo SDK's C interface: create a context, receive the library's log lines,
 * list the attached detectors, show how a failed call reports its code and text, and run two
 * acquisitions on a Timepix3 detector (serial number VX3-000501). */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "vexo/acquisition.h"
#include "vexo/acquisition_metadata.h"
#include "vexo/acquisition_tpx3.h"
#include "vexo/board.h"
#include "vexo/chip.h"
#include "vexo/chip_mode.h"
#include "vexo/configuration.h"
#include "vexo/device_context.h"
#include "vexo/enumeration.h"
#include "vexo/logging.h"
#include "vexo/trigger.h"
#include "vexo/version_info.h"

static const char* const kDetector = "usb:sn:VX3-000501";

/* Called on the context's "Logger" thread; `line` ends with a newline. */
static void print_log_line(const char* line, enum Severity severity, void* user_data) {
    (void)user_data;
    printf("  [library log, severity %d] %s", (int)severity, line);
    fflush(stdout);
}

/* Called once per attached detector, inside vexo_dev_enumerate. */
static void print_device(vexo_enum_t* device, void* user_data) {
    int* index = (int*)user_data;
    const char* connection = "?";
    const char* product = "?";
    const char* manufacturer = "?";
    const char* instance = "?";
    unsigned short vid = 0, pid = 0;
    int super_speed = 0;
    vexo_enum_get_connection_string(device, &connection);
    vexo_enum_get_product(device, &product);
    vexo_enum_get_manufacturer(device, &manufacturer);
    vexo_enum_usb_get_instance_path(device, &instance);
    vexo_enum_usb_get_vid_pid(device, &vid, &pid);
    vexo_enum_usb_is_super_speed(device, &super_speed);
    printf("  device %d: %s\n    %s by %s, %04x:%04x, %s, %s\n", *index, connection, product,
           manufacturer, vid, pid, instance, super_speed ? "SuperSpeed" : "not SuperSpeed");
    ++*index;
}

static void print_last_error(vexo_ctx_t* ctx, const char* call, int code) {
    const char* text = "";
    vexo_ctx_get_last_error(ctx, &text);
    printf("%s returned %d: %s\n", call, code, text);
}

/* What the data callback counted; it runs on a library thread, and the counts are read only
 * after vexo_acq_end, which returns once no callback of the acquisition runs any more. */
struct Counts {
    int deliveries;
    unsigned long long hits;
    unsigned long long shutter_ticks;
};

static void count_hits(vexo_acq_t* acq, void* user_data) {
    struct Counts* counts = (struct Counts*)user_data;
    unsigned long long hits = 0;
    unsigned long long ticks = 0;
    ++counts->deliveries;
    if (vexo_acq_tpx3_get_packet_count(acq, &hits) == 0) counts->hits += hits;
    if (vexo_acq_meta_get_shutter_rising_time_ticks(acq, &ticks) == 0) counts->shutter_ticks = ticks;
}

/* One acquisition in `mode` with the software trigger and a 0.05 s shutter. */
static bool acquire(vexo_ctx_t* ctx, const char* mode, struct Counts* counts) {
    int code;
    printf("Acquisition in \"%s\":\n", mode);
    if ((code = vexo_chip_mode_select(ctx, mode)) != 0) return print_last_error(ctx, "vexo_chip_mode_select", code), false;
    if ((code = vexo_acq_begin(ctx, "1")) != 0) return print_last_error(ctx, "vexo_acq_begin", code), false;
    code = vexo_trigger(ctx);
    if (code != 0) print_last_error(ctx, "vexo_trigger", code);
    /* The end always waits for the acquisition's threads, also after a failed trigger. */
    int end = vexo_acq_end(ctx, "1");
    if (end != 0) print_last_error(ctx, "vexo_acq_end", end);
    printf("  %d deliveries, %llu hits, shutter opened at tick %llu\n", counts->deliveries, counts->hits,
           counts->shutter_ticks);
    return code == 0 && end == 0 && counts->hits > 0;
}

/* The example configuration (examples/example_configuration.xml, written by
 * make_example_configuration.py) sets the chip's DACs, its threshold calibration and a pixel
 * matrix in which pixel n reports the value masked(n) | trim(n) << 1: a 4-bit threshold trim and
 * about one pixel in a thousand masked. */
static unsigned example_pixel_value(unsigned pixel) {
    const uint32_t trim = (uint32_t)(pixel * 2654435761u) >> 28;
    const uint32_t masked = (uint32_t)(pixel * 2246822519u) >> 22 == 0;
    return (unsigned)(masked | trim << 1);
}

/* What the chip reported of its pixel matrix when the configuration was written. */
struct ReadBack {
    unsigned long long pixels;
    unsigned long long bad;
};

/* Called with each read-back buffer, on the library's USB thread, before vexo_load_configuration
 * returns: Timepix3 pixel-configuration packets (type 1), 6 bytes each, little endian; the
 * pixel's address has its two bytes exchanged. */
static void check_read_back(vexo_acq_t* acq, void* user_data) {
    struct ReadBack* read_back = (struct ReadBack*)user_data;
    const unsigned char* raw = NULL;
    unsigned long long bytes = 0;
    if (vexo_acq_raw_get_data(acq, &raw, &bytes) != 0) return;
    for (unsigned long long at = 0; at + 6 <= bytes; at += 6) {
        uint64_t packet = 0;
        for (int k = 5; k >= 0; --k) packet = packet << 8 | raw[at + (unsigned)k];
        if (packet >> 46 != 1) continue;
        const unsigned address = (unsigned)(packet >> 30) & 0xFFFFu;
        const unsigned pixel = (address & 0xFFu) << 8 | address >> 8;
        ++read_back->pixels;
        if (((unsigned)(packet >> 14) & 0x3Fu) != example_pixel_value(pixel)) ++read_back->bad;
    }
}

/* Loads the example configuration into the chip and counts the pixels that read back wrong. */
static bool load_example_configuration(vexo_ctx_t* ctx) {
    printf("  loading %s\n", VEXO_DEMO_CONFIGURATION);
    FILE* file = fopen(VEXO_DEMO_CONFIGURATION, "rb");
    if (file == NULL) return printf("  cannot open the configuration file\n"), false;
    static char content[1 << 20];
    const size_t length = fread(content, 1, sizeof content - 1, file);
    const bool whole = feof(file) != 0;
    fclose(file);
    if (!whole) return printf("  the configuration file is too large\n"), false;
    content[length] = '\0';

    struct ReadBack read_back = {0, 0};
    bool ok = vexo_acq_set_data_callback(ctx, "CONF", check_read_back, &read_back) == 0;
    const int code = vexo_load_configuration(ctx, "xml", content);
    if (code != 0) print_last_error(ctx, "vexo_load_configuration", code);
    vexo_acq_set_data_callback(ctx, "CONF", NULL, NULL);
    printf("  %llu pixels read back, %llu bad\n", read_back.pixels, read_back.bad);
    return ok && code == 0 && read_back.pixels == 65536 && read_back.bad == 0;
}

/* Opens the detector, powers its boards, runs two acquisitions, shows one refusal, closes. */
static bool acquisition_tour(vexo_ctx_t* ctx) {
    int code;
    printf("Opening \"%s\":\n", kDetector);
    if ((code = vexo_dev_open(ctx, kDetector)) != 0) return print_last_error(ctx, "vexo_dev_open", code), false;
    bool ok = true;
    int boards = 0;
    vexo_board_count(ctx, &boards);
    for (int i = 0; i < boards && ok; ++i) {
        const char* board = "";
        vexo_board_id(ctx, i, &board);
        code = vexo_board_power_on(ctx, board);
        printf("  power on %s: %d\n", board, code);
        ok = code == 0;
    }
    const char* chip = "?";
    if (ok && (code = vexo_chip_refresh(ctx)) == 0 && vexo_chip_id(ctx, 0, &chip) == 0)
        printf("  chip %s\n", chip);
    else if (ok)
        ok = false, print_last_error(ctx, "vexo_chip_refresh", code);
    ok = ok && load_example_configuration(ctx);

    struct Counts first = {0, 0, 0}, second = {0, 0, 0};
    ok = ok && vexo_acq_set_data_callback(ctx, "1", count_hits, &first) == 0;
    ok = ok && vexo_trigger_mode_select(ctx, "software-start-shutter-duration") == 0;
    ok = ok && vexo_trigger_set_shutter_duration(ctx, 0.05f) == 0;
    ok = ok && acquire(ctx, "0:tpx3-dd-toa-tot", &first);
    ok = ok && vexo_acq_set_data_callback(ctx, "1", count_hits, &second) == 0;
    ok = ok && acquire(ctx, "0:tpx3-sorted-dd-toa-tot", &second);

    /* Ending twice: the second end has no acquisition to end. */
    code = vexo_acq_end(ctx, "1");
    print_last_error(ctx, "a second vexo_acq_end", code);
    ok = ok && code == -1;

    code = vexo_dev_close(ctx);
    printf("  closed: %d\n", code);
    return ok && code == 0;
}

int main(void) {
    vexo_ctx_t* ctx = vexo_ctx_new();
    if (ctx == NULL) {
        fprintf(stderr, "vexo_ctx_new failed: out of memory\n");
        return 1;
    }

    /* Only the message text of each line (no date, thread or source position). */
    vexo_log_frmt format = {false, false, false, true};
    vexo_log_set_func(ctx, print_log_line, NULL, &format);

    int major = 0, minor = 0, patch = 0;
    vexo_version(&major, &minor, &patch);
    printf("Vexo SDK %d.%d.%d\n", major, minor, patch);

    printf("Attached detectors:\n");
    int index = 0;
    int count = 0;
    int code = vexo_dev_enumerate(ctx, print_device, &index, &count);
    if (code != 0) {
        print_last_error(ctx, "vexo_dev_enumerate", code);
        vexo_ctx_delete(ctx);
        return 1;
    }
    printf("%d detector(s) found\n", count);

    /* A locator must begin with "usb:sn:" or "usb:ix:"; this one is refused with -3. */
    const char* locator = "usb:xx:1";
    printf("Opening \"%s\":\n", locator);
    code = vexo_dev_open(ctx, locator);
    print_last_error(ctx, "vexo_dev_open", code);
    bool ok = code == -3;

    ok = acquisition_tour(ctx) && ok;
    printf(ok ? "Demo succeeded\n" : "Demo failed\n");

    /* Delivers the pending log lines, then stops the logger. */
    vexo_ctx_delete(ctx);
    return ok ? 0 : 1;
}
