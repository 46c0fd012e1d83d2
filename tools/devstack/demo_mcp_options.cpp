/*
 * Converts answer modes to text and back; matching is exact, so "SSE" or an empty text gives
 * nullopt.
 */
#include "tools/devstack/demo_mcp_options.hpp"

namespace quorvex::devstack {

std::string_view AnswerModeName(AnswerMode mode) {
  return mode == AnswerMode::SSE ? "sse" : "json";
}

std::optional<AnswerMode> ParseAnswerMode(std::string_view text) {
  if (text == "json") return AnswerMode::JSON;
  if (text == "sse") return AnswerMode::SSE;
  return std::nullopt;
}

}  // namespace quorvex::devstack
