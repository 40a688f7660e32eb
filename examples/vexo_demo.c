/* A tour of the Vexo SDK's C interface: create a context, receive the library's log lines,
 * list the attached detectors and show how a failed call reports its code and text. */
#include <stdbool.h>
#include <stdio.h>

#include "vexo/device_context.h"
#include "vexo/enumeration.h"
#include "vexo/logging.h"
#include "vexo/version_info.h"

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

    /* Delivers the pending log lines, then stops the logger. */
    vexo_ctx_delete(ctx);
    return code == -3 ? 0 : 1;
}
