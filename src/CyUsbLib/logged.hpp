// The requests' common failure path: the failure's text is logged with the request's own
// message and the exception goes on unchanged.
#pragma once

#include <exception>
#include <utility>

namespace vexo_cyusb {

// Runs `request` and returns what it returns; on a std::exception calls `on_error(what)` and
// rethrows. A request that takes a mutex takes it inside `request`, so the line is logged
// after the mutex is released.
template <class Request, class OnError>
auto Logged(Request&& request, OnError&& on_error) {
    try {
        return std::forward<Request>(request)();
    } catch (const std::exception& e) {
        std::forward<OnError>(on_error)(e.what());
        throw;
    }
}

}  // namespace vexo_cyusb
