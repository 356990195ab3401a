// GCC 12 flags the undefined pass-through operand inside several AVX-512
// intrinsics as uninitialised; the instructions never read it.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "engine/kernels/batch_matmul_isa.h"
#include "engine/kernels/x86/lane_sums_avx512.h"

void matmul_tile_block_vnni(const uint8_t* tile, const float* h4, int32_t groups,
                            const int8_t* expanded, const int32_t* sums, const float* factors,
                            int32_t n, float* acc) {
  for (int32_t t = 0; t < n; ++t) _mm_storeu_ps(acc + 4 * t, _mm_setzero_ps());
  for (int32_t g = 0; g < groups; ++g) {
    const uint8_t* tg = tile + static_cast<int64_t>(g) * 512;
    __m512i w[8];
    for (int j = 0; j < 8; ++j) w[j] = _mm512_loadu_si512(tg + 64 * j);
    const __m128 h = _mm_loadu_ps(h4 + 4 * g);
    for (int32_t t = 0; t < n; ++t) {
      const int64_t at = static_cast<int64_t>(t) * groups + g;
      const int8_t* x = expanded + at * 512;
      __m512i s0 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), w[0], _mm512_loadu_si512(x));
      __m512i s1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), w[1], _mm512_loadu_si512(x + 64));
      s0 = _mm512_dpbusd_epi32(s0, w[2], _mm512_loadu_si512(x + 128));
      s1 = _mm512_dpbusd_epi32(s1, w[3], _mm512_loadu_si512(x + 192));
      s0 = _mm512_dpbusd_epi32(s0, w[4], _mm512_loadu_si512(x + 256));
      s1 = _mm512_dpbusd_epi32(s1, w[5], _mm512_loadu_si512(x + 320));
      s0 = _mm512_dpbusd_epi32(s0, w[6], _mm512_loadu_si512(x + 384));
      s1 = _mm512_dpbusd_epi32(s1, w[7], _mm512_loadu_si512(x + 448));
      const __m128i d = _mm_sub_epi32(sum_blocks_epi32(_mm512_add_epi32(s0, s1)),
                                      _mm_set1_epi32(static_cast<int32_t>(128u * static_cast<uint32_t>(sums[at]))));
      const __m128 f = _mm_mul_ps(_mm_set1_ps(factors[at]), h);
      _mm_storeu_ps(acc + 4 * t, _mm_fmadd_ps(_mm_cvtepi32_ps(d), f, _mm_loadu_ps(acc + 4 * t)));
    }
  }
}

void dot_tile_4x4_vnni(const int8_t* const* acts, const int8_t* const* rows, int32_t length,
                       int32_t* out) {
  // Rows take the +128 bias; each token's correction is 128 * sum(act).
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i s[16];
  __m512i corr[4];
  for (int i = 0; i < 16; ++i) s[i] = _mm512_setzero_si512();
  for (int i = 0; i < 4; ++i) corr[i] = _mm512_setzero_si512();
  for (int32_t i = 0; i < length; i += 64) {
    const __mmask64 m = byte_mask64(length - i);
    __m512i r[4], a[4];
    for (int k = 0; k < 4; ++k) {
      r[k] = _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, rows[k] + i), bias);
      a[k] = _mm512_maskz_loadu_epi8(m, acts[k] + i);
      corr[k] = _mm512_dpbusd_epi32(corr[k], bias, a[k]);
    }
    for (int t = 0; t < 4; ++t)
      for (int k = 0; k < 4; ++k) s[4 * t + k] = _mm512_dpbusd_epi32(s[4 * t + k], r[k], a[t]);
  }
  const __m128i c = sum_lanes_4x_epi32(corr[0], corr[1], corr[2], corr[3]);
  alignas(16) int32_t cs[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(cs), c);
  for (int t = 0; t < 4; ++t) {
    const __m128i d = _mm_sub_epi32(sum_lanes_4x_epi32(s[4 * t], s[4 * t + 1], s[4 * t + 2], s[4 * t + 3]), _mm_set1_epi32(cs[t]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * t), d);
  }
}

