// One row per exported function, from which the table test derives one case per rule of the
// call frame (device test, each null argument, missing interface, a service's
// std::out_of_range, success). A row says how to call the function, which pointer parameters
// it checks (in parameter order, with their header names), how to take its interface away,
// what the fake services answer, which operations a successful call makes and what it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <typeindex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_services.hpp"
#include "script.hpp"
#include "vexo/acquisition.h"
#include "vexo/device_context.h"
#include "vexo/enumeration.h"
#include "vexo/monitor_events.h"
#include "vexo_sdkcpp/handles.hpp"

namespace exports_test {

// The arguments of one call. Pointer parameters are handed out in parameter order; those from
// position `null_from` on are null. Every output starts with a known content (a sentinel
// pattern, or the given initial value), so a test can tell whether the export wrote it.
class Args {
public:
    static constexpr std::size_t kNoNull = std::numeric_limits<std::size_t>::max();
    static constexpr unsigned char kSentinel = 0xA5;

    explicit Args(std::size_t null_from = kNoNull) : null_from_(null_from) {}

    // A checked `const char*` input.
    const char* Text(const char* text) { return TakeNull() ? nullptr : text; }
    // A checked function pointer.
    template <class F>
    F Fn(F f) {
        return TakeNull() ? nullptr : f;
    }
    // A checked output, filled with the sentinel.
    template <class T>
    T* Out() {
        return static_cast<T*>(Slot(sizeof(T), nullptr));
    }
    // A checked in/out parameter starting with `initial`.
    template <class T>
    T* InOut(const T& initial) {
        return static_cast<T*>(Slot(sizeof(T), &initial));
    }
    // Memory reached through another parameter (the bytes of a pixel_mask), not checked
    // itself; filled with the sentinel.
    uint8_t* Buffer(std::size_t size);

    // The content of the parameter at `position` now.
    template <class T>
    T Get(std::size_t position) const {
        T value;
        std::memcpy(&value, Bytes(position, sizeof(T)), sizeof(T));
        return value;
    }
    std::vector<uint8_t> BufferBytes(std::size_t index) const;

    // True when no output and no buffer differs from its initial content.
    bool Untouched() const;
    // Pointer parameters handed out so far.
    std::size_t Positions() const { return position_; }

private:
    struct Storage {
        std::vector<unsigned char> initial;
        std::unique_ptr<std::max_align_t[]> bytes;
    };

    bool TakeNull() { return position_++ >= null_from_; }
    void* Slot(std::size_t size, const void* initial);
    const unsigned char* Bytes(std::size_t position, std::size_t size) const;
    static Storage Make(std::size_t size, const void* initial);

    std::size_t null_from_;
    std::size_t position_ = 0;
    std::map<std::size_t, Storage> slots_;
    std::vector<Storage> buffers_;
};

// Which handle a function is called on.
enum class On { Context, Enumeration, Acquisition, Monitor };

// The fakes and handles a row is called with. Data handles refer to their fake delivery; the
// context's device is opened by the test when the rule needs one.
struct Env {
    Env();
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

    vexo_ctx_t* ctx = nullptr;
    kit::FakeDevice* device = nullptr;
    kit::FakeEnumerationData enumeration;
    kit::FakeAcquisitionData acquisition;
    kit::FakeMonitorData monitor;
    VexoEnumeration enumeration_handle;
    VexoAcquisition acquisition_handle;
    VexoMonitor monitor_handle;

