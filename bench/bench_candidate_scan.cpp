// Cost of one grammar-constrained decoding step's candidate scan, beside a
// decode token of the bench model measured in the same run.
//
// The scan offers the candidates (ids within 24 of the best logit, most
// probable first; only the ids of the turn's first-byte shortlist have
// logits when it applies) to try_candidate_token until it stops, over a 32k
// vocabulary of ordinary subword pieces, in each kind of state a call list
// goes through: typing a tool name, at a value's first byte, inside a free
// string value, at a key of an object with many properties, inside a bounded
// number and inside a string under a format. Each kind is timed in the plain
// form (every candidate walked on a copy of the decoder; arg 0) and in the
// fast form (arg 1), over many distinct steps: median, 99th percentile and
// maximum in microseconds per step, and the same as shares of the median
// decode token (BM_DecodeToken, which runs first). BM_ScanAfterDecode runs a
// decode token before every scan, so that the scan finds its tables as a
// turn does, pushed out of the caches by the forward pass.
//
// Also: the whole general choice of a step with its candidate order (the
// stable sort of every candidate within 24 of the best, against
// offer_candidates_by_logit), setting the benchmark's tool set up, and
// building the piece-text table from the bench model's vocabulary (time and
// bytes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/engine_context.h"
#include "engine/forward.h"
#include "engine/kernels/cpu_features.h"
#include "engine/sequence_reset.h"
#include "runtime/model_load.h"
#include "schema/call_acceptor.h"
#include "schema/candidate_token.h"
#include "schema/decoder_state.h"
#include "schema/logit_shortlist.h"
#include "schema/piece_table.h"
#include "schema/schema_compile.h"
#include "schema/schema_node.h"
#include "tools/modelwriter/model_writer.h"

namespace {

// ---- The bench model's decode token ----

struct DecodeModel {
  std::vector<uint8_t> image;
  std::unique_ptr<EngineContext> engine;
  std::vector<int32_t> ids;
  int32_t position = 0;
};

constexpr int32_t kPromptTokens = 512;
constexpr int32_t kDecodeSpan = 128;
constexpr int32_t kDecodeThreads = 4;  // the engine's default at most

DecodeModel& decode_model() {
  static DecodeModel m;
  if (!m.engine) {
    set_cpu_feature_flag(cpu_detect_int8_dot() ? 1 : 0);
    m.image = write_model(bench_config());
    m.engine = open_engine(m.image.data(), m.image.size(), kDecodeThreads, 0);
    if (!m.engine) return m;
    EngineContext& e = *m.engine;
    std::mt19937 rng(7);
    m.ids.resize(kPromptTokens + kDecodeSpan);
    for (int32_t& id : m.ids) id = static_cast<int32_t>(14 + rng() % (config_logit_rows(e.config) - 14));
    m.position = kPromptTokens + kDecodeSpan;  // the first token starts afresh
  }
  return m;
}

// One decode token with all logits: the prompt is prefilled again every
// kDecodeSpan tokens, so positions stay within 512..640.
double decode_one_token(DecodeModel& m) {
  EngineContext& e = *m.engine;
  if (m.position == kPromptTokens + kDecodeSpan) {
    reset_sequence_state(e, static_cast<int32_t>(e.config.context_length), 0);
    const int32_t limit = forward_chunk_limit(e);
    for (int32_t at = 0; at < kPromptTokens; at += limit) {
      const int32_t take = std::min(kPromptTokens - at, limit);
      e.cached_ids.insert(e.cached_ids.end(), m.ids.begin() + at, m.ids.begin() + at + take);
      benchmark::DoNotOptimize(forward_tokens(e, at, nullptr, at + take == kPromptTokens ? -1 : 0, nullptr));
    }
    m.position = kPromptTokens;
  }
  e.cached_ids.push_back(m.ids[static_cast<size_t>(m.position)]);
  const auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(forward_tokens(e, m.position, nullptr, -1, nullptr));
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  ++m.position;
  return us;
}

// Median decode token of this run, in microseconds (0 before BM_DecodeToken).
double& token_micros() {
  static double us = 0;
  return us;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_DecodeToken(benchmark::State& bench) {
  DecodeModel& m = decode_model();
  if (!m.engine) {
    bench.SkipWithError("the bench model did not load");
    return;
  }
  std::vector<double> micros;
  for (auto _ : bench) micros.push_back(decode_one_token(m));
  token_micros() = median_of(micros);
  bench.counters["median_us"] = token_micros();
  bench.counters["threads"] = kDecodeThreads;
}

// ---- The scan's vocabulary, tools and states ----

// A vocabulary of 32,000 pieces shaped like a subword vocabulary: the control
// ids first, JSON punctuation, then word pieces with and without a leading
// space, digits and a share of multi-byte UTF-8.
std::vector<std::string> make_pieces(std::mt19937& rng) {
  std::vector<std::string> pieces(14);  // control ids: empty text
  const char* fixed[] = {"{", "}", "[", "]", ":", ",", "\"", "\":", "\",", "\":\"", "\"}", "\"}}", "{\"", ",\"",
                         "},{", "}]", "\"]", "[\"", "\\", "\\n", "\\\"", " ", "  ", "\n", "0", "1", "2", "5",
                         "10", "20", "100", "-", ".", "true", "false", "null", "name", "arguments", "\":{"};
  for (const char* f : fixed) pieces.push_back(f);
  const std::string common = "etaoinshrdlcumwfgypbvkjxqz";
  std::uniform_real_distribution<double> u(0, 1);
  auto letter = [&]() {
    // Roughly the letter frequencies of English text.
    double x = u(rng);
    return common[static_cast<size_t>(std::min(25.0, std::floor(26.0 * x * x)))];
  };
  while (pieces.size() < 32000) {
    double r = u(rng);
    std::string p;
    if (r < 0.06) {
      int n = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) p += static_cast<char>('0' + rng() % 10);
    } else if (r < 0.10) {
      p = "\xc3" + std::string(1, static_cast<char>(0xa0 + rng() % 32));
    } else {
      if (r < 0.65) p = " ";
      int n = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < n; ++i) p += letter();
      if (r > 0.9) p[p.size() - 1] = static_cast<char>(std::toupper(p[p.size() - 1]));
    }
    pieces.push_back(p);
  }
  return pieces;
}

