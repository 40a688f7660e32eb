/* A tour of the Vexo SDK's C interface: create a context, receive the library's log lines,
 * list the attached detectors, show how a failed call reports its code and text, run two
 * acquisitions on a Timepix3 detector (serial number VX3-000501) and take Timepix frames from a
 * second-family detector (serial number VXK-000802), with its monitor records when it sends
 * them on its own. */
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <threads.h>

#include "vexo/acquisition.h"
#include "vexo/acquisition_metadata.h"
#include "vexo/acquisition_tpx.h"
#include "vexo/acquisition_tpx3.h"
#include "vexo/bias.h"
#include "vexo/board.h"
#include "vexo/buildrev.h"
#include "vexo/chip.h"
#include "vexo/chip_mode.h"
#include "vexo/configuration.h"
#include "vexo/device_context.h"
#include "vexo/enumeration.h"
#include "vexo/logging.h"
#include "vexo/monitor.h"
#include "vexo/monitor_events.h"
#include "vexo/trigger.h"
#include "vexo/version_info.h"

static const char* const kDetector = "usb:sn:VX3-000501";
static const char* const kFrameDetector = "usb:sn:VXK-000802";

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
    /* A delivery without hits (the sorted mode's last one) names no shutter. */
    if (hits > 0 && vexo_acq_meta_get_shutter_rising_time_ticks(acq, &ticks) == 0) counts->shutter_ticks = ticks;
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

/* Powers the detector's boards in their order; false at the first that fails. */
static bool power_on_boards(vexo_ctx_t* ctx) {
    int boards = 0;
    vexo_board_count(ctx, &boards);
    for (int i = 0; i < boards; ++i) {
        const char* board = "";
        vexo_board_id(ctx, i, &board);
        int code = vexo_board_power_on(ctx, board);
        printf("  power on %s: %d\n", board, code);
        if (code != 0) return print_last_error(ctx, "vexo_board_power_on", code), false;
    }
    return true;
}

