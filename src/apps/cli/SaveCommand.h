// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "platform/Bridge.h"

namespace nuvrel {

// `nuvrel save URL... --album TITLE [--filename NAME]`: runs "saveVideo" for each URL on the
// in-process bridge, shows a progress bar per download (plain lines when the output is not a
// terminal), then each outcome. Exit status 0 when every video is in the album.
class SaveCommand {
 public:
  static const char* usage();
  // The arguments after "save". Never returns while a download it started still runs. Its
  // platform stays installed for the rest of the process (its threads may still use it), so the
  // caller ends the process soon after.
  static int run(const std::vector<std::string>& arguments);
  // Takes the header options (`-H 'Name: value'`, `-H'Name: value'`, `--header 'Name: value'`,
  // repeatable, before a `--`) out of `arguments`: the fields as the "headers" option of
  // saveVideo. Throws std::invalid_argument for a field that is not "Name: value", a name given
  // twice, or fields saveVideo would refuse.
  static JSON takeHeaders(std::vector<std::string>& arguments);

  // `nuvrel resume`: takes back, with "recoverDownloads", the downloads of the app that an
  // earlier run left unfinished, and shows them as `save` does.
  static const char* resumeUsage();
  static int resume(const std::vector<std::string>& arguments);

  // The file name a URL gives: the last segment of its path, percent-decoded. Throws
  // std::invalid_argument, with what to do, when there is none that names a file (an empty
  // segment, ".", "..", or one that decodes to a "/" or a NUL).
  static std::string defaultFilename(const std::string& url);
  // Throws std::invalid_argument when `filename` cannot name a file in the documents folder.
  static void checkFilename(const std::string& filename);
};

}  // namespace nuvrel
