// The one frame every exported function follows: handle test, device test, argument checks,
// interface query, one call, then store the failure's text on the handle, log it and turn it
// into the return code. Errors are decided here, once.
//
// An export is a few lines:
//
//   VEXO_API int vexo_board_is_powered(vexo_ctx_t* ctx, const char* board_id_, int* powered_) {
//       return vexo::CallService<vexo_sdkcpp::IBoardManager>(
//           ctx, __func__, {VEXO_ARG(board_id_), VEXO_ARG(powered_)}, [&](auto& boards) {
//               const bool powered = boards.IsBoardPowered(board_id_);
//               *powered_ = powered ? 1 : 0;
//           });
//   }
//
// Outputs are written only after the service returned, so a failure leaves them unchanged.
// `const char*` arguments convert to std::string_view over strlen characters by themselves.
#pragma once

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <typeinfo>

#include "vexo_sdkcpp/exceptions.hpp"
#include "vexo_sdkcpp/handles.hpp"
#include "vexo_sdkcpp/service_base.hpp"

namespace vexo {

// Return codes of the C interface (-4 is never returned).
inline constexpr int kSuccess = 0;
inline constexpr int kFailure = -1;
inline constexpr int kInvalidOperation = -2;
inline constexpr int kOutOfRange = -3;
inline constexpr int kNullPointer = -5;

inline constexpr const char kContextIsNotValid[] = "Context is not valid";

void ThrowNullPointerWhenNullptr(const void* p, std::string_view name);
void ThrowInvalidOperationWhenNullptr(const void* p, std::string_view message);
void ThrowInvalidOperationWhenNotNull(const void* p, std::string_view message);
[[noreturn]] void ThrowInvalidLocator(const std::string& message);
// A caller's float that a device model turns into an integer setting: NaN and the infinities
// fail with std::out_of_range (-3) naming `what`, before any model sees them. Whether a finite
// value fits the device's setting is the model's to check.
void ThrowOutOfRangeWhenNotFinite(float value, std::string_view what);

namespace detail {

void StoreExceptionMessage(std::exception_ptr e, std::string& message);
// Logs "<function> - <what>" (or "<function> - Unknown exception thrown") at error verbosity
// when the logging cut-off admits error lines. Never throws.
void LogWhenException(std::exception_ptr e, std::string_view function_name) noexcept;
int TranslateErrorCode(std::exception_ptr e) noexcept;

// How every call ends: the failure's text is kept on the handle (a success clears it), the
// failure is logged with the function's name, and it becomes the return code.
inline int FinishCall(std::exception_ptr e, LastError& text, std::string_view function) noexcept {
    text.Store(e);
    LogWhenException(e, function);
    return TranslateErrorCode(e);
}

}  // namespace detail

// One pointer argument and its name in the public header.
struct Arg {
    const void* pointer;
    std::string_view name;
};
#define VEXO_ARG(parameter) ::vexo::Arg{(parameter), #parameter}

inline void CheckArgs(std::initializer_list<Arg> args) {
    for (const Arg& a : args) ThrowNullPointerWhenNullptr(a.pointer, a.name);
}

// The service object of `context` for Interface. A conforming IContext never returns null or
// an object of another interface; should it, the call fails (UnsupportedInterface or
// std::bad_cast) instead of touching a wrong object.
template <class Interface>
Interface& QueryInterface(vexo_sdkcpp::IContext& context) {
    vexo_sdkcpp::IServiceBase* service = context.GetInterfaceImpl(typeid(Interface));
    if (service == nullptr)
        throw vexo_sdkcpp::exception::UnsupportedInterface(vexo_sdkcpp::kCannotQueryInterface);
    return dynamic_cast<Interface&>(*service);
}

// The bare frame on any handle: a null handle returns -5 before anything else; otherwise
// `body(handle)` does the call's own work (argument checks, the service query, the service
// call) and whatever it throws ends the call through FinishCall.
template <class Handle, class Body>
int RunFrame(Handle* handle, std::string_view function, Body&& body) noexcept {
    if (handle == nullptr) return kNullPointer;
    std::exception_ptr failure;
    try {
        body(*handle);
    } catch (...) {
        failure = std::current_exception();
    }
    return detail::FinishCall(failure, GetExceptionMessageRef(*handle), function);
}

// A context function that needs the opened device and calls one service interface:
// `body(Interface&)`.
template <class Interface, class Body>
int CallService(VexoContext* ctx, std::string_view function, std::initializer_list<Arg> args,
                Body&& body) noexcept {
    return RunFrame(ctx, function, [&](VexoContext& c) {
        vexo_sdkcpp::IContext* implementation = GetImplementation(c);
        ThrowInvalidOperationWhenNullptr(implementation, kContextIsNotValid);
        CheckArgs(args);
        body(QueryInterface<Interface>(*implementation));
    });
}

// A context function that needs the opened device but makes its own queries (or none):
// `body(IContext&)`.
template <class Body>
int CallDevice(VexoContext* ctx, std::string_view function, std::initializer_list<Arg> args,
               Body&& body) noexcept {
    return RunFrame(ctx, function, [&](VexoContext& c) {
        vexo_sdkcpp::IContext* implementation = GetImplementation(c);
        ThrowInvalidOperationWhenNullptr(implementation, kContextIsNotValid);
        CheckArgs(args);
        body(*implementation);
    });
}

// A context function without the device test: `body(VexoContext&)`.
template <class Body>
int CallContext(VexoContext* ctx, std::string_view function, std::initializer_list<Arg> args,
                Body&& body) noexcept {
    return RunFrame(ctx, function, [&](VexoContext& c) {
        CheckArgs(args);
        body(c);
    });
}

// A function on an enumeration, acquisition or monitor handle: the device test is made on
// the handle's data interface; `body(data interface&)`.
template <class Handle, class Body>
int CallData(Handle* handle, std::string_view function, std::initializer_list<Arg> args,
             Body&& body) noexcept {
    return RunFrame(handle, function, [&](Handle& h) {
        auto* data = GetImplementation(h);
        ThrowInvalidOperationWhenNullptr(data, kContextIsNotValid);
        CheckArgs(args);
        body(*data);
    });
}

// The four last-error getters: no device test, only "message_" is checked, and reading
// keeps the text.
template <class Handle>
int ReadLastError(Handle* handle, const char** message_, std::string_view function) noexcept {
    if (handle == nullptr) return kNullPointer;
    std::exception_ptr failure;
    try {
        CheckArgs({VEXO_ARG(message_)});
        *message_ = GetExceptionMessageRef(*handle).Read();
    } catch (...) {
        failure = std::current_exception();
    }
    detail::LogWhenException(failure, function);
    return detail::TranslateErrorCode(failure);
}

}  // namespace vexo
