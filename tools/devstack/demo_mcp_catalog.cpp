/*
 * Builds the answers of a demo MCP server: the lists of tools, prompts and resources, and the
 * content of a single prompt or resource. Names and URIs are put together from options_ on each
 * call, by the same helpers in the lists and in the lookups, so the two agree. Tools are not run
 * here: FindTool only turns a name into a DemoTool, and the argument readers and TextResult serve
 * the code that runs it. Bad input comes back as an error value.
 */
#include "tools/devstack/demo_mcp_catalog.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <cmath>

#include "common/json/json.hpp"

namespace quorvex::devstack {
namespace json = boost::json;

namespace {

// Treats a null member like an absent one, so {"name": null} is reported as missing and not as
// having the wrong type. Names match exactly, including case.
const json::value* Member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

json::object Property(std::string_view type, std::string_view description) {
  return json::object{{"type", type}, {"description", description}};
}

json::object Tool(std::string name, std::string_view description, json::object properties,
                  json::array required) {
  json::object schema{{"type", "object"}, {"properties", std::move(properties)}};
  // Left out when no property is required, as for "secret_check" and "ask".
  if (!required.empty()) schema["required"] = std::move(required);
  return json::object{
      {"name", std::move(name)}, {"description", description}, {"inputSchema", std::move(schema)}};
}

}  // namespace

// The prefix is joined without a separator: "a_" and "echo" give "a_echo", so any separator has to
// be part of the prefix.
std::string DemoCatalog::Prefixed(std::string_view name) const {
  return options_.Prefix + std::string(name);
}

std::string DemoCatalog::ResourceURI(std::string_view leaf) const {
  return fmt::format("demo://{}/{}", options_.Name, leaf);
}

// A tool listed here also needs an entry in FindTool's table, or clients see a name that cannot be
// looked up.
json::value DemoCatalog::ListTools() const {
  json::array tools;
  tools.push_back(Tool(Prefixed("echo"), "Returns the given text unchanged",
                       {{"text", Property("string", "Text to return")}}, {"text"}));
  tools.push_back(
      Tool(Prefixed("add"), "Adds two numbers",
           {{"a", Property("number", "First addend")}, {"b", Property("number", "Second addend")}},
           {"a", "b"}));
  tools.push_back(Tool(Prefixed("slow"), "Waits the given number of milliseconds, then answers",
                       {{"ms", Property("integer", "Milliseconds to wait")}}, {"ms"}));
  tools.push_back(Tool(Prefixed("secret_check"),
                       "Tells whether the injected secret reached this server (never its value)",
                       {}, {}));
  tools.push_back(Tool(Prefixed("ask"),
                       "Asks the user which platform to use, then reports the answer",
                       {{"message", Property("string", "The question to ask")}}, {}));
  return json::object{{"tools", std::move(tools)}};
}

// Compares with the prefixed name, so with the prefix "a_" only "a_echo" is found and plain "echo"
// is not. `tool` is written only on a match and keeps its old value when the result is false.
bool DemoCatalog::FindTool(std::string_view name, DemoTool& tool) const {
  static constexpr std::pair<std::string_view, DemoTool> kTools[] = {
      {"echo", DemoTool::Echo},
      {"add", DemoTool::Add},
      {"slow", DemoTool::Slow},
      {"secret_check", DemoTool::SecretCheck},
      {"ask", DemoTool::Ask}};
  for (const auto& [bare, t] : kTools) {
    if (name == Prefixed(bare)) {
      tool = t;
      return true;
    }
  }
  return false;
}

// The "required" flags mirror the StringArgument calls in GetPrompt: "name" has to be given,
// "topic" may be left out. Change both together.
json::value DemoCatalog::ListPrompts() const {
  json::array prompts;
  prompts.push_back(json::object{
      {"name", Prefixed("greeting")},
      {"description", "A friendly greeting for someone"},
      {"arguments", json::array{json::object{
                        {"name", "name"}, {"description", "Who to greet"}, {"required", true}}}}});
  prompts.push_back(json::object{
      {"name", Prefixed("summarize")},
      {"description", "Asks for a summary of a topic"},
      {"arguments",
       json::array{json::object{
           {"name", "topic"}, {"description", "What to summarize"}, {"required", false}}}}});
  return json::object{{"prompts", std::move(prompts)}};
}

RpcOutcome DemoCatalog::GetPrompt(const json::object& params) const {
  const auto* name = Member(params, "name");
  if (!name || !name->is_string())
    return RpcError{kInvalidParams, "Invalid params: name is required"};
  // Stays empty when no arguments are sent. That is enough for "summarize", while "greeting" then
  // fails with the message that "name" is required.
  json::object args;
  if (const auto* a = Member(params, "arguments")) {
    if (!a->is_object())
      return RpcError{kInvalidParams, "Invalid params: arguments must be an object"};
    args = a->get_object();
  }
  std::string_view n = name->get_string();
  std::string text, description;
  if (n == Prefixed("greeting")) {
    auto who = StringArgument(args, "name", true);
    if (!who) return RpcError{kInvalidParams, "Invalid params: " + who.error().Message()};
    description = "A greeting for " + *who;
    text = fmt::format("Please greet {} warmly.", *who);
  } else if (n == Prefixed("summarize")) {
    auto topic = StringArgument(args, "topic", false);
    if (!topic) return RpcError{kInvalidParams, "Invalid params: " + topic.error().Message()};
    description = "A summary request";
    // Without a topic, a server named "alpha" answers "Summarize what alpha knows about
    // everything."
    text = fmt::format("Summarize what {} knows about {}.", options_.Name,
                       topic->empty() ? std::string("everything") : *topic);
  } else {
    return RpcError{kInvalidParams, fmt::format("Unknown prompt: {}", n)};
  }
  json::object message{{"role", "user"},
                       {"content", json::object{{"type", "text"}, {"text", text}}}};
  return json::value(
      json::object{{"description", description}, {"messages", json::array{std::move(message)}}});
}

// The name and the URI leaf may differ: the settings are named "config" but live under
// "config.json". ReadResource goes by the URI only.
json::value DemoCatalog::ListResources() const {
  json::array resources;
  resources.push_back(json::object{{"uri", ResourceURI("readme")},
                                   {"name", Prefixed("readme")},
                                   {"description", "What this demo server is"},
                                   {"mimeType", "text/markdown"}});
  resources.push_back(json::object{{"uri", ResourceURI("config.json")},
                                   {"name", Prefixed("config")},
                                   {"description", "The demo server's settings"},
                                   {"mimeType", "application/json"}});
  return json::object{{"resources", std::move(resources)}};
}

// The URI has to match as a whole, including the server name. A well-formed request for something
// else gets kResourceNotFound, while a missing or non-string URI gets kInvalidParams.
RpcOutcome DemoCatalog::ReadResource(const json::object& params) const {
  const auto* uri = Member(params, "uri");
  if (!uri || !uri->is_string()) return RpcError{kInvalidParams, "Invalid params: uri is required"};
  std::string_view u = uri->get_string();
  std::string mime, text;
  if (u == ResourceURI("readme")) {
    mime = "text/markdown";
    text =
        fmt::format("# {}\n\nA demo MCP server of the quorvex development stack.\n", options_.Name);
  } else if (u == ResourceURI("config.json")) {
    mime = "application/json";
    json::object cfg{{"name", options_.Name},
                     {"mode", AnswerModeName(options_.Mode)},
                     {"version", options_.Version}};
    text = common::json::Marshal(cfg);
  } else {
    return RpcError{kResourceNotFound, fmt::format("Resource not found: {}", u)};
  }
  json::object content{{"uri", u}, {"mimeType", mime}, {"text", text}};
  return json::value(json::object{{"contents", json::array{std::move(content)}}});
}

// With `is_error` set, a tool's failure travels inside a normal result, which is how MCP tells it
// from a protocol error such as RpcError.
json::object TextResult(std::string_view text, bool is_error) {
  return json::object{{"content", json::array{json::object{{"type", "text"}, {"text", text}}}},
                      {"isError", is_error}};
}

// An optional argument that is absent and one given as "" both yield an empty string, so the
// caller cannot tell them apart.
common::Result<std::string> StringArgument(const json::object& args, std::string_view name,
                                           bool required) {
  const auto* v = Member(args, name);
  if (!v) {
    if (required) return common::Errorf("argument \"{}\" is required", name);
    return std::string();
  }
  if (!v->is_string()) return common::Errorf("argument \"{}\" must be a string", name);
  return std::string(v->get_string());
}

common::Result<double> NumberArgument(const json::object& args, std::string_view name) {
  const auto* v = Member(args, name);
  if (!v) return common::Errorf("argument \"{}\" is required", name);
  if (!v->is_number()) return common::Errorf("argument \"{}\" must be a number", name);
  // Integers are accepted too and converted; beyond 2^53 they may be rounded to the nearest
  // double.
  return v->to_number<double>();
}

common::Result<std::int64_t> IntegerArgument(const json::object& args, std::string_view name) {
  const auto* v = Member(args, name);
  if (!v) return common::Errorf("argument \"{}\" is required", name);
  // Takes a number by its value, not by how it was written: 250 and 250.0 both give 250, while 2.5
  // and "250" fail.
  if (v->is_int64()) return v->get_int64();
  // The bound keeps the cast below within the range of int64.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  // The limit lies just under 2^53 (about 9.007e15), so the doubles let through hold exact
  // integers and fit the cast. Infinity equals its own floor and is stopped by the limit; NaN
  // fails the comparison with itself.
  if (v->is_double() && std::floor(v->get_double()) == v->get_double() &&
      std::fabs(v->get_double()) < 9.0e15) {
    return static_cast<std::int64_t>(v->get_double());
  }
  return common::Errorf("argument \"{}\" must be an integer", name);
}

}  // namespace quorvex::devstack
