/*
 * Parses service registrations from JSON and keeps the registered instances, with the state of
 * their checks, in memory. The parsers touch no shared state; Register takes their result, checks
 * it against what is stored and puts it in. mu_ guards instances_ and index_, and index_ stamps
 * the records a change touches. TTL expiry is not stored but worked out when Health reads a check.
 * HTTP checks go round in a loop: DueProbes hands them out, and the outcome comes back through
 * UpdateCheck.
 */
#include "tools/devstack/consul_catalog.hpp"

#include <strings.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <set>

namespace quorvex::devstack {
namespace {

namespace json = boost::json;
using common::Errorf;
using common::NewError;

constexpr common::Nanos kDefaultProbeInterval = std::chrono::seconds(10);

// Sizes are compared first because strncasecmp stops at the given length and would also accept a
// longer name with the same beginning. If a body has both "Name" and "name", the first one found
// wins. A JSON null comes back as a valid pointer, so callers test is_null too.
const json::value* Member(const json::object& o, std::string_view key) {
  for (const auto& m : o) {
    if (m.key().size() == key.size() && strncasecmp(m.key().data(), key.data(), key.size()) == 0) {
      return &m.value();
    }
  }
  return nullptr;
}

common::Error ReadString(const json::object& o, std::string_view key, std::string& out) {
  auto* v = Member(o, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Errorf("{} must be a string", key);
  out = v->get_string();
  return {};
}

// Absent, null and "" leave `out` unchanged. A bare JSON number such as 10 fails in ReadString,
// since the duration has to be text.
common::Error ReadDuration(const json::object& o, std::string_view key, common::Nanos& out) {
  std::string text;
  if (auto err = ReadString(o, key, text)) return err;
  if (text.empty()) return {};
  auto d = common::ParseDuration(text);
  if (!d) return Errorf("{} is not a duration: {}", key, text);
  out = *d;
  return {};
}

}  // namespace

const common::Error ErrConsulNotFound = NewError("not found");

namespace {
// An error with `text` that `Is` ErrConsulNotFound.
common::Error NotFound(std::string text) {
  return common::Error(std::make_shared<common::TextError>(
      std::move(text), std::vector<common::Error>{ErrConsulNotFound}));
}
}  // namespace

bool ValidCheckStatus(std::string_view s) {
  return s == "passing" || s == "warning" || s == "critical";
}

common::Result<ConsulCheckDefinition> ParseCheckDefinition(const json::object& body) {
  ConsulCheckDefinition def;
  // ID is read only when CheckID is absent or null. An empty CheckID does not fall back to ID;
  // ParseRegistration generates one for it instead.
  if (auto* id = Member(body, "CheckID"); id && !id->is_null()) {
    if (auto err = ReadString(body, "CheckID", def.CheckID)) return err;
  } else if (auto err = ReadString(body, "ID", def.CheckID)) {
    return err;
  }
  common::Error errs[] = {
      ReadString(body, "Name", def.Name),        ReadString(body, "Status", def.Status),
      ReadString(body, "Notes", def.Notes),      ReadString(body, "HTTP", def.HTTP),
      ReadDuration(body, "TTL", def.TTL),        ReadDuration(body, "Interval", def.Interval),
      ReadDuration(body, "Timeout", def.Timeout)};
  for (auto& e : errs) {
    if (e) return e;
  }
  if (!def.Status.empty() && !ValidCheckStatus(def.Status)) {
    return Errorf("Invalid check status: \"{}\"", def.Status);
  }
  return def;
}

common::Result<ConsulRegistration> ParseRegistration(const json::object& body) {
  ConsulRegistration reg;
  common::Error errs[] = {ReadString(body, "ID", reg.ID), ReadString(body, "Name", reg.Name),
                          ReadString(body, "Address", reg.Address)};
  for (auto& e : errs) {
    if (e) return e;
  }
  if (reg.Name.empty()) return NewError("Missing service name");
  if (auto* port = Member(body, "Port"); port && !port->is_null()) {
    // Boost.JSON parses 8080 as an int64 but 8080.0 as a double, so the latter is refused, as is
    // the text "8080".
    if (!port->is_int64() || port->get_int64() < 0 || port->get_int64() > 65535) {
      return NewError("Port must be a number from 0 to 65535");
    }
    reg.Port = static_cast<int>(port->get_int64());
  }
  if (auto* tags = Member(body, "Tags"); tags && !tags->is_null()) {
    if (!tags->is_array()) return NewError("Tags must be a list of strings");
    for (const auto& t : tags->get_array()) {
      if (!t.is_string()) return NewError("Tags must be a list of strings");
      reg.Tags.emplace_back(t.get_string());
    }
  }
  if (auto* meta = Member(body, "Meta"); meta && !meta->is_null()) {
    if (!meta->is_object()) return NewError("Meta must be an object of strings");
    for (const auto& m : meta->get_object()) {
      if (!m.value().is_string()) return NewError("Meta must be an object of strings");
      reg.Meta[m.key()] = m.value().get_string();
    }
  }
  std::vector<const json::object*> checks;
  if (auto* check = Member(body, "Check"); check && !check->is_null()) {
    if (!check->is_object()) return NewError("Check must be an object");
    checks.push_back(&check->get_object());
  }
  if (auto* list = Member(body, "Checks"); list && !list->is_null()) {
    if (!list->is_array()) return NewError("Checks must be a list of objects");
    for (const auto& c : list->get_array()) {
      if (!c.is_object()) return NewError("Checks must be a list of objects");
      checks.push_back(&c.get_object());
    }
  }
  // Has to come before the loop, since generated check IDs contain the service ID.
  if (reg.ID.empty()) reg.ID = reg.Name;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    auto def = ParseCheckDefinition(*checks[i]);
    if (!def) return def.error();
    // For service ID "web" a lone check becomes "service:web", and two become "service:web:1" and
    // "service:web:2". The number is the place in the combined list, so a check that brings its
    // own ID still uses one up.
    if (def->CheckID.empty()) {
      def->CheckID =
          checks.size() == 1 ? "service:" + reg.ID : fmt::format("service:{}:{}", reg.ID, i + 1);
    }
    if (def->Name.empty()) def->Name = "Service '" + reg.Name + "' check";
    reg.Checks.push_back(std::move(*def));
  }
  return reg;
}

// Conflicts are looked for before the first change, so a refused registration leaves the instances
// and index_ untouched. Check IDs have to be unique over the whole catalog because UpdateCheck
// searches by check ID alone and stops at the first match.
common::Error ConsulCatalog::Register(ConsulRegistration reg) {
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  std::set<std::string> ids;
  for (const auto& def : reg.Checks) {
    if (!ids.insert(def.CheckID).second) return Errorf("Duplicate check ID \"{}\"", def.CheckID);
    for (const auto& other : instances_) {
      // The instance with this ID is about to be replaced, so its check IDs may be used again.
      if (other.Service.ID == reg.ID) continue;
      for (const auto& c : other.Checks) {
        if (c.Check.CheckID == def.CheckID) {
          return Errorf("Check ID \"{}\" belongs to service \"{}\"", def.CheckID, other.Service.ID);
        }
      }
    }
  }

  // The service and its checks share one index. index_ starts at 1, so the first registration gets
  // 2.
  std::uint64_t index = ++index_;
  Instance inst;
  inst.Service = ConsulService{
      reg.ID, reg.Name, reg.Tags, reg.Address, reg.Port, std::move(reg.Meta), index, index};
  for (auto& def : reg.Checks) {
    CheckState st;
    st.Check.CheckID = def.CheckID;
    st.Check.Name = def.Name;
    st.Check.Status = def.Status.empty() ? "critical" : def.Status;
    st.Check.Notes = def.Notes;
    st.Check.ServiceID = reg.ID;
    st.Check.ServiceName = reg.Name;
    st.Check.ServiceTags = reg.Tags;
    st.Check.Type = def.TTL.count() > 0 ? "ttl" : (!def.HTTP.empty() ? "http" : "");
    st.Check.CreateIndex = st.Check.ModifyIndex = index;
    st.TTL = def.TTL;
    // The TTL runs from registration: a check registered as "passing" with a TTL of "10s" reads as
    // critical 10 seconds later unless updated. Without a TTL the deadline is just `now`, which
    // Effective ignores.
    st.TTLDeadline = now + std::chrono::duration_cast<Clock::duration>(def.TTL);
    st.HTTP = def.HTTP;
    st.Interval = def.Interval.count() > 0 ? def.Interval : kDefaultProbeInterval;
    st.Timeout = def.Timeout.count() > 0 ? def.Timeout : kDefaultProbeInterval;
    st.NextProbe = now;
    inst.Checks.push_back(std::move(st));
  }
  auto it = std::find_if(instances_.begin(), instances_.end(),
                         [&](const Instance& i) { return i.Service.ID == reg.ID; });
  if (it != instances_.end()) {
    // A service first stored at index 2 and registered again at index 5 shows CreateIndex 2 and
    // ModifyIndex 5, while its new checks show 5 for both. Replacing in place also keeps its
    // position in the list.
    inst.Service.CreateIndex = it->Service.CreateIndex;
    *it = std::move(inst);
  } else {
    instances_.push_back(std::move(inst));
  }
  return {};
}

common::Error ConsulCatalog::Deregister(std::string_view id) {
  std::lock_guard lock(mu_);
  auto n = std::erase_if(instances_, [&](const Instance& i) { return i.Service.ID == id; });
  if (n == 0) return NotFound(fmt::format("Unknown service ID \"{}\"", id));
  ++index_;
  return {};
}

common::Error ConsulCatalog::UpdateCheck(std::string_view check_id, std::string_view status,
                                         std::string output) {
  if (!ValidCheckStatus(status)) return Errorf("Invalid check status: \"{}\"", status);
  std::lock_guard lock(mu_);
  for (auto& inst : instances_) {
    for (auto& c : inst.Checks) {
      if (c.Check.CheckID != check_id) continue;
      // An update raises the index and restarts the TTL even if it repeats the same status. Only
      // the check's ModifyIndex moves; the service keeps its own.
      c.Check.Status = status;
      c.Check.Output = std::move(output);
      c.Check.ModifyIndex = ++index_;
      c.TTLDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(c.TTL);
      return {};
    }
  }
  return NotFound(fmt::format("Unknown check ID \"{}\"", check_id));
}

// Works on a copy, so expiry changes neither the stored status nor index_, and the next
// UpdateCheck ends it. The deadline itself already counts as expired. Takes no lock, because
// Health calls it with mu_ held and the mutex is not recursive.
ConsulCheck ConsulCatalog::Effective(const CheckState& st, Clock::time_point now) const {
  ConsulCheck c = st.Check;
  if (st.TTL.count() > 0 && now >= st.TTLDeadline) {
    c.Status = "critical";
    c.Output = "TTL expired";
  }
  return c;
}

std::map<std::string, std::vector<std::string>> ConsulCatalog::Services() const {
  std::map<std::string, std::set<std::string>> tags{{"consul", {}}};
  {
    std::lock_guard lock(mu_);
    for (const auto& inst : instances_) {
      auto& t = tags[inst.Service.Service];
      t.insert(inst.Service.Tags.begin(), inst.Service.Tags.end());
    }
  }
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [name, t] : tags) out[name] = std::vector<std::string>(t.begin(), t.end());
  return out;
}

