// The processor-capability flag read by the int8 kernels.
//
// Set means the 8-bit integer dot-product instructions may be used: on
// x86-64 that is AVX-512 VNNI with AVX-512 BW/VL, with the OS saving the
// ZMM state; on Arm64 the dot-product extension (SDOT). Clear means the
// kernels compute the same integer dot products with widening multiplies
// (the vector path when present, portable code otherwise). Kernels read the
// flag at call time, so tests can run every path in one process; the
// program itself sets it once at start-up and never again.
#pragma once

// What the processor and OS offer, asked once: cpuid and xgetbv on x86-64;
// the kernel's hardware capability bits on Arm64 Linux (sysctl on macOS).
bool cpu_detect_int8_dot();   // x86-64: AVX-512 F/BW/VL + VNNI; Arm64: SDOT
bool cpu_detect_vector();     // x86-64: AVX2 + FMA + F16C; Arm64: NEON
bool cpu_detect_byte_permute();  // x86-64: the above and AVX-512 VBMI; Arm64: no

// The flag the kernels read. Setting it to 1 on a machine without the
// instructions is refused (stays 0).
unsigned char cpu_feature_flag();
void set_cpu_feature_flag(unsigned char flag);

// The vector path of the flag-clear kernels (AVX2 on x86-64, NEON on
// Arm64); tests may switch it off to reach the portable code. Refused on a
// machine without it.
bool cpu_use_vector();
void set_cpu_use_vector(bool on);

// The byte-permute form (AVX-512 VBMI) of the flag-set 3- and 4-bit decodes, taken
// when the processor has it; tests may switch it off to reach the shuffle
// form, which processors with VNNI but without VBMI take. Refused on a
// machine without it.
bool cpu_use_byte_permute();
void set_cpu_use_byte_permute(bool on);
