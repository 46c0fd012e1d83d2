// What a demo MCP server offers: its tools, prompts and resources, the answers of the list
// methods, prompts/get and resources/read, and the helpers that read tool arguments and build
// tool results. The tools themselves run in `DemoMcpServer`.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/errors/error.hpp"
#include "tools/devstack/demo_mcp_options.hpp"

namespace quorvex::devstack {

// JSON-RPC error codes the demo servers answer with.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;
inline constexpr std::int64_t kSessionNotFound = -32001;
inline constexpr std::int64_t kResourceNotFound = -32002;

struct RpcError {
  std::int64_t Code = 0;
  std::string Message;
};

// The result of a method, or the JSON-RPC error it ends with.
using RpcOutcome = std::variant<boost::json::value, RpcError>;

// The tools, in listing order.
enum class DemoTool { Echo, Add, Slow, SecretCheck, Ask };

class DemoCatalog {
 public:
  explicit DemoCatalog(const DemoMcpOptions& options) : options_(options) {}

  boost::json::value ListTools() const;
  boost::json::value ListPrompts() const;
  boost::json::value ListResources() const;
  RpcOutcome GetPrompt(const boost::json::object& params) const;
  RpcOutcome ReadResource(const boost::json::object& params) const;

  // The tool listed under `name` (names carry the server's prefix); false when there is none.
  bool FindTool(std::string_view name, DemoTool& tool) const;

 private:
  std::string Prefixed(std::string_view name) const;
  std::string ResourceURI(std::string_view leaf) const;

  const DemoMcpOptions& options_;
};

// A tool result with one text content item.
boost::json::object TextResult(std::string_view text, bool is_error = false);

// Tool arguments: the "arguments" object of tools/call params (empty when absent). A present
// member of the wrong type is an error naming the argument.
common::Result<std::string> StringArgument(const boost::json::object& args, std::string_view name,
                                           bool required);
common::Result<double> NumberArgument(const boost::json::object& args, std::string_view name);
common::Result<std::int64_t> IntegerArgument(const boost::json::object& args,
                                             std::string_view name);

}  // namespace quorvex::devstack
