// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/URL.h"

namespace nuvrel {

// One HLS playlist, read from untrusted text: a master playlist (its variants and audio
// renditions) or a media playlist (its segments). Every URI in it is resolved against the
// playlist's own URL and is an http or https URL; whatever the reader cannot vouch for (a live
// stream, an encryption other than AES-128, a limit passed, a URI that forms no download URL) is
// refused with a reason meant for people.
//
// Parsing is pure: no I/O, no platform service but URL.
class HLSPlaylist {
 public:
  // Bounds on what one playlist may hold.
  struct Limits {
    size_t maxBytes = 4 * 1024 * 1024;
    size_t maxLineLength = 64 * 1024;
    size_t maxSegments = 50000;
    size_t maxVariants = 512;
  };

  // The part of a resource that a segment or an initialization section is: `length` bytes
  // from `offset`.
  struct ByteRange {
    int64_t length = 0;
    int64_t offset = 0;
  };

  // The AES-128-CBC key of a segment: fetched from `uri`; the IV is the tag's, or the segment's
  // media sequence number as a 16-byte big-endian number.
  struct Key {
    URL uri;
    std::optional<std::array<uint8_t, 16>> iv;
  };

  struct Segment {
    URL uri;
    double duration = 0.0;
    std::optional<ByteRange> range;
    std::optional<Key> key;  // none: the segment is in the clear
    int64_t sequence = 0;    // its media sequence number
    // The segment's IV: the key's, else its sequence number.
    std::array<uint8_t, 16> iv() const;
  };

  // The initialization section of fragmented MP4 segments (EXT-X-MAP).
  struct Map {
    URL uri;
    std::optional<ByteRange> range;
  };

  struct Variant {
    URL uri;
    int64_t bandwidth = 0;
    int64_t height = 0;  // 0: no RESOLUTION given
    std::string audioGroup;
  };

  // An EXT-X-MEDIA TYPE=AUDIO rendition.
  struct AudioRendition {
    std::string groupId;
    std::optional<URL> uri;  // none: the audio is in the variant's own stream
    bool isDefault = false;
  };

  enum class Kind { master, media };

  // The playlist `text`, fetched from `url`; or the reason it cannot be saved.
  static std::variant<HLSPlaylist, std::string> parse(const std::string& text, const URL& url,
                                                      const Limits& limits);
  static std::variant<HLSPlaylist, std::string> parse(const std::string& text, const URL& url) {
    return parse(text, url, Limits{});
  }
  // Whether a body that begins with `head` is a playlist (it opens with #EXTM3U).
  static bool looksLikePlaylist(const std::string& head);

  Kind kind() const { return kind_; }

  // master: the variants in the order given, and the audio renditions.
  const std::vector<Variant>& variants() const { return variants_; }
  const std::vector<AudioRendition>& audioRenditions() const { return audio_; }
  // The variant of highest bandwidth among those whose height is at most `maxHeight` (all, when
  // it is absent; a variant with no RESOLUTION counts as fitting). Ties go to the first listed.
  // None when no variant fits.
  std::optional<Variant> chooseVariant(std::optional<int64_t> maxHeight) const;
  // The audio rendition to take with `variant`: the default one of its AUDIO group that has a
  // URI of its own (else the group's first with a URI); none when the variant names no group
  // or the group's audio is in the variant's stream.
  std::optional<AudioRendition> audioFor(const Variant& variant) const;

  // media: the segments in play order, and the initialization section when there is one.
  const std::vector<Segment>& segments() const { return segments_; }
  const std::optional<Map>& map() const { return map_; }

 private:
  Kind kind_ = Kind::media;
  std::vector<Variant> variants_;
  std::vector<AudioRendition> audio_;
  std::vector<Segment> segments_;
  std::optional<Map> map_;
};

}  // namespace nuvrel
