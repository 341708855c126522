// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nuvrel {

// The arguments of nuvrel-shell, read as the terminal programs read theirs: options
// (`--name VALUE`, `--name=VALUE`, `--flag`) and the positional arguments around them. `--` ends
// the options. Throws std::invalid_argument with a message for people (an unknown option, a
// missing value, an option given twice).
class ShellArguments {
 public:
  struct Grammar {
    std::set<std::string> valued;  // option names without the dashes, e.g. "album"
    std::set<std::string> flags;   // e.g. "help", "json"
  };

  ShellArguments(const std::vector<std::string>& arguments, const Grammar& grammar);

  std::optional<std::string> value(const std::string& name) const;
  bool flag(const std::string& name) const;
  const std::vector<std::string>& positionals() const { return positionals_; }

 private:
  std::map<std::string, std::string> values_;
  std::set<std::string> flags_;
  std::vector<std::string> positionals_;
};

}  // namespace nuvrel
