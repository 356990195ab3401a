// Cost of one grammar-constrained decoding step's candidate scan: the
// candidates (ids within 24 of the best logit, most probable first) offered
// to try_candidate_token until it stops, over a 32k vocabulary of ordinary
// subword pieces, in the states where the scan is dearest: inside a free
// string value, at a key of an object with many properties, and inside a
// bounded number. Each benchmark times many distinct steps and reports the
// median, the 99th percentile and the maximum in microseconds per step.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "schema/call_acceptor.h"
#include "schema/candidate_token.h"
#include "schema/decoder_state.h"
#include "schema/logit_shortlist.h"
#include "schema/piece_table.h"
#include "schema/schema_compile.h"
#include "schema/schema_node.h"

namespace {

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
  std::mt19937 rng{7};
  Fixture() {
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

// One step: random logits with a handful of strongly preferred ids, the
// candidates within 24 of the best sorted by logit, then the scan.
void run_scan(benchmark::State& bench, const DecoderState& decoder) {
  Fixture& f = fixture();
  const size_t vocab = f.pieces.size();
  std::normal_distribution<float> noise(0.0f, 2.5f);
  std::mt19937 rng(11);  // the same steps for both forms
  const int kSteps = 64;
  std::vector<std::vector<float>> step_logits(kSteps, std::vector<float>(vocab));
  std::vector<std::vector<int32_t>> step_order(kSteps);
  // Pieces whose first byte the state cannot take get no logit (-1e30) when
  // they are more than half the vocabulary, as in the turn.
  AdmissibleFirstBytes first;
  fill_admissible_first_bytes(decoder, first);
  std::vector<int32_t> listed;
  bool shortlist = build_logit_shortlist(f.table, first, vocab, listed);
  for (int k = 0; k < kSteps; ++k) {
    std::vector<float>& l = step_logits[static_cast<size_t>(k)];
    for (float& x : l) x = noise(rng);
    for (int i = 0; i < 16; ++i) l[14 + rng() % (vocab - 14)] += 9.0f;
    if (shortlist) {
      std::vector<float> all(vocab, -1e30f);
      for (int32_t id : listed) all[static_cast<size_t>(id)] = l[static_cast<size_t>(id)];
      l.swap(all);
    }
    float best = *std::max_element(l.begin(), l.end());
    std::vector<int32_t>& order = step_order[static_cast<size_t>(k)];
    for (size_t i = 0; i < vocab; ++i) {
      if (l[i] > best - 24.0f) order.push_back(static_cast<int32_t>(i));
    }
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return l[a] > l[b]; });
  }
  std::vector<double> micros;
  std::vector<float> masked;
  DecoderState chosen;
  CandidateStepCache cache;
  int64_t tried_total = 0;
  int step = 0;
  for (auto _ : bench) {
    const std::vector<float>& l = step_logits[static_cast<size_t>(step % kSteps)];
    const std::vector<int32_t>& order = step_order[static_cast<size_t>(step % kSteps)];
    ++step;
    masked = l;
    LogitDistribution dist;
    dist.logits = &l;
    dist.max_logit = *std::max_element(l.begin(), l.end());
    dist.normaliser = 0;
    for (float x : l) {
      if (x > -1e30f) dist.normaliser += std::exp(static_cast<double>(x) - dist.max_logit);
    }
    int32_t chosen_id = -1;
    double examined = 0, valid = 0;
    int32_t extra = 0;
    uint8_t stop = 0;
    CandidateScan scan{&chosen_id, &examined, &extra, &stop, &dist, &decoder, &valid, &masked, &f.table, &chosen,
                       bench.range(0) ? &cache : nullptr};
    auto t0 = std::chrono::steady_clock::now();
    size_t i = 0;
    for (; i < order.size() && !stop; ++i) try_candidate_token(scan, order[i]);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(chosen_id);
    tried_total += static_cast<int64_t>(i);
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    bench.counters["median_us"] = micros[micros.size() / 2];
    bench.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    bench.counters["max_us"] = micros.back();
    bench.counters["tried_per_step"] = static_cast<double>(tried_total) / static_cast<double>(micros.size());
  }
}

// A long earlier call in the list makes every copy of the state dearer.
const std::string kEarlierCall =
    R"([{"name":"send_message","arguments":{"recipient":"Alice Martin","body":"The heating in the hall is )"
    R"(off again, could you have a look at it tomorrow morning before nine?","priority":3}},)";

void BM_ScanInFreeString(benchmark::State& bench) {
  DecoderState s = state_after(kEarlierCall + R"({"name":"send_message","arguments":{"recipient":"Bob","body":"Remind me to)");
  run_scan(bench, s);
}

void BM_ScanAtKey(benchmark::State& bench) {
  DecoderState s = state_after(kEarlierCall + R"({"name":"set_thermostat","arguments":{"temperature":21,"mode":"heat",)");
  run_scan(bench, s);
}

void BM_ScanInNumber(benchmark::State& bench) {
  DecoderState s = state_after(kEarlierCall + R"({"name":"set_thermostat","arguments":{"mode":"cool","temperature":2)");
  run_scan(bench, s);
}

// Inside a string under a format: every byte also runs the pattern's
// prefix test.
void BM_ScanInFormattedString(benchmark::State& bench) {
  DecoderState s = state_after(kEarlierCall + R"({"name":"set_thermostat","arguments":{"schedule_end":"12:3)");
  run_scan(bench, s);
}

BENCHMARK(BM_ScanInFreeString)->Arg(0)->Arg(1)->Iterations(4000);
BENCHMARK(BM_ScanInFormattedString)->Arg(0)->Arg(1)->Iterations(4000);
BENCHMARK(BM_ScanAtKey)->Arg(0)->Arg(1)->Iterations(4000);
BENCHMARK(BM_ScanInNumber)->Arg(0)->Arg(1)->Iterations(4000);

}  // namespace

BENCHMARK_MAIN();
