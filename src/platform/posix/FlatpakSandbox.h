// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace nuvrel {

// What a process inside a Flatpak sandbox needs to know of it: whether it is inside one, where the
// host's own folders are, and the permission (a `flatpak --filesystem=` option, an app's
// finish-args) that lets the sandbox reach a folder of the host's. The sandbox redirects the app's
// XDG folders into one of its own; the host's stay named by $HOST_XDG_DATA_HOME and
// $HOST_XDG_CONFIG_HOME, or are the defaults below the home folder.
namespace FlatpakSandbox {

// The file whose presence marks the sandbox.
inline constexpr const char* kInfoFile = "/.flatpak-info";
// Test only: another path for that file, read by the folder choice alone, so that a test can
// stand in for the sandbox.
inline constexpr const char* kInfoFileVariable = "NUVREL_TEST_FLATPAK_INFO";

// Whether this process runs inside the sandbox: the info file (or the variable's) exists.
bool inside();

// The host's data home: $HOST_XDG_DATA_HOME when absolute, else <home>/.local/share.
std::string hostDataHome();
// The host's settings folder: $HOST_XDG_CONFIG_HOME when absolute, else <home>/.config.
std::string hostConfigHome();

// The option that lets the sandbox reach `folder`, making it when missing: xdg-videos for the
// host's Videos folder or a folder inside it, xdg-data/<path> inside the host's data home,
// ~/<path> inside the home folder, else the absolute path; all with ":create".
// "--filesystem=xdg-videos:create", say.
std::string permissionFor(const std::string& folder);

// Whether this process can reach `folder`: it is a folder it may write in, or the nearest of its
// parents that exists is one (so that it can be made).
bool reachable(const std::string& folder);

}  // namespace FlatpakSandbox

}  // namespace nuvrel
