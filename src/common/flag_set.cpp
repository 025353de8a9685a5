/*
 * Parses command-line flags into variables the caller owns. Registering a flag writes its default
 * to the target and keeps the pointer, so targets must outlive the parsing. Parsing then looks up
 * each name and converts its value by the target's type, stopping at the first error or non-flag.
 * Values stored before an error stay in their targets.
 */
#include "common/flag_set.h"

#include <fmt/format.h>

#include "common/strings.h"

namespace korvane {

void FlagSet::addString(const std::string& name, std::string* target, std::string def, std::string help) {
  *target = def;
  flags_[name] = Flag{target, std::move(def), std::move(help)};
}

void FlagSet::addInt(const std::string& name, int64_t* target, int64_t def, std::string help) {
  *target = def;
  flags_[name] = Flag{target, std::to_string(def), std::move(help)};
}

void FlagSet::addBool(const std::string& name, bool* target, bool def, std::string help) {
  *target = def;
  flags_[name] = Flag{target, def ? "true" : "false", std::move(help)};
}

namespace {
bool parseBool(const std::string& text, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (text == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (text == f) return out = false, true;
  }
  return false;
}
}  // namespace

bool FlagSet::setValue(const std::string& name, Flag& flag, const std::string& value) {
  if (auto* s = std::get_if<std::string*>(&flag.target)) {
    **s = value;
    return true;
  }
  if (auto* i = std::get_if<int64_t*>(&flag.target)) {
    long long parsed = 0;
    if (!parseInt64(value, parsed)) {
      error_ = fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name);
      return false;
    }
    **i = parsed;
    return true;
  }
  bool b = false;
  if (!parseBool(value, b)) {
    error_ = fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name);
    return false;
  }
  *std::get<bool*>(flag.target) = b;
  return true;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  error_.clear();
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be a flag, so it also ends them and lands in rest_.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag ends the flags
    size_t dashes = (arg[1] == '-') ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags and is dropped
      ++i;
      break;
    }
    std::string body = arg.substr(dashes);
    // A name must follow the one or two dashes, so "---x" and "-=5" are refused.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return Outcome::kError;
    }
    std::string name = body;
    std::string value;
    bool hasValue = false;
    // Splits at the first "=", so "-a=b=c" gives a the value "b=c". hasValue tells "-a=", an empty
    // value, from plain "-a".
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the lookup fails, so a registered "h" or "help" acts as an ordinary
      // flag.
      if (name == "h" || name == "help") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    Flag& flag = it->second;
    if (std::holds_alternative<bool*>(flag.target)) {
      // A bool takes a value through "=" only: in "-v false" v becomes true and "false" ends the
      // flags.
      if (!setValue(name, flag, hasValue ? value : "true")) return Outcome::kError;
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          error_ = "flag needs an argument: -" + name;
          return Outcome::kError;
        }
        // The next argument is taken as it is, even with a leading dash, so "-n -5" gives n the
        // text "-5".
        value = args[++i];
      }
      if (!setValue(name, flag, value)) return Outcome::kError;
    }
    set_[name] = true;
  }
  // i stands at the first non-flag, just past "--", or at the end, which leaves rest_ empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string type;
    bool isString = std::holds_alternative<std::string*>(flag.target);
    if (isString) type = " string";
    if (std::holds_alternative<int64_t*>(flag.target)) type = " int";
    out += "  -" + name + type + "\n    \t" + flag.help;
    out += isString ? " (default \"" + flag.def + "\")" : " (default " + flag.def + ")";
    out += "\n";
  }
  return out;
}

}  // namespace korvane