// Tile layout: per group 8 registers; register j, 128-bit lane L holds unit
// u = 8L + j (values 4u..4u+3) of rows 0, 1, 2, 3. That order falls out of
// the byte unpacking below without any cross-lane shuffle of the weights;
// the activation is expanded to the same order.
void build_q4_tile_vnni(const uint8_t* codes, int64_t row_stride, const int8_t* book, int32_t groups,
                        uint8_t* tile) {
  alignas(16) uint8_t biased[16];
  for (int i = 0; i < 16; ++i) biased[i] = static_cast<uint8_t>(book[i] + 128);
  const __m512i t = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(biased)));
  const __m512i nib = _mm512_set1_epi8(0x0F);
  for (int32_t g = 0; g < groups; ++g) {
    __m512i first[4], second[4];
    for (int r = 0; r < 4; ++r) {
      const __m512i v = _mm512_loadu_si512(codes + r * row_stride + static_cast<int64_t>(g) * 64);
      const __m512i lo = _mm512_shuffle_epi8(t, _mm512_and_si512(v, nib));
      const __m512i hi = _mm512_shuffle_epi8(t, _mm512_and_si512(_mm512_srli_epi16(v, 4), nib));
      first[r] = _mm512_unpacklo_epi8(lo, hi);   // lane L: units 8L .. 8L+3
      second[r] = _mm512_unpackhi_epi8(lo, hi);  // lane L: units 8L+4 .. 8L+7
    }
    uint8_t* out = tile + static_cast<int64_t>(g) * 512;
    for (int part = 0; part < 2; ++part) {
      const __m512i* R = part == 0 ? first : second;
      // 4x4 transpose of 32-bit units within each lane.
      const __m512i t0 = _mm512_unpacklo_epi32(R[0], R[1]);
      const __m512i t1 = _mm512_unpacklo_epi32(R[2], R[3]);
      const __m512i t2 = _mm512_unpackhi_epi32(R[0], R[1]);
      const __m512i t3 = _mm512_unpackhi_epi32(R[2], R[3]);
      _mm512_storeu_si512(out + 64 * (4 * part + 0), _mm512_unpacklo_epi64(t0, t1));
      _mm512_storeu_si512(out + 64 * (4 * part + 1), _mm512_unpackhi_epi64(t0, t1));
      _mm512_storeu_si512(out + 64 * (4 * part + 2), _mm512_unpacklo_epi64(t2, t3));
      _mm512_storeu_si512(out + 64 * (4 * part + 3), _mm512_unpackhi_epi64(t2, t3));
    }
  }
}

namespace {

// Unit held by lane L of tile register j.
constexpr int unit_of(int order, int j, int lane) {
  if (order == 0) return 8 * lane + j;
  return j < 4 ? 4 * lane + j : 4 * lane + j + 12;
}

}  // namespace

namespace {

// The permute indices of expand_activation_vnni, per order and register.
// Built at compile time: this file must run no start-up code, since it is
// compiled for instructions the processor may lack.
struct ExpandIndices {
  alignas(64) int32_t idx[2][8][16] = {};
  constexpr ExpandIndices() {
    for (int order = 0; order < 2; ++order)
      for (int j = 0; j < 8; ++j)
        for (int lane = 0; lane < 4; ++lane)
          for (int k = 0; k < 4; ++k) idx[order][j][4 * lane + k] = unit_of(order, j, lane);
  }
};

constexpr ExpandIndices expand_indices{};

}  // namespace

void expand_activation_vnni(const int8_t* q, int8_t* out, int order) {
  const __m512i lo = _mm512_loadu_si512(q);
  const __m512i hi = _mm512_loadu_si512(q + 64);
  const int32_t (*idx)[16] = expand_indices.idx[order != 0 ? 1 : 0];
  for (int j = 0; j < 8; ++j)
    _mm512_storeu_si512(out + 64 * j, _mm512_permutex2var_epi32(lo, _mm512_load_si512(idx[j]), hi));
}

