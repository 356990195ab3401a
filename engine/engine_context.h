// The one engine object: a loaded model with everything derived from it,
// and (in its second half) the session that runs on it.
//
// Members are declared in the order of their groups so that destruction,
// which runs in reverse, follows the teardown the engine needs: the session
// and the vocabulary first, then probes, bindings and heads, then the thread
// pool (its workers are joined here), and only after that the buffers and
// the key/value cache a running job could touch, and the model description
// last. The object owns its cache mapping and its pool by RAII, so dropping
// it (destroy_engine) releases everything; there is no separate zero-fill.
//
// Every TensorView points into the model image handed to load_model, which
// must outlive the engine (the session half keeps the engine's own copy).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/forward_buffers.h"
#include "engine/kernels/activation_quant.h"
#include "engine/kernels/thread_pool.h"
#include "engine/layers/kv_cache.h"
#include "engine/model/model_file.h"
#include "engine/model/model_weights.h"
#include "engine/model/page_mapping.h"
#include "engine/model/quant_tensor.h"
#include "engine/model/vocabulary.h"
#include "engine/probes.h"

// The decoder's incremental state that a rollback copies back: the
// short-convolution history with the position it continues at, and the last
// rotary rows with their position.
struct DecodeSnapshot {
  std::vector<float> conv_state;
  int32_t conv_position = -2;  // -2: matches no position
  std::vector<float> rope_last_cos;
  std::vector<float> rope_last_sin;
  int32_t rope_last_position = -2;
};

// The session half's record (runtime/session_state.h).
struct SessionState;

struct EngineContext {
  // ---- The model and what is derived from it -----------------------------
  // The model file as read: image pointer, header values, stored codebook,
  // tensor views.
  ModelFile model;

  // The header values, copied once the read succeeded; every engine part
  // reads this copy.
  ModelConfig config;

  // Rotary tables. rope_inv_freq and the one-position rotation (step
  // tables) are built at load; the rows for a range of positions and the
  // last row are kept by the forward pass.
  std::vector<float> rope_inv_freq;
  std::vector<float> rope_cos;
  std::vector<float> rope_sin;
  std::vector<float> rope_cos_step;
  std::vector<float> rope_sin_step;
  std::vector<float> rope_last_cos;
  std::vector<float> rope_last_sin;
  int32_t rope_first = 0;
  int32_t rope_last_position = -2;  // no row yet

  // The three stream matrices requantised to int8 rows of n*d bytes:
  // premix rows (L*n), gate rows (L*n), mix rows (L*n*n).
  std::vector<int8_t> stream_matrix_rows;
  std::vector<float> stream_matrix_scales;

  // Feed-forward constants: the two permutations (E entries each) and
  // the factor sizes b = 2^floor(log2(E)/2), c = E/b.
  std::vector<int32_t> ffn_perm1;
  std::vector<int32_t> ffn_perm2;
  int32_t ffn_factor_b = 0;
  int32_t ffn_factor_c = 0;

  // Converted layer floats: per layer, 13*E + 8*d + 3*(b*b + c*c) floats
  // converted from fp16 (see LayerWeights for the order). Read whole by
  // every decode step, so in a mapping of their own like the cache.
  std::vector<float, MappedAllocator<float>> layer_floats;

  // Convolution weights: per layer, conv_kernel taps of (q, k, v) columns;
  // empty without a short convolution.
  std::vector<float> conv_weights;

  // Short convolution state of the forward pass and the decode snapshot
  // taken after the static prompt prefix.
  int32_t conv_kernel = 0;
  std::vector<float> conv_state;
  int32_t conv_position = 0;
  DecodeSnapshot prefix_decode_snapshot;
  uint8_t prefix_decode_snapshot_valid = 0;

  // ---- The cache and the buffers a running job can touch ----------------
  // Key/value cache: geometry, slot maps, its mapping, region pointers,
  // code constants.
  KvCache kv;

  // The 33 float levels (28 stored, then ternary -t, 0, +t and 1-bit -o,
  // +o), the int8 books (16 entries a width), their global scales (1.0
  // until set) and each width's offset into the levels; in the order 2-bit,
  // 3-bit, 4-bit, ternary, 1-bit.
  Codebooks codebooks;

  // Buffers of the forward pass and of the activation quantisation
  // (overwritten by every call, only grown).
  ForwardBuffers forward;
  ActivationBuffers activation;
  // One token's attention output as the output projection reads it: its
  // own buffers, as it is quantised while the projections that read
  // `activation` may still run in the same pool job.
  ActivationBuffers attention_activation;

