// Run-time symbol look-up: the dynamic loader's dladdr/dlopen/dlsym on POSIX
// systems, GetModuleHandleEx/GetProcAddress on Windows.
#include "platform_symbols.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace mspcfit::model::detail {

namespace {

// Copies the pointer's bits, because C++ does not guarantee a cast between data and function
// pointers.
template <typename From>
AnyFunction as_function(From address) {
    AnyFunction f = nullptr;
    static_assert(sizeof(f) == sizeof(address), "a function and a data address differ in size");
    std::memcpy(&f, &address, sizeof(f));
    return f;
}

}  // namespace

#if defined(_WIN32)

AnyFunction function_beside(AnyFunction known, const char* name) {
    HMODULE module = nullptr;
    LPCSTR address = nullptr;
    std::memcpy(&address, &known, sizeof(address));
    // The first flag makes `address` any location inside the module instead of a module name; the
    // second leaves the reference count alone, so no FreeLibrary is owed.
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            address, &module)) {
        if (FARPROC found = GetProcAddress(module, name)) return as_function(found);
    }
    return nullptr;
}

#else

AnyFunction function_beside(AnyFunction known, const char* name) {
    void* address = nullptr;
    std::memcpy(&address, &known, sizeof(address));
    Dl_info info;
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
        // Already loaded (it defines `known`): no load, only a handle.
        if (void* library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD)) {
            void* found = dlsym(library, name);
            // Gives back only the reference that dlopen added. The library stays loaded through
            // its earlier references, so `found` remains valid.
            dlclose(library);
            if (found != nullptr) return as_function(found);
        }
    }
    // Reached when the library cannot be identified or reopened, or the name is not found through
    // it; the match may then come from a different library than `known`.
    if (void* found = dlsym(RTLD_DEFAULT, name)) return as_function(found);
    return nullptr;
}

#endif

}  // namespace mspcfit::model::detail
