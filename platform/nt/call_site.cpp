// Where a call came from: stacks captured at the moment of a fault (or of an allocation, a handle open,
// a lock nesting) and told as the first frames outside the stand-ins, so a report points at the driver
// line that made the call rather than at the stand-in or the test helper that noticed it.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

#include "platform/nt/internal.h"

// The sanitizer runtimes symbolize from the debug information when they are linked in.
extern "C" void __sanitizer_symbolize_pc(void* pc, const char* format, char* out, size_t size)
    __attribute__((weak));
extern "C" void __sanitizer_symbolize_global(void* address, const char* format, char* out, size_t size)
    __attribute__((weak));

namespace ntsim {
namespace detail {
namespace {

constexpr int kMaxFrames = 24;

// "function file:line" for a code address, or the nearest exported symbol; empty when unknown.
std::string Symbolize(const void* pc) {
    char text[512] = {};
    if (__sanitizer_symbolize_pc != nullptr) {
        __sanitizer_symbolize_pc(const_cast<void*>(pc), "%f %s:%l", text, sizeof(text));
        if (text[0] != '\0' && std::strncmp(text, "<null>", 6) != 0) {
            return text;
        }
    }
    Dl_info info;
    if (dladdr(pc, &info) != 0 && info.dli_sname != nullptr) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
        std::free(demangled);
        return name;
    }
    return "";
}

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Frames of the stand-ins, the sanitizers, the C++ and C libraries, the test framework and the thread
// machinery say nothing about who made the call.
bool IsMachinery(const std::string& frame) {
    if (frame.empty() || Contains(frame, "<null>")) {
        return true;
    }
    const size_t space = frame.rfind(' ');
    const std::string file = space == std::string::npos ? "" : frame.substr(space + 1);
    const std::string function = frame.substr(0, frame.find('('));
    if (Contains(file, "/tests/")) {
        return false;
    }
    static const char* const kFiles[] = {"/platform/nt/", "/platform/ks/", "/platform/usb/", "libsanitizer",
                                         "/c++/",         "../sysdeps/",   "/nptl/",         "/csu/"};
    static const char* const kFunctions[] = {
        "std::", "ntsim::", "kssim::", "usbsim::", "testing::", "__interceptor"};
    static const char* const kPrefixes[] = {"start_thread", "clone", "_start", "__libc_start", "backtrace"};
    for (const char* mark : kFiles) {
        if (Contains(file, mark)) {
            return true;
        }
    }
    for (const char* mark : kFunctions) {
        if (Contains(function, mark)) {
            return true;
        }
    }
    for (const char* prefix : kPrefixes) {
        if (frame.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

Stack CaptureStack() {
    void* frames[kMaxFrames];
    const int n = backtrace(frames, kMaxFrames);
    return Stack(frames, frames + (n > 0 ? n : 0));
}

std::string DescribeStack(const Stack& stack, size_t frames) {
    std::string out;
    size_t shown = 0;
    for (size_t i = 0; i < stack.size() && shown < frames; ++i) {
        // A return address points after the call; one byte back lands inside it.
        const std::string frame = Symbolize(static_cast<const char*>(stack[i]) - 1);
        if (IsMachinery(frame)) {
            continue;
        }
        out += shown == 0 ? "at " : " <- ";
        out += frame;
        ++shown;
    }
    return out;
}

std::string CallerLocation() {
    return DescribeStack(CaptureStack());
}

std::string DescribeAddress(const void* address) {
    if (__sanitizer_symbolize_global != nullptr) {
        char text[256] = {};
        __sanitizer_symbolize_global(const_cast<void*>(address), "%g", text, sizeof(text));
        if (text[0] != '\0' && std::strncmp(text, "<null>", 6) != 0) {
            return text;
        }
    }
    Dl_info info;
    if (dladdr(address, &info) != 0 && info.dli_sname != nullptr && info.dli_saddr == address) {
        return info.dli_sname;
    }
    return Printf("%p", address);
}

}  // namespace detail

std::string RoutineName(const void* routine) {
    if (routine == nullptr) {
        return "(null routine)";
    }
    // The symbolizer takes a code address as a return address; the entry point plus one is inside it.
    const std::string name = detail::Symbolize(static_cast<const char*>(routine) + 1);
    return name.empty() ? detail::Printf("%p", routine) : name;
}

}  // namespace ntsim
