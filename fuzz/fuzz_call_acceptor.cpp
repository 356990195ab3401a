// The call-list acceptor driven by any output bytes over any declared
// tools. Bytes are offered one at a time to a copy of the state, as the
// decoder does; a refused byte is dropped and the next one offered. Whenever
// the list closes, the accepted text must be a call list the rest of the
// turn can read: one JSON array of {"name":T,"arguments":{...}} objects that
// name declared (and allowed) tools, with no call repeated.
//
// Input: the tools JSON, a "====" line, the conversation transcript (for
// grounded values), a "====" line, the output bytes. The input's length
// chooses the turn's restrictions: odd refuses the empty list, and a length
// with bit 1 set allows only the first tool.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "runtime/json/json_text.h"
#include "runtime/json/json_value.h"
#include "schema/call_acceptor.h"
#include "schema/decoder_state.h"
#include "schema/normalize_tools.h"
#include "schema/schema_compile.h"

namespace {

bool names_tool(const std::vector<CompiledTool>& tools, const std::string& name) {
  for (const CompiledTool& tool : tools)
    if (tool.name == name) return true;
  return false;
}

void check_closed_list(const DecoderState& state, const std::string& accepted,
                       const std::vector<CompiledTool>& tools) {
  const JsonValue list = parse_json_text(accepted);
  FUZZ_CHECK(list.kind == kJsonArray);
  FUZZ_CHECK(list.items.size() == state.done_calls.size());
  if (state.no_empty_list) FUZZ_CHECK(!list.items.empty());
  for (const JsonValue& call : list.items) {
    FUZZ_CHECK(call.kind == kJsonObject && call.members.size() == 2);
    FUZZ_CHECK(call.members[0].key == "name" && call.members[0].value.kind == kJsonString);
    FUZZ_CHECK(call.members[1].key == "arguments" && call.members[1].value.kind == kJsonObject);
    const std::string& name = call.members[0].value.text;
    FUZZ_CHECK(names_tool(tools, name));
    if (!state.allowed_names.empty()) FUZZ_CHECK(name == state.allowed_names[0]);
  }
  for (size_t i = 0; i < state.done_calls.size(); ++i)
    for (size_t j = i + 1; j < state.done_calls.size(); ++j)
      FUZZ_CHECK(state.done_calls[i] != state.done_calls[j]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = split_fuzz_input(data, size, 3);
  const NormalizedTools normalized = normalize_tools_json(strip_json_blanks(parts[0]));
  std::vector<CompiledTool> tools;
  build_argument_validators(tools, normalized.text.c_str());
  const std::string& transcript = parts[1];
  const std::string& output = parts[2];

  DecoderState state;
  state.tools = &tools;
  state.transcript = transcript.empty() ? nullptr : &transcript;
  state.no_empty_list = size & 1;
  if ((size & 2) != 0 && !tools.empty()) state.allowed_names.push_back(tools[0].name);

  std::string accepted;
  for (unsigned char byte : output) {
    DecoderState trial = copy_decoder_state(state);
    if (!accept_call_char(trial, byte)) continue;
    move_assign_decoder_state(state, trial);
    accepted.push_back(char(byte));
    if (state.state == kCallListClosed) {
      check_closed_list(state, accepted, tools);
      break;
    }
  }
  return 0;
}
