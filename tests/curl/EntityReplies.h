// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "support/RawLoopbackServer.h"

namespace nuvrel {

// One version of a resource, with the validators a server gives it.
struct Entity {
  std::string body;
  std::string entityTag;     // sent as ETag when not empty
  std::string lastModified;  // sent as Last-Modified when not empty
  std::string date;          // sent as Date when not empty
};

// How a test server treats a Range request.
enum class RangeHandling {
  honoured,        // 206 from the asked byte when If-Range matches, else 200
  ignoresIfRange,  // 206 from the asked byte whatever If-Range says
  ignored,         // always 200 with the whole body
  wrongStart,      // 206, but from a byte other than the one asked
  unsatisfiable,   // 416
};

// The first byte a "Range: bytes=N-" header of `head` asks for; nothing without one.
std::optional<size_t> requestedRangeStart(const std::string& head);
// The value of header `name` in `head`; empty when absent.
std::string requestHeader(const std::string& head, const std::string& name);

// A reply to `head` with `entity`; with `cut`, only that many body bytes are sent before
// `ending` (the Content-Length still announces all of them).
RawLoopbackServer::Reply entityReply(const Entity& entity, const std::string& head, RangeHandling handling,
                                     std::optional<size_t> cut = std::nullopt,
                                     RawLoopbackServer::Ending ending = RawLoopbackServer::Ending::close);

}  // namespace nuvrel
