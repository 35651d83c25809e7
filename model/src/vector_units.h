// The machine's vector units for the element-wise loops of the passes over
// the sample matrix. Private to the model library.
//
// Such a loop is written once as an always-inline body and compiled twice:
// inlined into its plain caller for the baseline x86-64 units (SSE2, two
// doubles a vector) and into a copy marked MSPCFIT_AVX2 (four doubles a
// vector), which the caller takes when avx2() says the CPU has AVX2. The
// loops only add, subtract, multiply, divide, compare and take magnitudes,
// each element on its own and in the same order in both copies, and the
// AVX2 copy is not allowed fused multiply-adds, so both give the same bits.
#ifndef MSPCFIT_MODEL_VECTOR_UNITS_H
#define MSPCFIT_MODEL_VECTOR_UNITS_H

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MSPCFIT_AVX2 __attribute__((target("avx2")))
#define MSPCFIT_INLINE_BODY inline __attribute__((always_inline))
#else
#define MSPCFIT_AVX2
#define MSPCFIT_INLINE_BODY inline
#endif

namespace mspcfit::model::detail {

// Whether the CPU (and the system, which must save the wide registers) has
// AVX2. Checked once.
inline bool avx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

// Whether the CPU has the fused multiply-add of the AVX2 generation (FMA3),
// for the kernels written for it (residual_kernel.h), whose results differ
// from the plain loops' in the last bits. Checked once.
inline bool fma() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool has = __builtin_cpu_supports("fma");
    return has;
#else
    return false;
#endif
}

}  // namespace mspcfit::model::detail

#endif  // MSPCFIT_MODEL_VECTOR_UNITS_H