const char kTools[] =
    R"([{"name":"send_message","parameters":{"type":"object","properties":{"recipient":{"type":"string"},)"
    R"("body":{"type":"string"},"priority":{"type":"integer","minimum":1,"maximum":5}},"required":["recipient","body"]}},)"
    R"({"name":"set_thermostat","parameters":{"type":"object","properties":{"temperature":{"type":"integer","minimum":10,"maximum":30},)"
    R"("mode":{"enum":["heat","cool","auto"]},"room":{"type":"string"},"schedule_start":{"type":"string","format":"time"},)"
    R"("schedule_end":{"type":"string","format":"time"},"fan_speed":{"type":"integer","minimum":0,"maximum":3},)"
    R"("eco":{"type":"boolean"},"humidity":{"type":"number","minimum":0,"maximum":100},"zones":{"type":"array","items":{"type":"string"}},)"
    R"("note":{"type":"string","maxLength":80},"override_hours":{"type":"integer","minimum":0,"maximum":24},"label":{"type":"string"}}}}])";

struct Fixture {
  std::vector<std::string> pieces;
  PieceTable table;
  std::vector<CompiledTool> tools;
  Fixture() {
    std::mt19937 rng{7};
    pieces = make_pieces(rng);
    table = build_piece_table(pieces);
    build_argument_validators(tools, kTools);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

DecoderState state_after(const std::string& text) {
  DecoderState s;
  s.tools = &fixture().tools;
  for (char c : text) accept_call_char(s, static_cast<uint8_t>(c));
  return s;
}

// A long earlier call in the list makes every copy of the state dearer.
const std::string kEarlierCall =
    R"([{"name":"send_message","arguments":{"recipient":"Alice Martin","body":"The heating in the hall is )"
    R"(off again, could you have a look at it tomorrow morning before nine?","priority":3}},)";

// The state of each kind, by benchmark index.
DecoderState state_of_kind(int kind) {
  switch (kind) {
    case 0: return state_after(kEarlierCall + R"({"name":"set_)");
    case 1: return state_after(kEarlierCall + R"({"name":"set_thermostat","arguments":{"mode":"cool","room":)");
    case 2: return state_after(kEarlierCall + R"({"name":"send_message","arguments":{"recipient":"Bob","body":"Remind me to)");
    case 3: return state_after(kEarlierCall + R"({"name":"set_thermostat","arguments":{"temperature":21,"mode":"heat",)");
    case 4: return state_after(kEarlierCall + R"({"name":"set_thermostat","arguments":{"mode":"cool","temperature":2)");
    default: return state_after(kEarlierCall + R"({"name":"set_thermostat","arguments":{"schedule_end":"12:3)");
  }
}

// The steps of one kind: random logits with a handful of strongly preferred
// ids, the shortlist applied when the turn would apply it, the candidates
// sorted as the turn sorts them. The same steps for both forms.
struct Steps {
  std::vector<std::vector<float>> logits;
  std::vector<LogitDistribution> distributions;
  std::vector<std::vector<int32_t>> order;
};

