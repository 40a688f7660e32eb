// The build-revision exports (contract: vexo/buildrev.h).
#include <string_view>

#include "vexo/buildrev.h"
#include "vexo_sdkcpp/call_frame.hpp"
#include "vexo_sdkcpp/configuration.hpp"

using vexo_sdkcpp::IBuildRevManager;

extern "C" {

// The count is returned through count_, because the return value is taken by the error code.
VEXO_API int vexo_build_rev_count(vexo_ctx_t* ctx, int* count_) {
    return vexo::CallService<IBuildRevManager>(ctx, __func__, {VEXO_ARG(count_)}, [&](IBuildRevManager& revisions) {
        // A throw from the manager skips the assignment below and leaves *count_ unchanged.
        const int count = revisions.GetBuildRevCount();
        *count_ = count;
    });
}

VEXO_API int vexo_build_rev_id(vexo_ctx_t* ctx, int index, const char** buildrev_id_) {
    return vexo::CallService<IBuildRevManager>(ctx, __func__, {VEXO_ARG(buildrev_id_)}, [&](IBuildRevManager& revisions) {
        // The caller receives a pointer into the manager's own text, not a copy, and has nothing
        // to free. The view's length is lost, so the text must be null-terminated.
        const std::string_view id = revisions.GetBuildRevId(index);
        *buildrev_id_ = id.data();
    });
}

VEXO_API int vexo_build_rev_string(vexo_ctx_t* ctx, const char* buildrev_id_, const char** buildrev_string_) {
    return vexo::CallService<IBuildRevManager>(ctx, __func__, {VEXO_ARG(buildrev_id_), VEXO_ARG(buildrev_string_)},
                                               [&](IBuildRevManager& revisions) {
                                                   // The lookup is by id, not by index, so a caller
                                                   // first gets the id from vexo_build_rev_id.
                                                   const std::string_view text = revisions.GetBuildRevString(buildrev_id_);
                                                   *buildrev_string_ = text.data();
                                               });
}

}  // extern "C"