  // ---- Workers, bindings, probes, vocabulary -----------------------------
  // The worker pool; joined on destruction before any buffer above.
  ThreadPool pool;

  // Bound ends of the network.
  const TensorView* embedding = nullptr;   // also the output projection
  const TensorView* final_norm = nullptr;

  // Optional classifier heads.
  ClassifierHead encoder_head;
  ClassifierHead verifier_head;
  ClassifierHead gate_head;

  // Bindings: one record per layer id, the ascending ids the forward
  // pass runs, one record per memory layer.
  std::vector<LayerWeights> layers;
  std::vector<int32_t> run_layers;
  std::vector<MemoryLayerWeights> memory_layers;

  // The token ids fed at each position and the last normalised hidden
  // state. (Slot maps and ring geometry live in `kv`.)
  std::vector<int32_t> cached_ids;
  std::vector<float> last_hidden;

  // Head probes, the observer list over them, and their recording.
  std::unique_ptr<PoolingProbe> verifier_probe;
  std::unique_ptr<PoolingProbe> gate_probe;
  ObserverList observers;
  std::vector<ProbeSnapshotEntry> snapshot_history;  // oldest first, at most 32
  uint8_t probe_recording = 0;
  int32_t recorded_position = 0;
  PrefixProbeSnapshot prefix_probe_snapshot;

  // The token vocabulary.
  Vocabulary vocab;

  // ---- Session half -----------------------------------------------------
  // The session's state (prompt prefix, history, transcript, tools,
  // validators, triggers, the engine's own copy of the model bytes, ...) is
  // a record of the session runtime, which the engine cannot see: it is
  // owned here through one pointer, declared after every engine member so
  // that it is destroyed first, and the runtime that creates it supplies the
  // function that destroys it.
  // The owning pointer value-initialises its deleter, so `destroy` starts
  // null; a member initialiser would not be usable inside this still
  // incomplete class.
  struct SessionDeleter {
    void (*destroy)(SessionState*);
    void operator()(SessionState* session) const {
      if (destroy != nullptr) destroy(session);
    }
  };
  std::unique_ptr<SessionState, SessionDeleter> session;
};

// Default thread count rule: a setting above 0 is used as given; otherwise
// the hardware count, at least 1 and at most 4.
int32_t engine_thread_count(int32_t setting, unsigned hardware_threads);

// Starts the pool (thread count from `thread_setting`, 0 = hardware) and
// the empty observer list on a freshly created engine.
void construct_engine(EngineContext& engine, int32_t thread_setting);

// Validates the image and binds every tensor of it. `layer_depth` is the
// depth setting (0 or below: every layer). True when bound; a failed engine
// is only fit for destroy_engine. fp16 and fp32 data are read in place
// through typed pointers, so the image must be 4-byte aligned (a heap copy
// is).
bool load_model(EngineContext& engine, const uint8_t* image, uint64_t length,
                int32_t layer_depth);

// Reads the vocabulary from the model's first raw blob. False when the model
// has none or the blob is malformed.
bool load_model_vocabulary(EngineContext& engine);

// Frees the engine and everything it owns, in teardown order.
void destroy_engine(EngineContext* engine);

// Builds a whole engine from an image: construct, load, vocabulary. Null on
// any failure (nothing is left behind). The image must outlive the engine.
std::unique_ptr<EngineContext> open_engine(const uint8_t* image, uint64_t length,
                                           int32_t thread_setting, int32_t layer_depth);

// --- Load steps, exposed for tests --------------------------------------

// Binds the six head tensors from index `first` when their shapes fit
// (`outputs` 0 = any); returns whether it bound. `thresholds` is the call
// gate's fp16 [3] tensor or null.
bool bind_classifier_head(EngineContext& engine, ClassifierHead& head, uint32_t first,
                          uint32_t outputs, const TensorView* thresholds);

// The tensor at `index` when it is fp16, 1-D, of 3 values; null otherwise.
const TensorView* find_three_value_tensor(const EngineContext& engine, uint32_t index);

// E entries of an fp32 tensor as integers in [0, E); false at the first
// value outside (NaN included).
bool read_index_table(uint32_t entries, const TensorView& tensor, std::vector<int32_t>& out);

// rope_inv_freq[i] = rope_base^(i * (-2 / qk)) and its one-step rotation.
void build_rope_tables(EngineContext& engine);
