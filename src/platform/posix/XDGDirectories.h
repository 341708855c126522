// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace nuvrel {

// The user's folders by the XDG base directory and user-dirs rules.
namespace XDGDirectories {

// The home folder: $HOME, else the user's entry in the password database, else /tmp.
std::string homeDirectory();

// Where applications keep the user's data: $XDG_DATA_HOME when it is absolute (the rules ignore
// a relative one), else <home>/.local/share.
std::string dataHome();

// Where the user's settings live: $XDG_CONFIG_HOME when absolute, else <home>/.config.
std::string configHome();

// The user's Videos folder, as the desktop reads it: XDG_VIDEOS_DIR from
// <config home>/user-dirs.dirs ("$HOME/..." or an absolute path), else <home>/Videos. An entry
// set to the home folder itself marks the folder as unused: <home>/Videos is taken then too.
std::string videosDirectory();
// The same, read from <configHome>/user-dirs.dirs.
std::string videosDirectoryIn(const std::string& configHome);

// The folders every app of the user shares (the photo library's, the Videos folder). Inside a
// Flatpak sandbox (FlatpakSandbox::inside) the app's own XDG folders are the sandbox's, so these
// are the host's: FlatpakSandbox::hostDataHome(), and the Videos folder of the host's
// user-dirs.dirs (in FlatpakSandbox::hostConfigHome()). Elsewhere dataHome() and
// videosDirectory().
std::string sharedDataHome();
std::string sharedVideosDirectory();

// The value of `key` in the text of a user-dirs.dirs file, with $HOME expanded to `home`;
// empty when the key is absent or its value is neither "$HOME..." nor absolute.
std::string userDirectory(const std::string& fileText, const std::string& key, const std::string& home);

}  // namespace XDGDirectories

}  // namespace nuvrel
