/* A user's program against the installed SDK: the library's version and one context. */
#include <stdio.h>

#include "vexo/device_context.h"
#include "vexo/version_info.h"

int main(void) {
    int major = -1, minor = -1, patch = -1;
    vexo_version(&major, &minor, &patch);
    vexo_ctx_t* ctx = vexo_ctx_new();
    if (ctx == NULL) return 1;
    int opened = -1;
    const int code = vexo_dev_is_opened(ctx, &opened);
    vexo_ctx_delete(ctx);
    printf("%d.%d.%d %d %d\n", major, minor, patch, code, opened);
    return 0;
}