std::vector<ConsulHealthEntry> ConsulCatalog::Health(std::string_view service) const {
  auto now = Clock::now();
  std::vector<ConsulHealthEntry> out;
  std::lock_guard lock(mu_);
  for (const auto& inst : instances_) {
    if (inst.Service.Service != service) continue;
    ConsulHealthEntry e{inst.Service, {}};
    for (const auto& c : inst.Checks) e.Checks.push_back(Effective(c, now));
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<ConsulService> ConsulCatalog::Instances() const {
  std::lock_guard lock(mu_);
  std::vector<ConsulService> out;
  for (const auto& inst : instances_) out.push_back(inst.Service);
  return out;
}

std::uint64_t ConsulCatalog::Index() const {
  std::lock_guard lock(mu_);
  return index_;
}

// Probes are copied out so that they can run without mu_ held. The next time counts from `now`,
// not from the old due time, so a check that is 35 seconds late with a 10 second interval is
// handed out once, without catching up.
std::vector<ConsulHttpProbe> ConsulCatalog::DueProbes(Clock::time_point now) {
  std::vector<ConsulHttpProbe> out;
  std::lock_guard lock(mu_);
  for (auto& inst : instances_) {
    for (auto& c : inst.Checks) {
      if (c.HTTP.empty() || now < c.NextProbe) continue;
      c.NextProbe = now + std::chrono::duration_cast<Clock::duration>(c.Interval);
      out.push_back(ConsulHttpProbe{c.Check.CheckID, c.HTTP, c.Timeout});
    }
  }
  return out;
}

}  // namespace quorvex::devstack
