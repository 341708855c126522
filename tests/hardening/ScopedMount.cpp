// SPDX-License-Identifier: MIT
#include "hardening/ScopedMount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nuvrel {

// Wraps the Linux mount calls in an object that owns the mount: a factory sets mounted_ once the
// kernel has made one, and unmount() acts on that flag alone, so a failed attempt comes back with
// its error and is destroyed without touching the folder.
ScopedMount ScopedMount::tmpfs(const std::filesystem::path& at, size_t bytes) {
  ScopedMount mount(at);
  std::filesystem::create_directories(at);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::geteuid() != 0) {
    mount.error_ = "mounting needs root";
  } else if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    mount.error_ = std::string("mount -t tmpfs: ") + std::strerror(errno);
  } else {
    mount.mounted_ = true;
  }
  return mount;
}

ScopedMount ScopedMount::readOnly(const std::filesystem::path& folder) {
  ScopedMount mount(folder);
  if (::geteuid() != 0) {
    mount.error_ = "mounting needs root";
    return mount;
  }
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    mount.error_ = std::string("mount --bind: ") + std::strerror(errno);
    return mount;
  }
  // Set before the remount, so that unmount() in the failure branch takes the still writable bind
  // mount down again.
  mount.mounted_ = true;
  // The kernel ignores MS_RDONLY while it makes a bind mount, so read-only needs this second call.
  if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    mount.error_ = std::string("mount -o remount,bind,ro: ") + std::strerror(errno);
    mount.unmount();
  }
  return mount;
}

ScopedMount::ScopedMount(ScopedMount&& other) noexcept
    : at_(std::move(other.at_)), mounted_(other.mounted_), error_(std::move(other.error_)) {
  // Otherwise the moved-from object's destructor would unmount what the new one owns.
  other.mounted_ = false;
}

ScopedMount::~ScopedMount() { unmount(); }

void ScopedMount::unmount() {
  if (!mounted_) return;
  // A process of the test that still has a file open there must not keep the mount for good.
  if (::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
  mounted_ = false;
}

}  // namespace nuvrel
