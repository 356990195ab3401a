// What the turn hands the argument repair for one turn. Built just before
// the repair runs and only read by it; the compiled tools belong to the
// session, which outlives the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schema/schema_node.h"

struct RepairContext {
  std::string utterance;   // this turn's input, exactly as the caller gave it
  std::string facts;       // the session's system-facts text as prepared at set-up
  std::string transcript;  // the conversation transcript
  std::string tools_json;  // the session's normalised tools JSON text
  // The validators of the tools currently in the prompt; lookups also work
  // without them (null).
  const std::vector<CompiledTool>* compiled_tools = nullptr;
  uint8_t grounding_enabled = 0;  // the session's grounding switch
};
