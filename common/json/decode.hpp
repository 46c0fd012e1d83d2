// Reading records from JSON values with the usual tolerance: missing members and nulls leave the
// field at its zero value, unknown members are ignored, a member of the wrong type is an error.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.hpp"
#include "common/utils/time.hpp"

namespace quorvex::common::json {

class ObjectReader {
 public:
  // `type` names the record in error texts. A JSON null reads as an empty record.
  ObjectReader(const boost::json::value& v, std::string_view type);

  void String(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void OptionalBool(std::string_view key, std::optional<bool>& out);
  void Int(std::string_view key, std::int64_t& out);
  void Int(std::string_view key, int& out);
  void Strings(std::string_view key, std::vector<std::string>& out);
  // A list of strings where null (or a missing member) stays distinct from the empty list.
  void OptionalStrings(std::string_view key, std::optional<std::vector<std::string>>& out);
  void StringMap(std::string_view key, std::map<std::string, std::string>& out);
  // Any JSON value, objects sorted by key; null reads as absent.
  void Any(std::string_view key, std::optional<boost::json::value>& out);
  // RFC 3339 text; the zero time "0001-01-01T00:00:00Z" and null read as absent.
  void Time(std::string_view key, std::optional<SystemTime>& out);
  // A nested record or list read by `read`; null leaves `out` untouched.
  template <class Fn>
  void Member(std::string_view key, Fn&& read) {
    if (err_) return;
    const auto* v = Find(key);
    if (!v || v->is_null()) return;
    if (auto e = read(*v)) err_ = e;
  }

  const boost::json::value* Find(std::string_view key) const;
  Error error() const { return err_; }

 private:
  void Mismatch(std::string_view key, const boost::json::value& v, std::string_view want);

  const boost::json::object* obj_ = nullptr;
  std::string type_;
  Error err_;
};

// "object", "array", "string", "number", "bool" or "null": how error texts name a JSON value.
std::string_view KindName(const boost::json::value& v);

// The zero time text written for an absent point in time.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// RFC 3339 text of `t`, or the zero time text when absent.
boost::json::value TimeValue(const std::optional<SystemTime>& t);
boost::json::value StringArray(const std::vector<std::string>& v);

// Reads a JSON array with `read` for each element.
template <class T, class Fn>
Error ReadArray(const boost::json::value& v, std::string_view type, std::vector<T>& out,
                Fn&& read) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  const auto* arr = v.if_array();
  if (!arr) return Errorf("invalid JSON: expected a list of {}, got {}", type, KindName(v));
  out.clear();
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    T item{};
    if (auto err = read(e, item)) return err;
    out.push_back(std::move(item));
  }
  return {};
}

}  // namespace quorvex::common::json
