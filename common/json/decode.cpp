/*
 * Reads members of a JSON object into typed C++ fields, and turns times and string lists back into
 * JSON. A reader is set up over one value and then asked for members by key. The first failure is
 * kept in err_, and later reads then leave their targets alone, so a caller can read all fields in
 * a row and check once at the end. Absent members keep the value the field already had, which is
 * how defaults work. The reader points into the source value, which must outlive it.
 */
#include "common/json/decode.hpp"

#include "common/json/json.hpp"

namespace quorvex::common::json {

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

ObjectReader::ObjectReader(const boost::json::value& v, std::string_view type) : type_(type) {
  // Null reads as an object without members: obj_ stays null, lookups find nothing and no error is
  // set.
  if (v.is_null()) return;
  obj_ = v.if_object();
  if (!obj_) err_ = Errorf("invalid JSON for {}: expected an object, got {}", type, KindName(v));
}

const boost::json::value* ObjectReader::Find(std::string_view key) const {
  if (!obj_) return nullptr;
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &it->value();
}

void ObjectReader::Mismatch(std::string_view key, const boost::json::value& v,
                            std::string_view want) {
  if (!err_) {
    err_ = Errorf("invalid JSON for {}.{}: expected {}, got {}", type_, key, want, KindName(v));
  }
}

void ObjectReader::String(std::string_view key, std::string& out) {
  const auto* v = Find(key);
  if (err_ || !v || v->is_null()) return;
  if (!v->is_string()) return Mismatch(key, *v, "a string");
  out = v->get_string();
}

void ObjectReader::Bool(std::string_view key, bool& out) {
  const auto* v = Find(key);
  if (err_ || !v || v->is_null()) return;
  if (!v->is_bool()) return Mismatch(key, *v, "a boolean");
  out = v->get_bool();
}

// Tells an explicit false, stored as a set optional, from an absent or null member, which leaves
// the target as it was.
void ObjectReader::OptionalBool(std::string_view key, std::optional<bool>& out) {
  const auto* v = Find(key);
  if (err_ || !v || v->is_null()) return;
  if (!v->is_bool()) return Mismatch(key, *v, "a boolean");
  out = v->get_bool();
}

void ObjectReader::Int(std::string_view key, std::int64_t& out) {
  const auto* v = Find(key);
  if (err_ || !v || v->is_null()) return;
  // Whole numbers are accepted in any of the three number kinds: 3.0 is stored as 3, while 1.5
  // turns into 1 on conversion, differs from itself and is a mismatch.
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->get_uint64());
  } else if (v->is_double() &&
             v->get_double() == static_cast<double>(static_cast<std::int64_t>(v->get_double()))) {
    out = static_cast<std::int64_t>(v->get_double());
  } else {
    Mismatch(key, *v, "an integer");
  }
}

void ObjectReader::Int(std::string_view key, int& out) {
  // Starts from the current value, so that an absent, null or mismatched member writes the same
  // number back.
  std::int64_t v = out;
  Int(key, v);
  out = static_cast<int>(v);
}

void ObjectReader::Strings(std::string_view key, std::vector<std::string>& out) {
  const auto* v = Find(key);
  if (err_ || !v) return;
  // Null empties the list here, whereas the scalar readers ignore it.
  if (v->is_null()) {
    out.clear();
    return;
  }
  const auto* arr = v->if_array();
  if (!arr) return Mismatch(key, *v, "a list of strings");
  out.clear();
  // A null element becomes an empty string. An element of another kind stops the loop with the
  // earlier ones already in the target, so the list is only complete when no error is set.
  for (const auto& e : *arr) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.emplace_back(e.get_string());
    } else {
      return Mismatch(key, e, "a string");
    }
  }
}

void ObjectReader::OptionalStrings(std::string_view key,
                                   std::optional<std::vector<std::string>>& out) {
  const auto* v = Find(key);
  // Null has to be caught before Strings, which would take it for an empty list; only a real
  // array, even an empty one, sets the optional.
  if (err_ || !v || v->is_null()) return;
  std::vector<std::string> list;
  Strings(key, list);
  // Reading into a local list first keeps a half-read one out of the target.
  if (!err_) out = std::move(list);
}

void ObjectReader::StringMap(std::string_view key, std::map<std::string, std::string>& out) {
  const auto* v = Find(key);
  if (err_ || !v || v->is_null()) return;
  const auto* o = v->if_object();
  if (!o) return Mismatch(key, *v, "an object of strings");
  // Members are merged into the map: equal keys are overwritten and other entries stay. Unlike in
  // Strings, a null value is a mismatch.
  for (const auto& m : *o) {
    if (!m.value().is_string()) return Mismatch(key, m.value(), "a string");
    out[std::string(m.key())] = std::string(m.value().get_string());
  }
}

void ObjectReader::Any(std::string_view key, std::optional<boost::json::value>& out) {
  const auto* v = Find(key);
  if (err_ || !v || v->is_null()) return;
  // The source is const, so the keys are sorted in a copy.
  boost::json::value copy = *v;
  SortKeys(copy);
  out = std::move(copy);
}

void ObjectReader::Time(std::string_view key, std::optional<SystemTime>& out) {
  const auto* v = Find(key);
  if (err_ || !v || v->is_null()) return;
  if (!v->is_string()) return Mismatch(key, *v, "RFC 3339 time text");
  std::string_view text = v->get_string();
  // The zero time stands for "not set" and clears the target, while null leaves it alone.
  // TimeValue writes the same text for an empty optional, so an unset time survives a round trip.
  if (text == kZeroTime) {
    out.reset();
    return;
  }
  auto t = ParseRFC3339(text);
  if (!t) {
    // Set directly because Mismatch would name only the kind, and the kind is right here; the
    // check above has made sure that no earlier error is overwritten.
    err_ = Errorf("parsing time \"{}\" as RFC 3339 failed", text);
    return;
  }
  out = *t;
}

boost::json::value TimeValue(const std::optional<SystemTime>& t) {
  return t ? boost::json::value(FormatRFC3339Nano(*t)) : boost::json::value(kZeroTime);
}

// An empty vector gives an empty array, not null.
boost::json::value StringArray(const std::vector<std::string>& v) {
  boost::json::array a;
  a.reserve(v.size());
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace quorvex::common::json
