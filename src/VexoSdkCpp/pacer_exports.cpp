// The external-synchronisation exports (contract: vexo/pacer.h).
#include <string_view>

#include "vexo/pacer.h"
#include "vexo_sdkcpp/call_frame.hpp"
#include "vexo_sdkcpp/hardware.hpp"

using vexo_sdkcpp::IExternalSyncOptionManager;

extern "C" {

// The service type named in the template argument must match the lambda's parameter, as the frame
// passes that service to the body. A throw from GetPacerOptionCount skips the assignment and
// leaves *count_ unchanged.
VEXO_API int vexo_pacer_option_count(vexo_ctx_t* ctx, int* count_) {
    return vexo::CallService<IExternalSyncOptionManager>(ctx, __func__, {VEXO_ARG(count_)},
                                                         [&](IExternalSyncOptionManager& pacer) {
                                                             const int count = pacer.GetPacerOptionCount();
                                                             *count_ = count;
                                                         });
}

VEXO_API int vexo_pacer_option_id(vexo_ctx_t* ctx, int index, const char** pacer_opt_) {
    return vexo::CallService<IExternalSyncOptionManager>(ctx, __func__, {VEXO_ARG(pacer_opt_)},
                                                         [&](IExternalSyncOptionManager& pacer) {
                                                             // Hands out the view's pointer without its length,
                                                             // so the option's text must be null-terminated and
                                                             // stay alive after the call for the caller to read
                                                             // it.
                                                             const std::string_view id = pacer.GetPacerOptionId(index);
                                                             *pacer_opt_ = id.data();
                                                         });
}

VEXO_API int vexo_pacer_option_select(vexo_ctx_t* ctx, const char* pacer_opt_) {
    return vexo::CallService<IExternalSyncOptionManager>(ctx, __func__, {VEXO_ARG(pacer_opt_)},
                                                         [&](IExternalSyncOptionManager& pacer) {
                                                             // Nothing is written back to the caller: the outcome
                                                             // of the selection shows only in the value that
                                                             // CallService returns.
                                                             pacer.SelectPacerOption(pacer_opt_);
                                                         });
}

}  // extern "C"
