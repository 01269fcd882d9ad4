// Choosing the SIMD nonce generator: processor features, the operating
// system's register state and the KEST_SIMD cap.
#include <cpuid.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "core/simd.h"
#include "common/error.h"
#include "core/simd/noncegen_simd.h"
#include "core/poc_hashing.h"

namespace kest {

namespace {

struct CpuFeatures {
    bool avx = false;
    bool avx2 = false;
    bool avx512f = false;
};

// XCR0: which register state the operating system saves on context switch.
uint64_t read_xcr0() {
    uint32_t low, high;
    // The instruction returns XCR0 as two 32-bit halves, selected by ecx = 0. It raises an
    // invalid-opcode fault unless the operating system has enabled XSAVE, so the OSXSAVE bit has
    // to be tested before this function is called.
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return uint64_t{high} << 32 | low;
}

// A level counts as usable only when the processor reports it and the operating system saves its
// registers. Each early return leaves the remaining flags false, so a failed query means "not
// supported" and is no error.
CpuFeatures detect_features() {
    CpuFeatures f;
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    const bool osxsave = ecx & (1u << 27);
    const bool cpu_avx = ecx & (1u << 28);
    // This return must stay ahead of read_xcr0, which would fault without OSXSAVE.
    if (!osxsave || !cpu_avx) return f;

    const uint64_t xcr0 = read_xcr0();
    constexpr uint64_t sse_avx_state = 0x6;  // XMM and upper YMM halves
    constexpr uint64_t avx512_state = 0xE0;  // opmask, upper ZMM halves, ZMM16-31
    // Comparing with the whole mask demands every bit of it. An XCR0 of 0x7 passes here but fails
    // the 0xE0 test, while 0xE7 passes both.
    const bool os_avx = (xcr0 & sse_avx_state) == sse_avx_state;
    const bool os_avx512 = os_avx && (xcr0 & avx512_state) == avx512_state;
    f.avx = os_avx;

    // The call fails when the processor has no leaf 7; AVX then keeps its result, and the two
    // higher levels stay false.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        f.avx2 = os_avx && (ebx & (1u << 5));
        // The AVX-512F unit is compiled with -mavx512f, which lets the compiler use AVX2 too.
        f.avx512f = f.avx2 && os_avx512 && (ebx & (1u << 16));
    }
    return f;
}

// The function-local static runs the detection once, on first use, and C++ makes that
// initialisation thread-safe.
const CpuFeatures& features() {
    static const CpuFeatures detected = detect_features();
    return detected;
}

// The list runs from the highest level down, so the first supported entry is the best one.
SimdExtension best_supported() {
    for (SimdExtension ext : {SimdExtension::AVX512f, SimdExtension::AVX2, SimdExtension::AVX}) {
        if (simd_supported(ext)) return ext;
    }
    return SimdExtension::SSE2;
}

// The highest level KEST_SIMD allows; no cap when it is unset or empty.
SimdExtension cap_from_environment() {
    const char* value = std::getenv("KEST_SIMD");
    if (value == nullptr || *value == '\0') return SimdExtension::AVX512f;
    std::string name(value);
    // Lower-casing makes "AVX2" and "avx2" equal. The unsigned char parameter matters because
    // std::tolower is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (name == "avx512f") return SimdExtension::AVX512f;
    if (name == "avx2") return SimdExtension::AVX2;
    if (name == "avx") return SimdExtension::AVX;
    if (name == "sse2") return SimdExtension::SSE2;
    if (name == "none") return SimdExtension::None;
    // Only exact names match, so "avx2 " with a trailing space ends here too. The message quotes
    // the value as the user typed it.
    throw Error(ErrorKind::Input,
                "KEST_SIMD=" + std::string(value) + " is not a known SIMD level; use avx512f, avx2, avx, sse2 or none");
}

}  // namespace

void init_simd_unit(SimdExtension ext) {
    switch (ext) {
        case SimdExtension::AVX512f: init_shabal_avx512f(); break;
        case SimdExtension::AVX2: init_shabal_avx2(); break;
        case SimdExtension::AVX: init_shabal_avx(); break;
        case SimdExtension::SSE2: init_shabal_sse2(); break;
        case SimdExtension::None: break;
    }
}

const char* simd_name(SimdExtension ext) {
    switch (ext) {
        case SimdExtension::AVX512f: return "AVX512f";
        case SimdExtension::AVX2: return "AVX2";
        case SimdExtension::AVX: return "AVX";
        case SimdExtension::SSE2: return "SSE2";
        case SimdExtension::None: return "None";
    }
    return "None";
}

bool simd_supported(SimdExtension ext) {
    switch (ext) {
        case SimdExtension::AVX512f: return features().avx512f;
        case SimdExtension::AVX2: return features().avx2;
        case SimdExtension::AVX: return features().avx;
        case SimdExtension::SSE2:
        case SimdExtension::None: return true;  // SSE2 is part of x86-64
    }
    return false;
}

// With AVX2 as the best level, a cap of avx512f still gives AVX2, and a cap of sse2 gives SSE2. An
// unknown KEST_SIMD throws before any unit is initialised.
SimdExtension init_simd() {
    // A lower level has a larger enumerator, so the cap is the larger value.
    const SimdExtension choice = std::max(best_supported(), cap_from_environment());
    init_simd_unit(choice);
    return choice;
}

// The level is taken as given: nothing here checks it against the processor or initialises its
// unit, so callers should pass the level init_simd returned.
void generate_nonces(SimdExtension ext, uint8_t* buffer, size_t buffer_nonces, size_t first_slot, uint64_t numeric_id,
                     uint64_t start_nonce, uint64_t nonce_count) {
    switch (ext) {
        case SimdExtension::AVX512f:
            noncegen_avx512f(buffer, buffer_nonces, first_slot, numeric_id, start_nonce, nonce_count);
            break;
        case SimdExtension::AVX2:
            noncegen_avx2(buffer, buffer_nonces, first_slot, numeric_id, start_nonce, nonce_count);
            break;
        case SimdExtension::AVX:
            noncegen_avx(buffer, buffer_nonces, first_slot, numeric_id, start_nonce, nonce_count);
            break;
        case SimdExtension::SSE2:
            noncegen_sse2(buffer, buffer_nonces, first_slot, numeric_id, start_nonce, nonce_count);
            break;
        case SimdExtension::None:
            // The scalar generator takes the buffer's size in bytes, unlike the SIMD ones, which
            // take it in nonces.
            noncegen_scalar(buffer, buffer_nonces * NONCE_SIZE, first_slot, numeric_id, start_nonce, nonce_count);
            break;
    }
}

}  // namespace kest
