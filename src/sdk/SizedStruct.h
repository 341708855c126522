// SPDX-License-Identifier: MIT
// The options structs of the C API begin with their size (size_t struct_size) so that they can
// grow at the end: an app built against an older header gives a smaller struct, one built
// against a later header a larger one. SizedStruct reads such a struct as the library knows it.
#ifndef NUVREL_SDK_SIZEDSTRUCT_H
#define NUVREL_SDK_SIZEDSTRUCT_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "nuvrel/nuvrel.h"

namespace nuvrel {

class SizedStruct {
 public:
  // The size of 1.0's NuvrelHostOptions: up to the end of its last field.
  static constexpr std::size_t kHostOptionsSize_1_0 = offsetof(NuvrelHostOptions, max_transfers) + sizeof(unsigned int);
  // No options struct grows this large: a larger struct_size is what an uninitialised struct holds,
  // and is refused before anything past the library's struct is read.
  static constexpr std::size_t kLargestSize = 4096;

  // The fields of `given` that its struct_size covers, in a T whose other fields are zero (their
  // defaults), with the struct_size of this library's T. Throws std::invalid_argument, naming
  // `typeName`, for a size smaller than `oldestSize` (the size of 1.0's struct), and for a larger
  // size than this library's T (an app built against a later header) that sets a byte this
  // library does not know: that app needs a later library. A size past kLargestSize is refused.
  template <typename T>
  static T read(const T& given, std::size_t oldestSize, const char* typeName) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>);
    static_assert(offsetof(T, struct_size) == 0);
    const std::size_t size = given.struct_size;
    if (size < oldestSize) {
      throw std::invalid_argument(std::string(typeName) + ".struct_size is " + std::to_string(size) +
                                  ", smaller than the " + std::to_string(oldestSize) +
                                  " bytes of Nuvrel 1.0's: fill the struct with its _INIT macro or _init function");
    }
    if (size > kLargestSize) {
      throw std::invalid_argument(std::string(typeName) + ".struct_size is " + std::to_string(size) +
                                  ", no struct's size: fill the struct with its _INIT macro or _init function");
    }
    // The bytes past this library's struct are read as bytes: the app's struct holds them.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&given);
    if (size > sizeof(T) && std::any_of(bytes + sizeof(T), bytes + size, [](unsigned char b) { return b != 0; })) {
      throw std::invalid_argument(std::string(typeName) + " sets fields that Nuvrel " + version() +
                                  " does not know (struct_size " + std::to_string(size) + ", " +
                                  std::to_string(sizeof(T)) + " bytes known): the app needs Nuvrel " +
                                  std::to_string(NUVREL_VERSION_MAJOR) + "." +
                                  std::to_string(NUVREL_VERSION_MINOR + 1) + " or later");
    }
    T known{};
    std::memcpy(static_cast<void*>(&known), bytes, std::min(size, sizeof(T)));
    known.struct_size = sizeof(T);
    return known;
  }

  // Zeros the `size` bytes of `options` (the caller's struct, of any version) and sets its size.
  template <typename T>
  static void init(T* options, std::size_t size) {
    if (!options) return;
    std::memset(static_cast<void*>(options), 0, size);
    if (size >= sizeof(std::size_t)) options->struct_size = size;
  }

 private:
  static std::string version() {
    return std::to_string(NUVREL_VERSION_MAJOR) + "." + std::to_string(NUVREL_VERSION_MINOR) + "." +
           std::to_string(NUVREL_VERSION_PATCH);
  }
};

}  // namespace nuvrel

#endif  // NUVREL_SDK_SIZEDSTRUCT_H
