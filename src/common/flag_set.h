// A command-line flag parser with the usual single-binary syntax:
//   -name value, -name=value, --name value, --name=value; a bare boolean flag
//   means true and a boolean also takes =true/=false; parsing stops at the first
//   argument that is not a flag ("-" alone or "--" end the flags too).
// Unknown flags and bad values are errors; -h and -help ask for the usage.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace korvane {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Declares a flag; the pointer must stay valid for the life of the set and is
  // set to the default at once.
  void addString(const std::string& name, std::string* target, std::string def, std::string help);
  void addInt(const std::string& name, int64_t* target, int64_t def, std::string help);
  void addBool(const std::string& name, bool* target, bool def, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  // Parses the arguments after the program name. On kError, error() holds the
  // message ("flag provided but not defined: -x", ...).
  Outcome parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  // Arguments left after the first non-flag.
  const std::vector<std::string>& rest() const { return rest_; }
  // Whether the flag was given on the command line.
  bool isSet(const std::string& name) const { return set_.count(name) != 0; }

  // "Usage of <program>:" followed by every flag, its type, help and default.
  std::string usage() const;

 private:
  struct Flag {
    std::variant<std::string*, int64_t*, bool*> target;
    std::string def;  // default as printed
    std::string help;
  };
  bool setValue(const std::string& name, Flag& flag, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> set_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace korvane
