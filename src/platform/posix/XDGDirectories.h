#pragma once

#include <string>

namespace nuvrel {

// The user's folders by the XDG base directory rules.
namespace XDGDirectories {

// Where applications keep the user's data: $XDG_DATA_HOME when it is absolute (the rules ignore
// a relative one), else <home>/.local/share, the home being $HOME, else the user's entry in the
// password database, else /tmp.
std::string dataHome();

}  // namespace XDGDirectories
}  // namespace nuvrel
