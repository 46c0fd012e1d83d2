// Settings of one demo MCP server: what it is called, how it frames its answers and which
// injected secret its secret_check tool looks for.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/duration.hpp"

namespace quorvex::devstack {

// How answers to requests are framed: one JSON body, or an event stream with one "message"
// event. The ask tool always answers with an event stream, as its question travels on it.
enum class AnswerMode { JSON, SSE };

std::string_view AnswerModeName(AnswerMode mode);
// "json" or "sse"; nullopt for anything else.
std::optional<AnswerMode> ParseAnswerMode(std::string_view text);

struct DemoMcpOptions {
  std::string Name = "demo";
  std::string Version = "1.0.0";
  AnswerMode Mode = AnswerMode::JSON;
  // The header or query parameter that secret_check looks for (either may be empty).
  std::string RequireHeader;
  std::string RequireQuery;
  // Put before every tool and prompt name and into every resource URI, so that several demo
  // servers can stand behind one proxy without their items colliding.
  std::string Prefix;
  // The choice offered by the ask tool's question.
  std::vector<std::string> Platforms = {"github", "gitlab", "bitbucket"};
  // How long the ask tool waits for the client's answer.
  common::Nanos ElicitationTimeout = std::chrono::seconds(60);
  // Upper bound of the slow tool's wait.
  common::Nanos MaxSlowWait = std::chrono::seconds(60);
};

}  // namespace quorvex::devstack
