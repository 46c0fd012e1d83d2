/*
 * Turns a command line into values written through pointers that the caller registered. Each
 * registration stores a setter closure which converts the text and writes its target, so the
 * parsing loop knows no types; it only finds the flag by name and calls the setter. The targets
 * must therefore stay alive until parsing is done. What a target holds at registration becomes the
 * default shown in the usage, so defaults have to be assigned before the flag is declared.
 */
#include "tools/devstack/demo_mcp_flags.hpp"

#include <charconv>

namespace quorvex::devstack {

FlagSet::FlagSet(std::string program, std::string summary)
    : program_(std::move(program)), summary_(std::move(summary)) {}

void FlagSet::String(std::string name, std::string* target, std::string help) {
  flags_.push_back(
      {std::move(name), std::move(help), false, *target, [target](const std::string& v) {
         *target = v;
         return true;
       }});
}

void FlagSet::Int(std::string name, std::int64_t* target, std::string help) {
  flags_.push_back({std::move(name), std::move(help), false, std::to_string(*target),
                    [target](const std::string& v) {
                      std::int64_t n = 0;
                      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
                      // The whole text must be a number: "80x" stops at the x and an empty text
                      // fails outright, and both leave the target as it was.
                      if (ec != std::errc() || p != v.data() + v.size()) return false;
                      *target = n;
                      return true;
                    }});
}

void FlagSet::Duration(std::string name, common::Nanos* target, std::string help) {
  flags_.push_back({std::move(name), std::move(help), false, common::FormatDuration(*target),
                    [target](const std::string& v) {
                      auto d = common::ParseDuration(v);
                      if (!d) return false;
                      *target = *d;
                      return true;
                    }});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  flags_.push_back({std::move(name), std::move(help), true, "", [target](const std::string&) {
                      *target = true;
                      return true;
                    }});
}

FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<int> FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      Usage(err);
      return 0;
    }
    auto bad = [&](const std::string& why) {
      err << program_ << ": " << why << "\n";
      Usage(err);
      return 2;
    };
    if (arg.rfind("--", 0) != 0) return bad("unexpected argument " + arg);
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // Splits at the first '=', so "--a=b=c" sets a to "b=c", and "--a=" passes an empty value
    // rather than none.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Flag* f = Find(name);
    if (!f) return bad("unknown flag --" + name);
    if (f->is_switch) {
      if (value) return bad("flag --" + name + " takes no value");
      f->set("");
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad("flag --" + name + " needs a value");
      // The next argument is taken whatever it looks like, so "--port -1" reaches the setter and
      // "--name -h" does not print the help.
      value = args[++i];
    }
    // Flags before the bad one have already been written to their targets by now.
    if (!f->set(*value)) return bad("invalid value \"" + *value + "\" for --" + name);
  }
  return std::nullopt;
}

void FlagSet::Usage(std::ostream& out) const {
  out << "usage: " << program_ << " [flags]\n" << summary_ << "\n\nflags:\n";
  for (const auto& f : flags_) {
    out << "  --" << f.name << (f.is_switch ? "" : " value") << "\n      " << f.help;
    if (!f.is_switch && !f.shown_default.empty()) out << " (default " << f.shown_default << ")";
    out << "\n";
  }
}

}  // namespace quorvex::devstack
