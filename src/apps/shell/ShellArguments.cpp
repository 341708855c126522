// SPDX-License-Identifier: MIT
#include "apps/shell/ShellArguments.h"

#include <stdexcept>

namespace nuvrel {

// Sorts a command line into valued options, flags and positional arguments in one pass, checking
// each option against the caller's grammar and throwing at the first that does not fit. The
// results are then read through value(), flag() and positionals(), and do not change after
// construction. Flags may be repeated, while a valued option may be given once.
ShellArguments::ShellArguments(const std::vector<std::string>& arguments, const Grammar& grammar) {
  bool optionsEnded = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A lone `-` is shorter than two characters and so counts as positional, as does everything
    // after `--`, including a second `--`.
    if (optionsEnded || argument.size() < 2 || argument.compare(0, 1, "-") != 0) {
      positionals_.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    if (argument == "-h") {
      if (!grammar.flags.count("help")) throw std::invalid_argument("unknown option -h");
      flags_.insert("help");
      continue;
    }
    if (argument.compare(0, 2, "--") != 0) throw std::invalid_argument("unknown option " + argument);

    std::string name = argument.substr(2);
    std::optional<std::string> inlineValue;
    // Splits at the first `=` only, so `--start=index.html?url=a` gives the name `start` and the
    // value `index.html?url=a`. `--log=` gives an empty value, which is still a value and not a
    // missing one.
    if (auto equals = name.find('='); equals != std::string::npos) {
      inlineValue = name.substr(equals + 1);
      name.resize(equals);
    }

    if (grammar.flags.count(name)) {
      if (inlineValue) throw std::invalid_argument("option --" + name + " takes no value");
      flags_.insert(name);
      continue;
    }
    if (!grammar.valued.count(name)) throw std::invalid_argument("unknown option --" + name);
    if (values_.count(name)) throw std::invalid_argument("option --" + name + " is given twice");
    if (inlineValue) {
      values_[name] = *inlineValue;
    } else {
      if (i + 1 >= arguments.size()) throw std::invalid_argument("option --" + name + " needs a value");
      // Takes the next argument as it stands, even one that begins with a dash, and moves `i` past
      // it so that the loop does not read it again.
      values_[name] = arguments[++i];
    }
  }
}

std::optional<std::string> ShellArguments::value(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool ShellArguments::flag(const std::string& name) const { return flags_.count(name) > 0; }

}  // namespace nuvrel
