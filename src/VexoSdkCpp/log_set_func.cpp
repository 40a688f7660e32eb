// vexo_log_set_func (contract: vexo/logging.h) hands the user's log function to the
// context's logger. It returns nothing and has no call frame, so standard error is the only
// place left to report a failure.
#include "vexo/logging.h"

#include <iostream>
#include <stdexcept>

#include "vexo_sdkcpp/handles.hpp"
#include "vexo_sdkcpp/logger.hpp"

extern "C" {

VEXO_API void vexo_log_set_func(vexo_ctx_t* ctx, vexo_log_func function, void* user_data,
                                vexo_log_frmt* format) {
    try {
        // A null context or format cannot be registered; the parameters in force stay.
        if (ctx == nullptr) throw std::invalid_argument("The context is null");
        vexo_sdkcpp::Logger* logger = vexo::GetLogger(*ctx);
        if (logger == nullptr) throw std::logic_error("The context has no logger");
        logger->RegisterUserCallback(function, user_data, format);
    } catch (...) {
        // The logger is what would carry this line, so it goes to standard error directly.
        std::cerr << "Registration of the provided logging callback has failed\n";
    }
}

}  // extern "C"
