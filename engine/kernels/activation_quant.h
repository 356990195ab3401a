// Activation quantisation: float vectors rotated per 128-value group by the
// scaled Walsh-Hadamard transform and coded as int8 with one float scale per
// group, ready for the integer weight kernels. Also the one block quantiser
// that every run-time int8 coding of the engine uses.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/model/tensor_view.h"

struct ThreadPool;

// Values per quantisation group; fixed by the model format.
inline constexpr int32_t kQuantGroupSize = static_cast<int32_t>(kModelGroupSize);

// The single-precision value of 1/127.
inline constexpr float kInt8ScaleFactor = 0.007874016f;

// Rounds to the nearest integer, ties away from zero, saturated to
// [-128, 127]; NaN gives -128 (the vector helper does the same).
int8_t round_to_int8(float value);

// Codes n floats as int8 with one scale: scale = max|v| * kInt8ScaleFactor
// (1 when the largest magnitude is 0), code = v * (1 / scale) rounded as
// round_to_int8. Returns the scale. Every run-time int8 quantisation of the
// engine (activations, queries, cache rows, stream and memory vectors) goes
// through here, so they all round alike on every processor path.
float quantize_block_int8(const float* values, int32_t n, int8_t* codes);

// Plane count of the one-token layout for a weight width (1, 2, 3, 4, 5 =
// ternary; 0 is read as 4): 4 for widths 2 and ternary, else 2.
int32_t activation_plane_count(int32_t width);

// The engine's activation buffers (owned by the engine, reused by every
// call, only grown).
struct ActivationBuffers {
  // One token, in the plane layout of the consuming matrix's width: within
  // group g (bytes [g*128, (g+1)*128)) plane p holds the rotated values
  // i = p (mod P) at position i / P.
  std::vector<int8_t> token_act_values;
  std::vector<float> token_act_scales;    // one per group
  std::vector<int32_t> token_act_sums;    // sum of the group's codes
  int32_t token_act_width = 4;            // width the layout was made for
  int32_t token_act_groups = 0;

  // Several tokens, natural order: [token][group][128].
  std::vector<int8_t> batch_act_values;
  std::vector<float> batch_act_scales;    // [token][group]
  std::vector<int32_t> batch_act_sums;    // [token][group]
  int32_t batch_act_tokens = 0;
  int32_t batch_act_groups = 0;
};

// Rotates and quantises one vector of `length` floats (the column count of
// the matrix that will consume it) for a matrix of `width` bits. Returns the
// group count ceil(length / 128); values past `length` are taken as 0.
// Runs on the calling thread; x is not modified.
int32_t quantize_activation_vector(ActivationBuffers& act, const float* x, int32_t length,
                                   int32_t width);

// The same in two steps, for a caller whose groups become ready at
// different times or on different threads: begin_activation_vector sizes
// the buffers for `length` values and `width` and returns the group count;
// quantize_activation_vector_group then fills group g (reading only the
// group's values of x). Different groups may be filled at once.
int32_t begin_activation_vector(ActivationBuffers& act, int32_t length, int32_t width);
void quantize_activation_vector_group(ActivationBuffers& act, const float* x, int32_t length, int32_t g);

// Rotates and quantises the rows of n tokens (row t at x + t*length) in
// natural order, splitting the tokens over the pool (null: this thread).
// Returns the group count.
int32_t quantize_activation_rows(ActivationBuffers& act, ThreadPool* pool, const float* x,
                                 int32_t length, int32_t n);

// Rotates, scales and quantises one group: v holds 128 floats (zero-filled
// past the valid values) and is overwritten with the rotated values; the
// codes go to `codes` in natural order. Returns the scale.
float quantize_activation_group(float* v, int8_t* codes);

// Plain scalar forms of the above, for testing the vectorised ones.
float quantize_block_int8_portable(const float* values, int32_t n, int8_t* codes);
float quantize_activation_group_portable(float* v, int8_t* codes);
