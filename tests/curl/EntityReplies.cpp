// SPDX-License-Identifier: MIT
#include "curl/EntityReplies.h"

#include <algorithm>
#include <cctype>

namespace nuvrel {

// Builds the raw HTTP/1.1 replies a loopback test server gives for a resource: whole, partial,
// refused or cut short. entityReply reads the request head through requestHeader, directly for
// If-Range and by way of requestedRangeStart for Range, then picks status 200, 206 or 416 and
// joins headers and body. No state is shared, so a reply depends on the arguments alone. Header
// names match in any case, while values keep the case they were sent in.
std::string requestHeader(const std::string& head, const std::string& name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string wanted = "\r\n" + name + ":";
  std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t at = lower.find(wanted);
  if (at == std::string::npos) return "";
  size_t start = at + wanted.size();
  while (start < head.size() && head[start] == ' ') ++start;
  size_t end = head.find("\r\n", start);
  return head.substr(start, end - start);
}

std::optional<size_t> requestedRangeStart(const std::string& head) {
  std::string range = requestHeader(head, "Range");
  // Only the open-ended form counts: "bytes=500-" gives substr(6, 3), so 500, while "bytes=0-99"
  // gives nothing. The prefix test comes first, so back() is not called on an empty string.
  if (range.rfind("bytes=", 0) != 0 || range.back() != '-') return std::nullopt;
  return static_cast<size_t>(std::stoull(range.substr(6, range.size() - 7)));
}

RawLoopbackServer::Reply entityReply(const Entity& entity, const std::string& head, RangeHandling handling,
                                     std::optional<size_t> cut, RawLoopbackServer::Ending ending) {
  const size_t size = entity.body.size();
  std::string validators;
  if (!entity.entityTag.empty()) validators += "ETag: " + entity.entityTag + "\r\n";
  if (!entity.lastModified.empty()) validators += "Last-Modified: " + entity.lastModified + "\r\n";
  if (!entity.date.empty()) validators += "Date: " + entity.date + "\r\n";

  auto start = requestedRangeStart(head);
  std::string ifRange = requestHeader(head, "If-Range");
  bool matches = ifRange.empty() || ifRange == entity.entityTag || ifRange == entity.lastModified;
  // Without a usable Range every handling answers 200. An If-Range mismatch brings back the full
  // reply only under `honoured`.
  bool partial = start && handling != RangeHandling::ignored &&
                 (matches || handling != RangeHandling::honoured);
  if (partial && handling == RangeHandling::unsatisfiable) {
    return {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
                "\r\nContent-Length: 0\r\n" + validators + "\r\n",
            RawLoopbackServer::Ending::close};
  }
  size_t offset = 0;
  std::string status = "HTTP/1.1 200 OK\r\n";
  std::string range;
  if (partial) {
    offset = handling == RangeHandling::wrongStart ? *start / 2 : *start;
    status = "HTTP/1.1 206 Partial Content\r\n";
    range = "Content-Range: bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" +
            std::to_string(size) + "\r\n";
  }
  std::string body = entity.body.substr(offset);
  // For 1000 bytes from 400, Content-Length says 600 even if a cut of 100 sends just 100. The min
  // keeps resize from padding a short body with zero bytes.
  if (cut) body.resize(std::min(*cut, body.size()));
  return {status + "Content-Length: " + std::to_string(size - offset) + "\r\n" + range + validators + "\r\n" + body,
          cut ? ending : RawLoopbackServer::Ending::close};
}

}  // namespace nuvrel