Steps make_steps(const DecoderState& decoder, int count) {
  Fixture& f = fixture();
  const size_t vocab = f.pieces.size();
  std::normal_distribution<float> noise(0.0f, 2.5f);
  std::mt19937 rng(11);
  AdmissibleFirstBytes first;
  fill_admissible_first_bytes(decoder, first);
  std::vector<int32_t> listed;
  const bool shortlist = build_logit_shortlist(f.table, first, vocab, listed);
  Steps s;
  s.logits.resize(static_cast<size_t>(count));
  s.distributions.resize(static_cast<size_t>(count));
  s.order.resize(static_cast<size_t>(count));
  for (size_t k = 0; k < static_cast<size_t>(count); ++k) {
    std::vector<float>& l = s.logits[k];
    l.resize(vocab);
    for (float& x : l) x = noise(rng);
    for (int i = 0; i < 16; ++i) l[14 + rng() % (vocab - 14)] += 9.0f;
    if (shortlist) {
      std::vector<float> kept(vocab, -1e30f);
      for (int32_t id : listed) kept[static_cast<size_t>(id)] = l[static_cast<size_t>(id)];
      l.swap(kept);
    }
    LogitDistribution& d = s.distributions[k];
    d.logits = &l;
    d.max_logit = *std::max_element(l.begin(), l.end());
    d.normaliser = 0;
    for (float x : l) {
      if (x > -1e30f) d.normaliser += std::exp(static_cast<double>(x) - d.max_logit);
    }
    const float best = static_cast<float>(d.max_logit);
    for (size_t i = 0; i < vocab; ++i) {
      if (l[i] > best - 24.0f) s.order[k].push_back(static_cast<int32_t>(i));
    }
    std::stable_sort(s.order[k].begin(), s.order[k].end(), [&](int32_t a, int32_t b) { return l[a] > l[b]; });
  }
  return s;
}

struct ScanTimes {
  std::vector<double> micros;
  int64_t tried = 0;
};

// One step of the scan, timed.
void scan_step(const Steps& s, size_t k, const DecoderState& decoder, CandidateStepCache* cache,
               std::vector<float>& masked, DecoderState& chosen, ScanTimes& times) {
  const std::vector<float>& l = s.logits[k];
  const std::vector<int32_t>& order = s.order[k];
  masked = l;
  int32_t chosen_id = -1;
  double examined = 0, valid = 0;
  int32_t extra = 0;
  uint8_t stop = 0;
  CandidateScan scan{&chosen_id, &examined, &extra, &stop, &s.distributions[k], &decoder, &valid, &masked,
                     &fixture().table, &chosen, cache};
  const auto t0 = std::chrono::steady_clock::now();
  const size_t i = offer_candidates(scan, order.data(), order.size());
  const auto t1 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(chosen_id);
  times.tried += static_cast<int64_t>(i);
  times.micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
}

void report(benchmark::State& bench, ScanTimes& t) {
  if (t.micros.empty()) return;
  std::sort(t.micros.begin(), t.micros.end());
  const double median = t.micros[t.micros.size() / 2];
  const double p99 = t.micros[std::min(t.micros.size() - 1, t.micros.size() * 99 / 100)];
  const double max = t.micros.back();
  bench.counters["median_us"] = median;
  bench.counters["p99_us"] = p99;
  bench.counters["max_us"] = max;
  bench.counters["tried_per_step"] = static_cast<double>(t.tried) / static_cast<double>(t.micros.size());
  if (token_micros() > 0) {
    bench.counters["median_of_token"] = median / token_micros();
    bench.counters["p99_of_token"] = p99 / token_micros();
    bench.counters["max_of_token"] = max / token_micros();
  }
}

const char* const kKindNames[] = {"tool name", "value start", "free string", "key", "bounded number",
                                  "formatted string"};

// Arguments: state kind, form (0 plain, 1 fast).
void BM_Scan(benchmark::State& bench) {
  const DecoderState decoder = state_of_kind(static_cast<int>(bench.range(0)));
  const Steps steps = make_steps(decoder, 64);
  CandidateStepCache cache;
  std::vector<float> masked;
  DecoderState chosen;
  ScanTimes times;
  size_t k = 0;
  for (auto _ : bench) scan_step(steps, k++ % steps.logits.size(), decoder, bench.range(1) ? &cache : nullptr,
                                 masked, chosen, times);
  bench.SetLabel(kKindNames[bench.range(0)]);
  report(bench, times);
}

