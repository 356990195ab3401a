#include "repair/ungrounded_required.h"

#include "repair/number_grounding.h"

namespace {

const JsonValue* arguments_of(const JsonValue& call) {
  const JsonMember* m = call.kind == kJsonObject ? find_json_member(call, "arguments") : nullptr;
  return m && m->value.kind == kJsonObject ? &m->value : nullptr;
}

}  // namespace

bool flag_ungrounded_required_number(const std::string& squashed_context,
                                     const RepairContext& context, const JsonValue& call,
                                     const ToolIndex& index,
                                     const std::vector<CompiledTool>* compiled_tools,
                                     const std::string& tool_name) {
  const JsonValue* arguments = arguments_of(call);
  if (!arguments) return false;
  for (const JsonMember& m : arguments->members) {
    if (m.value.kind != kJsonNumber) continue;
    const ParamInfo info = find_param_info(index, compiled_tools, tool_name, m);
    if (info.required == 1 && info.has_enum == 0 && info.has_default == 0)
      return !has_number_evidence(squashed_context, context);
  }
  return false;
}
