// SPDX-License-Identifier: MIT
#include "engine/stream/HLSPlaylist.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <string_view>
#include <utility>

namespace nuvrel {
namespace {

// Reads the text of an HLS playlist line by line into either variants with their audio renditions
// or segments with their ranges, keys and initialization section. Tags leave pending values in the
// parser's locals, and the next URI line uses them up to make one variant or one segment; a key
// stays in force until another key tag. A playlist that is refused comes back as a sentence in the
// result's string alternative. On a master playlist, the caller first picks a variant and then
// asks for the audio that belongs to it.
constexpr std::string_view kHeader = "#EXTM3U";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// How much of a URI a reason shows.
constexpr size_t kShownURILength = 120;

using Attributes = std::map<std::string, std::string, std::less<>>;

// A carriage return is dropped at the end only: lines are split at '\n', so a CRLF file leaves one
// there.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Makes a URI fit to quote in a reason: control bytes become '?', so it cannot break the message's
// line, and a longer one is cut and marked with "...".
std::string shown(std::string_view uri) {
  std::string text;
  for (char c : uri.substr(0, kShownURILength)) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; the cast
    // keeps UTF-8 text intact.
    const auto byte = static_cast<unsigned char>(c);
    text += byte < 0x20 || byte == 0x7F ? '?' : c;
  }
  if (uri.size() > kShownURILength) text += "...";
  return text;
}

std::optional<int64_t> wholeNumber(std::string_view text) {
  // std::from_chars accepts a minus sign, so the first character must be a digit. A number too
  // large for int64_t, or one with text after it, gives nothing instead of a part of it.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> decimalNumber(std::string_view text) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // std::from_chars also reads "nan" and "inf". Written as !(value >= 0), the test refuses NaN,
  // which a plain value < 0 would let through; the upper bound refuses infinity.
  if (error != std::errc() || end != text.data() + text.size() || !(value >= 0) || value > 1e9) return std::nullopt;
  return value;
}

// "KEY=VALUE,KEY="quoted, text",..." into its pairs (quotes taken off); nothing when malformed.
std::optional<Attributes> attributesOf(std::string_view text) {
  Attributes attributes;
  while (!text.empty()) {
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) return std::nullopt;
    std::string name(trimmed(text.substr(0, equals)));
    text.remove_prefix(equals + 1);
    std::string value;
    // A quoted value is taken up to its closing quote, so commas inside it do not split it:
    // CODECS="a,b",BANDWIDTH=5 gives two pairs, not three. After the quote, only a comma or the
    // end may follow.
    if (!text.empty() && text.front() == '"') {
      const size_t close = text.find('"', 1);
      if (close == std::string_view::npos) return std::nullopt;
      value = std::string(text.substr(1, close - 1));
      text.remove_prefix(close + 1);
      text = trimmed(text);
      if (!text.empty() && text.front() != ',') return std::nullopt;
    } else {
      const size_t comma = text.find(',');
      value = std::string(trimmed(text.substr(0, comma)));
      text.remove_prefix(comma == std::string_view::npos ? text.size() : comma);
    }
    if (!text.empty()) text.remove_prefix(1);  // the comma
    // A repeated name keeps its last value.
    attributes[name] = std::move(value);
  }
  return attributes;
}

std::optional<std::string> attribute(const Attributes& attributes, std::string_view name) {
  auto found = attributes.find(name);
  if (found == attributes.end()) return std::nullopt;
  return found->second;
}

// "<length>[@<offset>]"; `offset` absent when not written.
bool byteRangeOf(std::string_view text, int64_t& length, std::optional<int64_t>& offset) {
  const size_t at = text.find('@');
  auto parsedLength = wholeNumber(trimmed(text.substr(0, at)));
  // A length of zero is refused, so a parsed range covers at least one byte.
  if (!parsedLength || *parsedLength <= 0) return false;
  length = *parsedLength;
  offset.reset();
  if (at != std::string_view::npos) {
    offset = wholeNumber(trimmed(text.substr(at + 1)));
    // Written as a subtraction because offset + length could itself overflow; once this holds, the
    // end of the range fits in int64_t.
    if (!offset || *offset > INT64_MAX - length) return false;
  }
  return true;
}

