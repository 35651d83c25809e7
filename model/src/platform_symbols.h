// A function looked up at run time in the shared library that holds another
// one, so that an optional entry point of a library (OpenBLAS's thread
// setting) is used where it is there and the build links without it.
// Private to the model library.
#ifndef MSPCFIT_MODEL_PLATFORM_SYMBOLS_H
#define MSPCFIT_MODEL_PLATFORM_SYMBOLS_H

namespace mspcfit::model::detail {

using AnyFunction = void (*)();

// The function `name` of the library (or program) that defines `known`,
// else of the process's global scope; nullptr when there is none (POSIX:
// dladdr, dlopen without loading, dlsym; Windows: GetModuleHandleEx and
// GetProcAddress).
AnyFunction function_beside(AnyFunction known, const char* name);

}  // namespace mspcfit::model::detail

#endif  // MSPCFIT_MODEL_PLATFORM_SYMBOLS_H
