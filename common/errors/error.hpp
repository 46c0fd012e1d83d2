// Error values with a chain of causes.
//
// An `Error` is a cheap, shared, immutable handle; the empty handle means success. Errors are
// wrapped with context the way the system's messages read ("failed to connect to redis: <cause>"):
// `Errorf` formats the text eagerly and keeps every `Error` argument reachable as a cause, so that
// identity tests (`Is`) and typed look-ups (`As`) see through any number of wraps.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvex::common {

class Error;

// One link of an error chain. Typed errors (application errors, bus errors, ...) derive from it.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // This link's full text (including the texts of the causes it embeds).
  virtual std::string Text() const = 0;
  // The errors this one wraps, outermost first.
  virtual std::vector<Error> Causes() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  // The full text; empty for success.
  std::string Message() const { return node_ ? node_->Text() : std::string(); }
  const ErrorNode* Node() const { return node_.get(); }
  // Identity: two handles are equal when they share the node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain error with a text and the causes it wraps.
class TextError : public ErrorNode {
 public:
  TextError(std::string text, std::vector<Error> causes = {})
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

// A new error with a fixed text. Keep the result to compare identities against.
Error NewError(std::string text);

namespace detail {
template <class T>
void CollectCause(std::vector<Error>& out, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (arg) out.push_back(arg);
  }
}
}  // namespace detail

// Formats a message with fmt syntax. Every non-empty `Error` argument is kept as a cause.
template <class... A>
Error Errorf(fmt::format_string<const A&...> f, const A&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  return Error(std::make_shared<TextError>(fmt::format(f, args...), std::move(causes)));
}

// True when `target` is `err` or any error in its chain of causes (depth first).
bool Is(const Error& err, const Error& target);

// The first node of type T in the chain (depth first), or null.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.Node())) return t;
  for (const auto& c : err.Node()->Causes()) {
    if (auto* t = As<T>(c)) return t;
  }
  return nullptr;
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }

  // The error; the empty error when a value is held.
  Error error() const { return v_.index() == 1 ? std::get<1>(v_) : Error(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quorvex::common

template <>
struct fmt::formatter<quorvex::common::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorvex::common::Error& e, Ctx& ctx) const {
    auto text = e ? e.Message() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
