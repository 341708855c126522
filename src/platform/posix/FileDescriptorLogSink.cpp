// SPDX-License-Identifier: MIT
#include "platform/posix/FileDescriptorLogSink.h"

#include <string>

#include "platform/posix/FileDescriptorIO.h"

namespace nuvrel {

void FileDescriptorLogSink::writeLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // A line that cannot be written is dropped: there is nowhere else to tell it.
  FileDescriptorIO::writeAll(fd_, text);
}

}  // namespace nuvrel