void build_tile_natural_vnni(const int8_t* const* rows, uint8_t* tile) {
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  for (int part = 0; part < 2; ++part) {
    __m512i R[4];
    for (int r = 0; r < 4; ++r) R[r] = _mm512_xor_si512(_mm512_loadu_si512(rows[r] + 64 * part), bias);
    // Lane L of R[r] holds units 16*part + 4L .. 4L+3 of row r; transpose
    // the 32-bit units within each lane.
    const __m512i t0 = _mm512_unpacklo_epi32(R[0], R[1]);
    const __m512i t1 = _mm512_unpacklo_epi32(R[2], R[3]);
    const __m512i t2 = _mm512_unpackhi_epi32(R[0], R[1]);
    const __m512i t3 = _mm512_unpackhi_epi32(R[2], R[3]);
    _mm512_storeu_si512(tile + 64 * (4 * part + 0), _mm512_unpacklo_epi64(t0, t1));
    _mm512_storeu_si512(tile + 64 * (4 * part + 1), _mm512_unpackhi_epi64(t0, t1));
    _mm512_storeu_si512(tile + 64 * (4 * part + 2), _mm512_unpacklo_epi64(t2, t3));
    _mm512_storeu_si512(tile + 64 * (4 * part + 3), _mm512_unpackhi_epi64(t2, t3));
  }
}

void expand_activation4_vnni(const int8_t* const* q, int8_t* out, int order) {
  for (int s = 0; s < 32; ++s) {
    const int u = unit_of(order, s / 4, s % 4);
    int32_t* o = reinterpret_cast<int32_t*>(out + 64 * s);
    for (int t = 0; t < 4; ++t) {
      int32_t unit;
      __builtin_memcpy(&unit, q[t] + 4 * u, 4);
      o[4 * t] = o[4 * t + 1] = o[4 * t + 2] = o[4 * t + 3] = unit;
    }
  }
}

void matmul_tile4x4_block_vnni(const uint8_t* tile, const float* h4, int32_t groups, const int8_t* x4,
                               const int32_t* sums, const float* factors, int32_t token_tiles, float* acc) {
  const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  for (int32_t tt = 0; tt < token_tiles; ++tt) {
    __m512 total = _mm512_setzero_ps();
    for (int32_t g = 0; g < groups; ++g) {
      const uint8_t* w = tile + static_cast<int64_t>(g) * 512;
      const int8_t* x = x4 + (static_cast<int64_t>(tt) * groups + g) * 2048;
      __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
      for (int s = 0; s < 32; s += 4) {
        a0 = _mm512_dpbusd_epi32(a0, _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16 * s))),
                                 _mm512_loadu_si512(x + 64 * s));
        a1 = _mm512_dpbusd_epi32(a1, _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16 * s + 16))),
                                 _mm512_loadu_si512(x + 64 * s + 64));
        a2 = _mm512_dpbusd_epi32(a2, _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16 * s + 32))),
                                 _mm512_loadu_si512(x + 64 * s + 128));
        a3 = _mm512_dpbusd_epi32(a3, _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16 * s + 48))),
                                 _mm512_loadu_si512(x + 64 * s + 192));
      }
      const __m512i d = _mm512_add_epi32(_mm512_add_epi32(a0, a1), _mm512_add_epi32(a2, a3));
      alignas(16) int32_t c[4];
      alignas(16) float f[4];
      for (int t = 0; t < 4; ++t) {
        const int64_t at = static_cast<int64_t>(4 * tt + t) * groups + g;
        c[t] = static_cast<int32_t>(128u * static_cast<uint32_t>(sums[at]));
        f[t] = factors[at];
      }
      const __m512i corr = _mm512_permutexvar_epi32(spread, _mm512_castsi128_si512(_mm_load_si128(reinterpret_cast<const __m128i*>(c))));
      const __m512 fac = _mm512_permutexvar_ps(spread, _mm512_castps128_ps512(_mm_load_ps(f)));
      const __m512 h = _mm512_broadcast_f32x4(_mm_loadu_ps(h4 + 4 * g));
      total = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(d, corr)), _mm512_mul_ps(fac, h), total);
    }
    _mm512_storeu_ps(acc + 16 * tt, total);
  }
}