    // The script of the object the row's operations reach.
    kit::Script& ScriptOf(On on);
    // The last-error text of the row's handle.
    std::string LastErrorOf(On on);
    // Makes the handle's device test fail (context: nothing to do, no device is opened).
    void DropData(On on);
};

struct Row {
    std::string function{};
    On on = On::Context;
    // Checked pointer parameters, in parameter order, with their header names.
    std::vector<std::string> pointers{};
    // Takes the function's interface or view away; empty when it has none to lose.
    std::function<void(Env&)> remove{};
    // Configures the answers of a successful call.
    std::function<void(kit::Script&)> arrange{};
    std::function<int(Env&, Args&)> call{};
    // The operations a successful call makes, in order, as the script records them. The last
    // one is made to throw in the out-of-range rule.
    std::vector<std::string> calls{};
    // Checks the outputs after a successful call.
    std::function<void(const Args&)> verify{};
    int success_code = 0;
};

// The rows of each family.
std::vector<Row> EnumerationRows();
std::vector<Row> AcquisitionRows();
std::vector<Row> MonitorRows();
std::vector<Row> HardwareRows();
std::vector<Row> ChipRows();
std::vector<Row> ConfigurationRows();

// Builders shared by the family files.
template <class I>
std::function<void(Env&)> Unsupported() {
    return [](Env& e) { e.device->MakeUnsupported<I>(); };
}
// A view or event kind the delivery does not carry.
std::function<void(Env&)> MissingView(On on, std::string getter);
std::function<void(Env&)> WithoutUsb();

using CtxCall = std::function<int(vexo_ctx_t*, Args&)>;
std::function<int(Env&, Args&)> OnContext(CtxCall call);
std::function<int(Env&, Args&)> OnEnumeration(std::function<int(vexo_enum_t*, Args&)> call);
std::function<int(Env&, Args&)> OnAcquisition(std::function<int(vexo_acq_t*, Args&)> call);
std::function<int(Env&, Args&)> OnMonitor(std::function<int(vexo_mon_t*, Args&)> call);

// Calls `f` with `args`. The positions of the pointer parameters are handed out as the
// arguments are evaluated, so they must be evaluated left to right: inside a braced list they
// are, in a plain call the order is unspecified.
template <class F, class... A>
int Apply(F f, std::tuple<A...> args) {
    return std::apply(f, std::move(args));
}

// The text the output at `position` points to.
std::string TextAt(const Args& a, std::size_t position);

// How the script records a call of `op` without arguments.
std::string NoArgumentCall(std::string_view op);

// Common shapes of context functions on interface I.
//   count:     f(ctx, int* count_)                      op() -> int
//   id:        f(ctx, int index, const char** out)      op(index) -> text
//   action:    f(ctx, const char* in)                   op(in)
//   text of:   f(ctx, const char* in, const char** out) op(in) -> text
template <class I>
Row CountRow(const char* function, int (*f)(vexo_ctx_t*, int*), const char* op) {
    return Row{.function = function,
               .pointers = {"count_"},
               .remove = Unsupported<I>(),
               .arrange = [op = std::string(op)](kit::Script& s) { s.Returns(op, 7); },
               .call = OnContext([f](vexo_ctx_t* c, Args& a) { return f(c, a.Out<int>()); }),
               .calls = {NoArgumentCall(op)},
               .verify = [](const Args& a) { EXPECT_EQ(a.Get<int>(0), 7); }};
}

template <class I>
Row IdRow(const char* function, int (*f)(vexo_ctx_t*, int, const char**), const char* out, const char* op) {
    return Row{.function = function,
               .pointers = {out},
               .remove = Unsupported<I>(),
               .arrange = [op = std::string(op)](kit::Script& s) { s.Returns(op, "id-at-2"); },
               .call = OnContext([f](vexo_ctx_t* c, Args& a) { return f(c, 2, a.Out<const char*>()); }),
               .calls = {std::string(op) + "(2)"},
               .verify = [](const Args& a) { EXPECT_EQ(TextAt(a, 0), "id-at-2"); }};
}

template <class I>
Row ActionRow(const char* function, int (*f)(vexo_ctx_t*, const char*), const char* in, const char* op) {
    return Row{.function = function,
               .pointers = {in},
               .remove = Unsupported<I>(),
               .arrange = [](kit::Script&) {},
               .call = OnContext([f](vexo_ctx_t* c, Args& a) { return f(c, a.Text("name-1")); }),
               .calls = {std::string(op) + "(\"name-1\")"},
               .verify = [](const Args&) {}};
}

template <class I>
Row TextOfRow(const char* function, int (*f)(vexo_ctx_t*, const char*, const char**), const char* in,
              const char* out, const char* op) {
    return Row{.function = function,
               .pointers = {in, out},
               .remove = Unsupported<I>(),
               .arrange = [op = std::string(op)](kit::Script& s) { s.Returns(op, "text-of-name-1"); },
               .call = OnContext([f](vexo_ctx_t* c, Args& a) { return Apply(f, std::tuple{c, a.Text("name-1"), a.Out<const char*>()}); }),
               .calls = {std::string(op) + "(\"name-1\")"},
               .verify = [](const Args& a) { EXPECT_EQ(TextAt(a, 1), "text-of-name-1"); }};
}

// f(ctx, const char* in, T* out) with op(in) -> Answer; `expected` is what lands in *out.
template <class I, class T, class Answer>
Row ValueOfRow(const char* function, int (*f)(vexo_ctx_t*, const char*, T*), const char* in, const char* out,
               const char* op, Answer answer, T expected) {
    return Row{.function = function,
               .pointers = {in, out},
               .remove = Unsupported<I>(),
               .arrange = [op = std::string(op), answer](kit::Script& s) { s.Returns(op, answer); },
               .call = OnContext([f](vexo_ctx_t* c, Args& a) { return Apply(f, std::tuple{c, a.Text("name-1"), a.Out<T>()}); }),
               .calls = {std::string(op) + "(\"name-1\")"},
               .verify = [expected](const Args& a) { EXPECT_EQ(a.Get<T>(1), expected); }};
}

// f(ctx, const char* in, T value) with op(in, value); `shown` is the value as recorded.
template <class I, class T>
Row SetterRow(const char* function, int (*f)(vexo_ctx_t*, const char*, T), const char* in, const char* op, T value,
              const char* shown) {
    return Row{.function = function,
               .pointers = {in},
               .remove = Unsupported<I>(),
               .arrange = [](kit::Script&) {},
               .call = OnContext([f, value](vexo_ctx_t* c, Args& a) { return f(c, a.Text("name-1"), value); }),
               .calls = {std::string(op) + "(\"name-1\", " + shown + ")"},
               .verify = [](const Args&) {}};
}

// f(ctx, const char* in, T* min_, T* max_) with op(in) -> pair (min, max).
template <class I, class T>
Row PairOfRow(const char* function, int (*f)(vexo_ctx_t*, const char*, T*, T*), const char* in, const char* op,
              T min, T max) {
    return Row{.function = function,
               .pointers = {in, "min_", "max_"},
               .remove = Unsupported<I>(),
               .arrange = [op = std::string(op), min, max](kit::Script& s) { s.Returns(op, std::pair<T, T>(min, max)); },
               .call = OnContext([f](vexo_ctx_t* c, Args& a) { return Apply(f, std::tuple{c, a.Text("name-1"), a.Out<T>(), a.Out<T>()}); }),
               .calls = {std::string(op) + "(\"name-1\")"},
               .verify =
                   [min, max](const Args& a) {
                       EXPECT_EQ(a.Get<T>(1), min);
                       EXPECT_EQ(a.Get<T>(2), max);
                   }};
}

// f(ctx, int* out) writing op() as 0 or 1, or f(ctx, const char* in, int* out) with op(in).
template <class I>
Row FlagRow(const char* function, int (*f)(vexo_ctx_t*, int*), const char* out, const char* op) {
    return Row{.function = function,
               .pointers = {out},
               .remove = Unsupported<I>(),
               .arrange = [op = std::string(op)](kit::Script& s) { s.Returns(op, true); },
               .call = OnContext([f](vexo_ctx_t* c, Args& a) { return f(c, a.Out<int>()); }),
               .calls = {NoArgumentCall(op)},
               .verify = [](const Args& a) { EXPECT_EQ(a.Get<int>(0), 1); }};
}

template <class I>
Row FlagOfRow(const char* function, int (*f)(vexo_ctx_t*, const char*, int*), const char* in, const char* out,
              const char* op) {
    return Row{.function = function,
               .pointers = {in, out},
               .remove = Unsupported<I>(),
               .arrange = [op = std::string(op)](kit::Script& s) { s.Returns(op, true); },
               .call = OnContext([f](vexo_ctx_t* c, Args& a) { return Apply(f, std::tuple{c, a.Text("name-1"), a.Out<int>()}); }),
               .calls = {std::string(op) + "(\"name-1\")"},
               .verify = [](const Args& a) { EXPECT_EQ(a.Get<int>(1), 1); }};
}

}  // namespace exports_test
