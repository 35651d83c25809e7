/* pyconfig.h for extension modules built with GCC (MinGW-w64) for the
 * 64-bit CPython of Windows, which is built with MSVC. The values are those
 * that CPython's own Windows configuration header (PC/pyconfig.h) gives a
 * 64-bit MSVC build, for the versions 3.6 to 3.13: they fix the sizes and
 * layouts of the interpreter's structures and how its symbols are imported,
 * so they must match the interpreter's and not the compiler's defaults.
 * The build script puts this file beside the headers of one CPython version
 * (in place of that interpreter's own pyconfig.h, which is the build
 * machine's). */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(_WIN64) || !defined(__GNUC__)
#error "this pyconfig.h is for 64-bit Windows builds with GCC (MinGW-w64)"
#endif

#include <float.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>

/* The platform. */
#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD
#define USE_SOCKET
#define PLATFORM "win32"
#define PYD_PLATFORM_TAG "win_amd64"
#define COMPILER "[gcc]"

/* The core is pythonXY.dll: its functions and data are imported
 * (__declspec(dllimport)), the init function is exported. */
#define Py_ENABLE_SHARED 1
#define MS_COREDLL
#define HAVE_DECLSPEC_DLL

/* LLP64: long is 32 bits, pointers and size_t 64. */
#define LONG_BIT 32
#define WORD_BIT 32
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define ALIGNOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_MAX_ALIGN_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_HKEY 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_PID_T SIZEOF_INT
#define HAVE_LARGEFILE_SUPPORT

/* Py_ssize_t is the C runtime's ssize_t, a 64-bit integer here as __int64
 * is for MSVC. */
#define HAVE_SSIZE_T 1
#define HAVE_UINTPTR_T 1
#define HAVE_INTPTR_T 1
#define HAVE_STDINT_H 1
#define PY_LONG_LONG long long
#define PY_LLONG_MIN LLONG_MIN
#define PY_LLONG_MAX LLONG_MAX
#define PY_ULLONG_MAX ULLONG_MAX
#define PY_UINT32_T uint32_t
#define PY_UINT64_T uint64_t
#define PY_INT32_T int32_t
#define PY_INT64_T int64_t

/* Floating point. */
#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1
#define HAVE_COPYSIGN 1
#define HAVE_ROUND 1
#define HAVE_HYPOT 1
#define HAVE_ERF 1
#define HAVE_ERFC 1
#define HAVE_DECL_ISINF 1
#define HAVE_DECL_ISNAN 1

/* Headers and functions the CPython headers test for. */
#define STDC_HEADERS 1
#define HAVE_PROTOTYPES
#define HAVE_STDARG_PROTOTYPES
#define HAVE_IO_H
#define HAVE_ERRNO_H 1
#define HAVE_FCNTL_H 1
#define HAVE_PROCESS_H 1
#define HAVE_SIGNAL_H 1
#define HAVE_STDDEF_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_WCHAR_H 1
#define HAVE_CLOCK
#define HAVE_STRERROR
#define HAVE_STRFTIME
#define HAVE_DYNAMIC_LOADING
#define DONT_HAVE_SIG_ALARM
#define DONT_HAVE_SIG_PAUSE
#define RETSIGTYPE void

/* The interpreter's build: release, pymalloc, with doc strings, with the GIL
 * (no Py_DEBUG, Py_TRACE_REFS or Py_GIL_DISABLED, which change the object
 * layout). */
#define WITH_PYMALLOC 1
#define WITH_DOC_STRINGS 1

#endif /* !Py_CONFIG_H */
