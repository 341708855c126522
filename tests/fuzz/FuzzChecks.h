// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace nuvrel {

// What the fuzz targets check for one input each. Every check builds what it needs afresh,
// drives the real code with the input, and yields a description of the first broken rule, or
// the empty string when every rule held. The fuzz targets abort on a problem; the corpus replay
// test of the normal suite runs the same checks on every committed input.
class FuzzChecks {
 public:
  FuzzChecks() = delete;

  // The input as message lines (split at line breaks) through the router into the plugin:
  // exactly one answer per line, to the right callId, every message one line of valid JSON,
  // snapshot values integers or strings, at most one "downloadComplete" per download, files only
  // inside the documents and transfer folders.
  static std::string routerLines(std::string_view input);

  // The input as the options of one saveVideo or cancel call (its first byte picks the method
  // and how the rest is read): settled exactly once; a started download has an http or https
  // URL and the very strings it was given; its file lands in the documents folder and nowhere
  // else.
  static std::string callOptions(std::string_view input);

  // The input as a URL text (and, after a line break, a path component): the normal form is a
  // fixed point, the redacted form has no password, an appended component becomes exactly the
  // last path component, only http and https form a download, no log line shows a password.
  static std::string urlText(std::string_view input);

  // The input as downloads (one per line: a status byte, eight bytes of id, the file name, a
  // tab, the text of a failure): the progress event's text is exactly what serializing its map
  // of snapshots gives, and so is each snapshot's text in every form.
  static std::string snapshotText(std::string_view input);

  // The input as a file for the MP4 header reader (from memory, and from a file of the same
  // bytes): it stays within the bytes (the sanitizers see to that), gives the same answer both
  // ways, and a video's width and height fit a sample entry's 16 bits, its duration is not
  // negative.
  static std::string mp4Headers(std::string_view input);

  // The input as an HLS playlist fetched from a fixed http URL (parsed with small limits): an
  // accepted playlist keeps within the limits, every URI it yields is an http or https URL, a
  // master's chosen variant is one of its variants, and a media playlist's byte ranges do not
  // overflow.
  static std::string hlsPlaylist(std::string_view input);
};

}  // namespace nuvrel