/* Opens the detector, powers its boards, runs two acquisitions, shows one refusal, closes. */
static bool acquisition_tour(vexo_ctx_t* ctx) {
    int code;
    printf("Opening \"%s\":\n", kDetector);
    if ((code = vexo_dev_open(ctx, kDetector)) != 0) return print_last_error(ctx, "vexo_dev_open", code), false;
    bool ok = power_on_boards(ctx);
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

/* What the frame callback counted. The counters are atomic because the hardware-triggered
 * frames are counted while the acquisition runs; the rest is read after vexo_acq_end. */
struct Frames {
    atomic_int deliveries;
    atomic_ullong frames;
    unsigned long long pixel_sum;
};

static void count_frames(vexo_acq_t* acq, void* user_data) {
    struct Frames* seen = (struct Frames*)user_data;
    unsigned long long frames = 0;
    const uint16_t* counters = NULL;
    if (vexo_acq_tpx_get_frame_count(acq, &frames) != 0 || vexo_acq_tpx_get_frames(acq, &counters) != 0) return;
    /* A frame is 256 x 256 16-bit counters; the frames of a delivery follow each other. */
    for (unsigned long long i = 0; i < frames * 65536ull; ++i) seen->pixel_sum += counters[i];
    atomic_fetch_add(&seen->frames, frames);
    atomic_fetch_add(&seen->deliveries, 1);
}

/* The first monitor record that reached the value-changed callback, on the "SDK monitor" thread. */
struct MonitorSeen {
    atomic_int records;
    char id[64];
    float value;
};

static void note_monitor_value(vexo_mon_t* mon, void* user_data) {
    struct MonitorSeen* seen = (struct MonitorSeen*)user_data;
    if (atomic_load(&seen->records) == 0) {
        const char* id = "?";
        const char* type = "";
        int as_int = 0;
        vexo_mon_event_id(mon, &id);
        vexo_mon_event_datatype(mon, &type);
        if (type[0] == 'i' && vexo_mon_event_get_value_as_int(mon, &as_int) == 0)
            seen->value = (float)as_int;
        else
            vexo_mon_event_get_value_as_float(mon, &seen->value);
        snprintf(seen->id, sizeof seen->id, "%s", id);
    }
    atomic_fetch_add(&seen->records, 1);
}

/* Waits up to `seconds` until `*counter` reaches `count`; true when it did. */
static bool wait_for(atomic_int* counter, int count, int seconds) {
    for (int step = 0; step < seconds * 20; ++step) {
        if (atomic_load(counter) >= count) return true;
        thrd_sleep(&(struct timespec){.tv_nsec = 50000000}, NULL);
    }
    return atomic_load(counter) >= count;
}

/* Registers (func set) or removes (func null) one callback for every monitor of the device. */
static void watch_monitors(vexo_ctx_t* ctx, vexo_mon_valuechanged_func func, void* user_data) {
    int monitors = 0;
    vexo_mon_count(ctx, &monitors);
    for (int i = 0; i < monitors; ++i) {
        const char* id = NULL;
        if (vexo_mon_id(ctx, i, &id) == 0) vexo_mon_event_set_onvaluechanged(ctx, id, func, user_data);
    }
}

/* Shows the build revisions and the bias supplies with their ranges; false when a read fails. */
static bool show_versions_and_bias(vexo_ctx_t* ctx) {
    int count = 0;
    int code = vexo_build_rev_count(ctx, &count);
    for (int i = 0; code == 0 && i < count; ++i) {
        const char* id = NULL;
        const char* text = NULL;
        if ((code = vexo_build_rev_id(ctx, i, &id)) == 0 && (code = vexo_build_rev_string(ctx, id, &text)) == 0)
            printf("  %s version %s\n", id, text);
    }
    if (code != 0) return print_last_error(ctx, "reading the build revisions", code), false;
    if ((code = vexo_bias_supply_count(ctx, &count)) != 0)
        return print_last_error(ctx, "vexo_bias_supply_count", code), false;
    for (int i = 0; i < count; ++i) {
        const char* id = NULL;
        float volts = 0, low = 0, high = 0;
        if ((code = vexo_bias_supply_id(ctx, i, &id)) != 0 || (code = vexo_bias_get(ctx, id, &volts)) != 0 ||
            (code = vexo_bias_range(ctx, id, &low, &high)) != 0)
            return print_last_error(ctx, "reading the bias", code), false;
        printf("  bias %s: %.2f V (range %g to %g V)\n", id, volts, low, high);
    }
    return true;
}

/* Reads the first monitor of each data type ("float" and "int"); false when a read fails. */
static bool read_monitors(vexo_ctx_t* ctx) {
    int monitors = 0;
    bool have_float = false, have_int = false;
    vexo_mon_count(ctx, &monitors);
    for (int i = 0; i < monitors && !(have_float && have_int); ++i) {
        const char* id = NULL;
        const char* type = "";
        if (vexo_mon_id(ctx, i, &id) != 0 || vexo_mon_datatype(ctx, id, &type) != 0) return false;
        int code = 0;
        if (!have_float && type[0] == 'f') {
            float value = 0;
            if ((code = vexo_mon_fetch_value_float(ctx, id, &value)) != 0)
                return print_last_error(ctx, "vexo_mon_fetch_value_float", code), false;
            printf("  monitor %s (float): %g\n", id, value);
            have_float = true;
        } else if (!have_int && type[0] == 'i') {
            int value = 0;
            if ((code = vexo_mon_fetch_value_int(ctx, id, &value)) != 0)
                return print_last_error(ctx, "vexo_mon_fetch_value_int", code), false;
            printf("  monitor %s (int): %d\n", id, value);
            have_int = true;
        }
    }
    return have_float || have_int;
}

/* Timepix frames: one frame per chip on a software trigger, then hardware-triggered frames
 * until an abort; a trigger after the end is refused. Prints a monitor record when the
 * detector sends them on its own. The device is opened in its boot loader: the library loads
 * the application firmware first. */
static bool frame_tour(vexo_ctx_t* ctx) {
    static struct MonitorSeen monitor; /* registered with the context until the end of the tour */
    int code;
    printf("Opening \"%s\":\n", kFrameDetector);
    if ((code = vexo_dev_open(ctx, kFrameDetector)) != 0)
        return print_last_error(ctx, "vexo_dev_open", code), vexo_dev_close(ctx), false;
    bool ok = power_on_boards(ctx);
    int chips = 0;
    if (ok && ((code = vexo_chip_refresh(ctx)) != 0 || (code = vexo_chip_count(ctx, &chips)) != 0))
        ok = false, print_last_error(ctx, "vexo_chip_refresh", code);
    for (int i = 0; ok && i < chips; ++i) {
        const char* chip = "?";
        vexo_chip_id(ctx, i, &chip);
        printf("  chip %d: %s\n", i, chip);
    }
    ok = ok && show_versions_and_bias(ctx) && read_monitors(ctx);
    watch_monitors(ctx, note_monitor_value, &monitor);

    struct Frames frames = {0, 0, 0};
    ok = ok && vexo_chip_mode_select(ctx, "0:tpx-medipix") == 0;
    ok = ok && vexo_acq_set_data_callback(ctx, "1", count_frames, &frames) == 0;
    ok = ok && vexo_trigger_mode_select(ctx, "software-start-shutter-duration") == 0;
    ok = ok && vexo_trigger_set_shutter_duration(ctx, 0.01f) == 0;
    if (!ok) print_last_error(ctx, "preparing the frame acquisition", -1);
    if (ok) {
        printf("Software-triggered frame in \"0:tpx-medipix\", 0.01 s shutter:\n");
        if ((code = vexo_acq_begin(ctx, "1")) != 0) {
            ok = false, print_last_error(ctx, "vexo_acq_begin", code);
        } else {
            code = vexo_trigger(ctx);
            /* Without the frame the receive would wait for it: the abort ends it, and the end
             * collects the acquisition. */
            if (code != 0) print_last_error(ctx, "vexo_trigger", code), vexo_acq_abort(ctx, "1");
            int end = vexo_acq_end(ctx, "1");
            if (end != 0) print_last_error(ctx, "vexo_acq_end", end);
            printf("  %d deliveries, %llu frames for %d chips, pixel sum %llu\n", atomic_load(&frames.deliveries),
                   atomic_load(&frames.frames), chips, frames.pixel_sum);
            ok = code == 0 && end == 0 && atomic_load(&frames.frames) == (unsigned long long)chips && chips > 0;
        }
    }

    /* Too late: the acquisition has ended, so there is nothing to trigger. */
    if (ok) {
        code = vexo_trigger(ctx);
        print_last_error(ctx, "a late vexo_trigger", code);
        ok = code == -1;
    }

    if (ok) {
        printf("Hardware-triggered frames:\n");
        struct Frames hardware = {0, 0, 0};
        ok = vexo_acq_set_data_callback(ctx, "1", count_frames, &hardware) == 0 &&
             vexo_trigger_mode_select(ctx, "hardware-start-shutter-duration") == 0 &&
             vexo_trigger_set_shutter_duration(ctx, 0.01f) == 0;
        if (ok && (code = vexo_acq_begin(ctx, "1")) != 0) ok = false, print_last_error(ctx, "vexo_acq_begin", code);
        if (ok) {
            /* Frames keep coming until the abort; three are enough here. */
            bool arrived = wait_for(&hardware.deliveries, 3, 30);
            int abort = vexo_acq_abort(ctx, "1");
            int end = vexo_acq_end(ctx, "1");
            if (end != 0) print_last_error(ctx, "vexo_acq_end", end);
            printf("  %llu frames before the abort (abort %d, end %d)\n", atomic_load(&hardware.frames), abort, end);
            ok = arrived && abort == 0 && end == 0;
        }
    }

    /* The detector reports its readings itself when it is set up to (periodic records). */
    if (wait_for(&monitor.records, 1, 3))
        printf("Monitor record: %s = %g\n", monitor.id, monitor.value);
    else
        printf("No monitor record arrived (the detector sends none by itself)\n");

    watch_monitors(ctx, NULL, NULL);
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
    ok = frame_tour(ctx) && ok;
    printf(ok ? "Demo succeeded\n" : "Demo failed\n");

    /* Delivers the pending log lines, then stops the logger. */
    vexo_ctx_delete(ctx);
    return ok ? 0 : 1;
}