// The same with a decode token of the bench model before every scan (not
// timed): the caches hold what the forward pass left.
void BM_ScanAfterDecode(benchmark::State& bench) {
  DecodeModel& m = decode_model();
  if (!m.engine) {
    bench.SkipWithError("the bench model did not load");
    return;
  }
  const DecoderState decoder = state_of_kind(static_cast<int>(bench.range(0)));
  const Steps steps = make_steps(decoder, 64);
  CandidateStepCache cache;
  std::vector<float> masked;
  DecoderState chosen;
  ScanTimes times;
  size_t k = 0;
  for (auto _ : bench) {
    decode_one_token(m);
    scan_step(steps, k++ % steps.logits.size(), decoder, bench.range(1) ? &cache : nullptr, masked, chosen, times);
  }
  bench.SetLabel(kKindNames[bench.range(0)]);
  report(bench, times);
}

// The whole general choice of a step inside a free string, where every logit
// is computed: putting the candidates in order and scanning them (fast
// form). Arg 0: the order as the turn's text writes it (the ids within 24 of
// the best, sorted stably by logit); arg 1: offer_candidates_by_logit.
void BM_StepWithOrder(benchmark::State& bench) {
  const DecoderState decoder = state_of_kind(2);
  const Steps steps = make_steps(decoder, 64);
  CandidateStepCache cache;
  std::vector<float> masked;
  std::vector<int32_t> order;
  DecoderState chosen;
  ScanTimes times;
  size_t k = 0;
  for (auto _ : bench) {
    const size_t step = k++ % steps.logits.size();
    const std::vector<float>& l = steps.logits[step];
    masked = l;
    int32_t chosen_id = -1;
    double examined = 0, valid = 0;
    int32_t extra = 0;
    uint8_t stop = 0;
    CandidateScan scan{&chosen_id, &examined, &extra, &stop, &steps.distributions[step], &decoder, &valid, &masked,
                       &fixture().table, &chosen, &cache};
    const auto t0 = std::chrono::steady_clock::now();
    size_t offered = 0;
    if (bench.range(0) == 0) {
      const float best = static_cast<float>(steps.distributions[step].max_logit);
      order.clear();
      for (size_t i = 0; i < l.size(); ++i) {
        if (l[i] > best - 24.0f) order.push_back(static_cast<int32_t>(i));
      }
      std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return l[a] > l[b]; });
      offered = offer_candidates(scan, order.data(), order.size());
    } else {
      offered = offer_candidates_by_logit(scan, order);
    }
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(chosen_id);
    times.tried += static_cast<int64_t>(offered);
    times.micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  bench.SetLabel(bench.range(0) ? "banded order" : "whole window sorted");
  report(bench, times);
}

// ---- Set-up and tables ----

void BM_ToolSetup(benchmark::State& bench) {
  std::vector<CompiledTool> tools;
  std::vector<double> micros;
  for (auto _ : bench) {
    const auto t0 = std::chrono::steady_clock::now();
    build_argument_validators(tools, kTools);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(tools.data());
  }
  bench.counters["median_us"] = median_of(micros);
}

// varnel_load's work for the table: the text of every id with the engine's
// piece_text, then the table.
void BM_PieceTableFromBenchModel(benchmark::State& bench) {
  DecodeModel& m = decode_model();
  if (!m.engine) {
    bench.SkipWithError("the bench model did not load");
    return;
  }
  const uint32_t ids = config_logit_rows(m.engine->config);
  size_t bytes = 0;
  std::vector<double> micros;
  for (auto _ : bench) {
    const auto t0 = std::chrono::steady_clock::now();
    PieceTable table = build_vocabulary_piece_table(m.engine->vocab, ids);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    bytes = piece_table_bytes(table);
  }
  bench.counters["median_us"] = median_of(micros);
  bench.counters["table_MB"] = static_cast<double>(bytes) / 1e6;
  bench.counters["bytes_per_id"] = static_cast<double>(bytes) / static_cast<double>(ids);
}

void scan_args(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 6; ++kind) {
    for (int form = 0; form < 2; ++form) b->Args({kind, form});
  }
}

}  // namespace

BENCHMARK(BM_DecodeToken)->Iterations(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan)->Apply(scan_args)->Iterations(4000);
BENCHMARK(BM_ScanAfterDecode)->Apply(scan_args)->Iterations(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StepWithOrder)->Arg(0)->Arg(1)->Iterations(500);
BENCHMARK(BM_ToolSetup)->Iterations(200);
BENCHMARK(BM_PieceTableFromBenchModel)->Iterations(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