// Reads "0x" and 1 to 32 hex digits into 16 bytes, most significant first; other text gives
// nothing.
std::optional<std::array<uint8_t, 16>> ivOf(std::string_view text) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  text.remove_prefix(2);
  if (text.size() > 32) return std::nullopt;
  std::array<uint8_t, 16> iv{};
  // Right-aligned: a shorter number has leading zeros.
  size_t nibble = 32 - text.size();
  for (char c : text) {
    int value = 0;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Even positions fill a byte's high half, odd ones its low half. "0x1A2" has 3 digits and
    // starts at nibble 29: the 1 goes to the low half of iv[14], then A and 2 make iv[15] 0xA2.
    iv[nibble / 2] = static_cast<uint8_t>(iv[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
    ++nibble;
  }
  return iv;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// The key's written IV wins; without one, the segment's sequence number is used as a 16-byte
// big-endian number. Sequence 258 (0x0102) gives 1 in byte 14, 2 in byte 15 and zeros before them.
std::array<uint8_t, 16> HLSPlaylist::Segment::iv() const {
  if (key && key->iv) return *key->iv;
  std::array<uint8_t, 16> value{};
  auto number = static_cast<uint64_t>(sequence);
  for (int i = 15; i >= 8; --i) {
    value[static_cast<size_t>(i)] = static_cast<uint8_t>(number & 0xFF);
    number >>= 8;
  }
  return value;
}

bool HLSPlaylist::looksLikePlaylist(const std::string& head) {
  std::string_view text(head);
  // A UTF-8 byte order mark may come before the header.
  if (startsWith(text, kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  if (!startsWith(text, kHeader)) return false;
  text.remove_prefix(kHeader.size());
  // The header must end here, so "#EXTM3U8" is not taken for a playlist.
  return text.empty() || text.front() == '\n' || text.front() == '\r' || text.front() == ' ' || text.front() == '\t';
}

std::variant<HLSPlaylist, std::string> HLSPlaylist::parse(const std::string& text, const URL& url,
                                                          const Limits& limits) {
  // The size is checked before the text is scanned, so an oversized body costs no parsing.
  if (text.size() > limits.maxBytes) {
    return "The stream's playlist is larger than " + std::to_string(limits.maxBytes) + " bytes.";
  }
  if (!looksLikePlaylist(text)) return std::string("Not a stream playlist: it does not begin with #EXTM3U.");
  if (text.find('\0') != std::string::npos) return std::string("The stream's playlist is not text.");

  HLSPlaylist playlist;
  // Which kind of playlist this is shows only from its tags, so both flags are gathered during the
  // loop and judged after it.
  bool sawMasterTag = false;
  bool sawMediaTag = false;
  bool ended = false;
  int64_t mediaSequence = 0;
  bool segmentSeen = false;

  // What applies to the next URI line.
  bool hasPendingDuration = false;
  // A duration of 0 is valid, so the flag, not the value, tells whether an EXTINF is waiting for
  // its URI.
  double pendingDuration = 0.0;
  bool hasPendingRange = false;
  ByteRange pendingRange;
  std::optional<Attributes> pendingVariant;
  // What applies from its tag on.
  std::optional<Key> currentKey;
  // Where the previous byte range of each resource ended: a range without an offset follows it.
  std::optional<std::pair<std::string, int64_t>> lastRangeEnd;
  // A range without an offset cannot be settled at its tag, because the start depends on the URI
  // that follows; the length is kept until then.
  bool pendingRangeNeedsOffset = false;
  int64_t pendingRangeLength = 0;

  // Relative references are resolved against the playlist's own URL, and a result that is not of
  // the HTTP family ends the parse.
  auto resolve = [&](std::string_view reference) -> std::variant<URL, std::string> {
    auto resolved = url.resolving(std::string(reference));
    if (!resolved || !resolved->isHTTPFamily()) {
      return "The stream's playlist names a URI that is no download URL: \"" + shown(reference) + "\".";
    }
    return *resolved;
  };

  size_t position = 0;
  bool first = true;
  // With <=, text that ends in a newline yields one last empty line, which is skipped. On the last
  // line `end` is the text's size, so `position` moves past it and the loop stops.
  while (position <= text.size()) {
    size_t end = text.find('\n', position);
    if (end == std::string::npos) end = text.size();
    // Measured before trimming, so surrounding blanks and a carriage return count toward the
    // limit.
    if (end - position > limits.maxLineLength) {
      return "A line of the stream's playlist is longer than " + std::to_string(limits.maxLineLength) + " bytes.";
    }
    std::string_view line = trimmed(std::string_view(text).substr(position, end - position));
    position = end + 1;
    if (first) {  // #EXTM3U, checked above
      first = false;
      continue;
    }
    if (line.empty()) continue;

    if (line.front() != '#') {
      // A URI line: the variant or segment its tags announced.
      if (pendingVariant) {
        // Checked before adding, so the list holds at most `maxVariants` entries.
        if (playlist.variants_.size() >= limits.maxVariants) {
          return "The stream's playlist lists more than " + std::to_string(limits.maxVariants) + " variants.";
        }
        auto resolved = resolve(line);
        if (auto* problem = std::get_if<std::string>(&resolved)) return *problem;
        Variant variant{std::get<URL>(resolved), 0, 0, {}};
        if (auto bandwidth = attribute(*pendingVariant, "BANDWIDTH")) {
          // A missing or unreadable bandwidth counts as 0 and does not fail the playlist; such a
          // variant loses to one with a positive figure.
          variant.bandwidth = wholeNumber(*bandwidth).value_or(0);
        }
        if (auto resolution = attribute(*pendingVariant, "RESOLUTION")) {
          // "1280x720" has its x at index 4, so the height is 720. A height left at 0 means it is
          // not known.
          const size_t x = resolution->find_first_of("xX");
          if (x != std::string::npos) {
            variant.height = wholeNumber(std::string_view(*resolution).substr(x + 1)).value_or(0);
          }
        }
        variant.audioGroup = attribute(*pendingVariant, "AUDIO").value_or("");
        playlist.variants_.push_back(std::move(variant));
        pendingVariant.reset();
        continue;
      }
      // The flag is cleared after each segment, so a second URI line under the same EXTINF is
      // refused too.
      if (!hasPendingDuration) return std::string("A segment of the stream's playlist has no duration (EXTINF).");
      if (playlist.segments_.size() >= limits.maxSegments) {
        return "The stream's playlist lists more than " + std::to_string(limits.maxSegments) + " segments.";
      }
      auto resolved = resolve(line);
      if (auto* problem = std::get_if<std::string>(&resolved)) return *problem;
      // The key in force is copied into the segment, so a later key tag does not change it. The
      // sequence number counts from the media sequence: with 100, the third segment finds two in
      // the list and gets 102.
      Segment segment{std::get<URL>(resolved), pendingDuration, std::nullopt, currentKey,
                      mediaSequence + static_cast<int64_t>(playlist.segments_.size())};
      if (hasPendingRange) {
        ByteRange range = pendingRange;
        if (pendingRangeNeedsOffset) {
          // A range without an offset continues the previous segment's range, provided both name
          // the same URI. After "500@1000", a plain "300" starts at 1500 and leaves 1800 as the
          // next start.
          if (!lastRangeEnd || lastRangeEnd->first != segment.uri.absoluteString()) {
            return std::string("A byte range of the stream's playlist has no offset and follows no range.");
          }
          range.offset = lastRangeEnd->second;
        }
        range.length = pendingRangeLength;
        // Written offsets were checked when their tag was read; a carried-over one meets its
        // length only here.
        if (range.offset > INT64_MAX - range.length) return std::string("A byte range of the stream's playlist is too large.");
        lastRangeEnd = std::make_pair(segment.uri.absoluteString(), range.offset + range.length);
        segment.range = range;
      } else {
        // A segment that takes its whole resource breaks the chain, so a later range must give its
        // offset.
        lastRangeEnd.reset();
      }
      playlist.segments_.push_back(std::move(segment));
      segmentSeen = true;
      hasPendingDuration = false;
      hasPendingRange = false;
      continue;
    }

    if (!startsWith(line, "#EXT")) continue;  // a comment
    const size_t colon = line.find(':');
    // Without a colon, substr(0, npos) is the whole line, so a tag with no value, such as
    // EXT-X-ENDLIST, still matches.
    const std::string_view tag = line.substr(0, colon);
    const std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);

    if (tag == "#EXT-X-STREAM-INF") {
      sawMasterTag = true;
      pendingVariant = attributesOf(value);
      if (!pendingVariant) return std::string("A variant of the stream's playlist is malformed (EXT-X-STREAM-INF).");
    } else if (tag == "#EXT-X-MEDIA") {
      sawMasterTag = true;
      auto attributes = attributesOf(value);
      if (!attributes) return std::string("A rendition of the stream's playlist is malformed (EXT-X-MEDIA).");
      // Renditions of another type, or with none, are skipped, but the tag has already marked this
      // as a master playlist.
      if (attribute(*attributes, "TYPE") != "AUDIO") continue;
      if (playlist.audio_.size() >= limits.maxVariants) {
        return "The stream's playlist lists more than " + std::to_string(limits.maxVariants) + " renditions.";
      }
      AudioRendition rendition;
      rendition.groupId = attribute(*attributes, "GROUP-ID").value_or("");
      rendition.isDefault = attribute(*attributes, "DEFAULT") == "YES";
      // A rendition without a URI is kept: `audioFor` takes a default of that sort to mean that
      // the sound is in the variant's own stream.
      if (auto uri = attribute(*attributes, "URI")) {
        auto resolved = resolve(*uri);
        if (auto* problem = std::get_if<std::string>(&resolved)) return *problem;
        rendition.uri = std::get<URL>(resolved);
      }
      playlist.audio_.push_back(std::move(rendition));
    } else if (tag == "#EXTINF") {
      sawMediaTag = true;
      // Only the part before the comma is the duration; "9.5,Title" gives 9.5.
      auto duration = decimalNumber(trimmed(value.substr(0, value.find(','))));
      if (!duration) return std::string("A segment duration of the stream's playlist is malformed (EXTINF).");
      pendingDuration = *duration;
      hasPendingDuration = true;
    } else if (tag == "#EXT-X-BYTERANGE") {
      sawMediaTag = true;
      std::optional<int64_t> offset;
      if (!byteRangeOf(value, pendingRangeLength, offset)) {
        return std::string("A byte range of the stream's playlist is malformed (EXT-X-BYTERANGE).");
      }
      pendingRangeNeedsOffset = !offset;
      pendingRange = ByteRange{pendingRangeLength, offset.value_or(0)};
      hasPendingRange = true;
    } else if (tag == "#EXT-X-MEDIA-SEQUENCE") {
      sawMediaTag = true;
      auto number = wholeNumber(trimmed(value));
      // Refused after the first segment, because the segments before it already carry numbers
      // counted from the old value.
      if (!number || segmentSeen) return std::string("The stream's media sequence is malformed (EXT-X-MEDIA-SEQUENCE).");
      mediaSequence = *number;
    } else if (tag == "#EXT-X-MAP") {
      sawMediaTag = true;
      auto attributes = attributesOf(value);
      auto uri = attributes ? attribute(*attributes, "URI") : std::nullopt;
      if (!uri) return std::string("The stream's initialization section is malformed (EXT-X-MAP).");
      auto resolved = resolve(*uri);
      if (auto* problem = std::get_if<std::string>(&resolved)) return *problem;
      Map map{std::get<URL>(resolved), std::nullopt};
      if (auto range = attribute(*attributes, "BYTERANGE")) {
        int64_t length = 0;
        std::optional<int64_t> offset;
        if (!byteRangeOf(*range, length, offset)) {
          return std::string("The stream's initialization section is malformed (EXT-X-MAP).");
        }
        // There is no earlier range to continue here, so an absent offset means the start of the
        // resource.
        map.range = ByteRange{length, offset.value_or(0)};
      }
      // The same section may be named again; a different URI or range is refused, as the playlist
      // holds one initialization section for all its segments.
      if (playlist.map_ && (playlist.map_->uri != map.uri || (playlist.map_->range.has_value() != map.range.has_value()) ||
                            (map.range && (playlist.map_->range->offset != map.range->offset ||
                                           playlist.map_->range->length != map.range->length)))) {
        return std::string("Streams whose initialization section changes (EXT-X-MAP) cannot be saved.");
      }
      playlist.map_ = std::move(map);
    } else if (tag == "#EXT-X-KEY") {
      sawMediaTag = true;
      auto attributes = attributesOf(value);
      auto method = attributes ? attribute(*attributes, "METHOD") : std::nullopt;
      if (!method) return std::string("A key of the stream's playlist is malformed (EXT-X-KEY).");
      if (*method == "NONE") {
        // Segments from here on are in the clear; those already listed keep their copy of the key.
        currentKey.reset();
        continue;
      }
      const auto format = attribute(*attributes, "KEYFORMAT");
      if (*method != "AES-128" || (format && *format != "identity")) {
        // Names what stands in the way: the key format when the method itself is AES-128,
        // otherwise the method. METHOD=SAMPLE-AES is thus shown as SAMPLE-AES whatever its format.
        const std::string name = format && *format != "identity" && *method == "AES-128" ? *format : *method;
        return "Encrypted streams (" + shown(name) + ") cannot be saved.";
      }
      auto uri = attribute(*attributes, "URI");
      if (!uri) return std::string("A key of the stream's playlist names no URI (EXT-X-KEY).");
      auto resolved = resolve(*uri);
      if (auto* problem = std::get_if<std::string>(&resolved)) return *problem;
      Key key{std::get<URL>(resolved), std::nullopt};
      if (auto iv = attribute(*attributes, "IV")) {
        key.iv = ivOf(*iv);
        // An unreadable IV ends the parse. Left empty, it would make `Segment::iv` fall back to
        // the sequence number, and the segment would decrypt to wrong bytes.
        if (!key.iv) return std::string("A key's IV in the stream's playlist is malformed (EXT-X-KEY).");
      }
      currentKey = std::move(key);
    } else if (tag == "#EXT-X-ENDLIST") {
      sawMediaTag = true;
      ended = true;
    } else if (tag == "#EXT-X-TARGETDURATION" || tag == "#EXT-X-PLAYLIST-TYPE" || tag == "#EXT-X-DISCONTINUITY") {
      // These tags carry nothing that is kept, but they count as media tags, so finding one in a
      // master playlist is an error.
      sawMediaTag = true;
    }
    // Other tags (version, independent segments, program dates, ...) change nothing here.
  }

  // Checked before either kind is completed, so a result has variants or segments, not both.
  if (sawMasterTag && sawMediaTag) {
    return std::string("The stream's playlist mixes a master playlist's tags with a media playlist's.");
  }
  if (sawMasterTag) {
    if (pendingVariant) return std::string("A variant of the stream's playlist names no URI.");
    if (playlist.variants_.empty()) return std::string("The stream's playlist lists no variant.");
    playlist.kind_ = Kind::master;
    return playlist;
  }
  // Text with neither kind of tag also ends here, since it has no end tag.
  if (!ended) return std::string("Live streams cannot be saved: the playlist has no end (EXT-X-ENDLIST).");
  // Duration or range tags after the last URI suggest a text that was cut short, so it is refused
  // instead of losing a segment silently.
  if (hasPendingDuration || hasPendingRange) return std::string("The stream's playlist ends inside a segment's tags.");
  if (playlist.segments_.empty()) return std::string("The stream's playlist lists no segment.");
  playlist.kind_ = Kind::media;
  return playlist;
}

// Takes the highest bandwidth within the height limit; on a tie the first listed stays. A variant
// of unknown height (0) passes a limit of zero or more. With a limit of 720 and variants of 480,
// 720 and 1080 lines, the choice is between the first two. Nothing is returned when all are too
// tall.
std::optional<HLSPlaylist::Variant> HLSPlaylist::chooseVariant(std::optional<int64_t> maxHeight) const {
  std::optional<Variant> best;
  for (const auto& variant : variants_) {
    if (maxHeight && variant.height > *maxHeight) continue;
    if (!best || variant.bandwidth > best->bandwidth) best = variant;
  }
  return best;
}

// Yields the rendition to fetch separately, or nothing when the variant names no audio group or
// its sound needs no fetch of its own. A default rendition settles the matter wherever it stands
// in the list, even after others that have a URI.
std::optional<HLSPlaylist::AudioRendition> HLSPlaylist::audioFor(const Variant& variant) const {
  if (variant.audioGroup.empty()) return std::nullopt;
  std::optional<AudioRendition> firstWithURI;
  for (const auto& rendition : audio_) {
    if (rendition.groupId != variant.audioGroup) continue;
    // The default's audio is in the variant's own stream when it has no URI.
    if (rendition.isDefault) return rendition.uri ? std::optional(rendition) : std::nullopt;
    // Remembered but not returned yet, because a default of the same group may still follow.
    if (!firstWithURI && rendition.uri) firstWithURI = rendition;
  }
  return firstWithURI;
}

}  // namespace nuvrel
