// The processor-capability flag read by the int8 kernels.
//
// Set means the 8-bit integer dot-product instructions may be used: on
// x86-64 that is AVX-512 VNNI with AVX-512 BW/VL, with the OS saving the
// ZMM state. Clear means the kernels compute the same integer dot products
// with widening multiplies (AVX2 when present, portable code otherwise).
// Kernels read the flag at call time, so tests can run both paths in one
// process; the program itself sets it once at start-up and never again.
#pragma once

// What the processor and OS offer, asked once (cpuid and xgetbv).
bool cpu_detect_int8_dot();   // AVX-512 F/BW/VL + VNNI, OS-enabled
bool cpu_detect_avx2();       // AVX2 + FMA + F16C, OS-enabled

// The flag the kernels read. Setting it to 1 on a machine without the
// instructions is refused (stays 0).
unsigned char cpu_feature_flag();
void set_cpu_feature_flag(unsigned char flag);

// AVX2 use for the flag-clear path; tests may switch it off to reach the
// portable code. Refused on a machine without AVX2.
bool cpu_use_avx2();
void set_cpu_use_avx2(bool on);
