// SPDX-License-Identifier: MIT
#include "platform/media/Mp4Headers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nuvrel {
namespace {

constexpr uint32_t tag(const char (&name)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(name[3]));
}

// Limits against hostile files. A movie of hours has a few thousand boxes; its sample tables,
// which are read only for their counts (and the chunk map's entries), can be longer.
constexpr int kMaxDepth = 8;
constexpr int kMaxBoxes = 4096;
constexpr int kMaxTopLevelBoxes = 64;
constexpr size_t kMaxTracks = 16;
constexpr int64_t kMaxBytesRead = 1 << 20;
constexpr uint32_t kMaxChunkMapEntries = 16384;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t be64(const uint8_t* p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

class Source {
 public:
  virtual ~Source() = default;
  // Exactly `size` bytes at `offset`, or false.
  virtual bool readAt(int64_t offset, uint8_t* out, size_t size) const = 0;
};

class FileSource final : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  bool readAt(int64_t offset, uint8_t* out, size_t size) const override {
    while (size > 0) {
      ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out += n;
      offset += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  bool readAt(int64_t offset, uint8_t* out, size_t size) const override {
    if (offset < 0 || static_cast<uint64_t>(offset) > bytes_.size() || size > bytes_.size() - static_cast<size_t>(offset)) {
      return false;
    }
    std::memcpy(out, bytes_.data() + offset, size);
    return true;
  }

 private:
  std::string_view bytes_;
};

struct Box {
  uint32_t type = 0;
  int64_t payload = 0;  // the first byte after the header
  int64_t end = 0;
  int64_t payloadSize() const { return end - payload; }
};

// A sequence parameter set, read as far as the picture's size: the coded size less the cropping
// (H.264's frame cropping, HEVC's conformance window), as libavcodec's decoder sets its width
// and height.
struct SequenceParameterSet {
  int64_t width = 0;
  int64_t height = 0;
  bool croppedAtTopOrLeft = false;
};

// Reads the bits of a NAL unit's payload, its emulation prevention bytes (00 00 03) left out.
class BitReader {
 public:
  explicit BitReader(std::string_view nal) {
    int zeros = 0;
    for (char c : nal) {
      auto byte = static_cast<uint8_t>(c);
      if (zeros >= 2 && byte == 3) {
        zeros = 0;
        continue;
      }
      zeros = byte == 0 ? zeros + 1 : 0;
      bytes_.push_back(byte);
    }
  }

  bool bit(uint32_t& out) {
    if (position_ >= bytes_.size() * 8) return false;
    out = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
    ++position_;
    return true;
  }
  bool bits(int count, uint32_t& out) {
    out = 0;
    for (int i = 0; i < count; ++i) {
      uint32_t b = 0;
      if (!bit(b)) return false;
      out = out << 1 | b;
    }
    return true;
  }
  bool skip(int count) {
    uint32_t ignored = 0;
    for (int i = 0; i < count; ++i) {
      if (!bit(ignored)) return false;
    }
    return true;
  }
  // Exp-Golomb codes of at most 31 bits, as every field read here is.
  bool unsignedCode(uint32_t& out) {
    int leadingZeros = 0;
    for (uint32_t b = 0;;) {
      if (!bit(b)) return false;
      if (b == 1) break;
      if (++leadingZeros > 31) return false;
    }
    uint32_t rest = 0;
    if (!bits(leadingZeros, rest)) return false;
    out = static_cast<uint32_t>((uint64_t{1} << leadingZeros) - 1 + rest);
    return true;
  }
  bool signedCode() {
    uint32_t ignored = 0;
    return unsignedCode(ignored);
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
};

// Nothing for what libavcodec would refuse or mend (then libavformat is asked) and for scaling
// matrices, which are not read through.
std::optional<SequenceParameterSet> readSequenceParameterSet(std::string_view nal) {
  if (nal.size() < 4 || (static_cast<uint8_t>(nal[0]) & 0x9F) != 7) return std::nullopt;
  BitReader in(nal.substr(1));
  uint32_t profile = 0, value = 0;
  if (!in.bits(8, profile) || !in.skip(16) || !in.unsignedCode(value) || value > 31) return std::nullopt;
  uint32_t chromaFormat = 1;
  for (uint32_t high : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135}) {
    if (profile != high) continue;
    if (!in.unsignedCode(chromaFormat) || chromaFormat > 3) return std::nullopt;
    if (chromaFormat == 3 && !in.skip(1)) return std::nullopt;
    uint32_t lumaDepth = 0, chromaDepth = 0, scalingMatrix = 0;
    if (!in.unsignedCode(lumaDepth) || lumaDepth > 6 || !in.unsignedCode(chromaDepth) || chromaDepth > 6 ||
        !in.skip(1) || !in.bit(scalingMatrix) || scalingMatrix != 0) {
      return std::nullopt;
    }
  }
  uint32_t pictureOrderType = 0;
  if (!in.unsignedCode(value) || value > 12 || !in.unsignedCode(pictureOrderType)) return std::nullopt;
  if (pictureOrderType == 0) {
    if (!in.unsignedCode(value) || value > 12) return std::nullopt;
  } else if (pictureOrderType == 1) {
    uint32_t cycle = 0;
    if (!in.skip(1) || !in.signedCode() || !in.signedCode() || !in.unsignedCode(cycle) || cycle > 255) {
      return std::nullopt;
    }
    for (uint32_t i = 0; i < cycle; ++i) {
      if (!in.signedCode()) return std::nullopt;
    }
  } else if (pictureOrderType != 2) {
    return std::nullopt;
  }
  uint32_t widthInMacroblocks = 0, heightInMapUnits = 0, frameMacroblocksOnly = 0, cropping = 0;
  if (!in.unsignedCode(value) || value > 16 || !in.skip(1) || !in.unsignedCode(widthInMacroblocks) ||
      !in.unsignedCode(heightInMapUnits) || !in.bit(frameMacroblocksOnly) ||
      (frameMacroblocksOnly == 0 && !in.skip(1)) || !in.skip(1) || !in.bit(cropping)) {
    return std::nullopt;
  }
  // Far beyond any picture a player shows; libavcodec refuses some sizes below this too.
  if (widthInMacroblocks >= 512 || heightInMapUnits >= 512) return std::nullopt;
  SequenceParameterSet sps;
  sps.width = 16 * (int64_t{widthInMacroblocks} + 1);
  sps.height = 16 * (int64_t{heightInMapUnits} + 1) * (2 - int64_t{frameMacroblocksOnly});
  if (cropping != 0) {
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (!in.unsignedCode(left) || !in.unsignedCode(right) || !in.unsignedCode(top) || !in.unsignedCode(bottom)) {
      return std::nullopt;
    }
    // Cropping units in luma samples: whole chroma samples, and field pairs when not progressive.
    int64_t stepX = chromaFormat == 1 || chromaFormat == 2 ? 2 : 1;
    int64_t stepY = (2 - int64_t{frameMacroblocksOnly}) * (chromaFormat == 1 ? 2 : 1);
    int64_t cropX = (int64_t{left} + right) * stepX;
    int64_t cropY = (int64_t{top} + bottom) * stepY;
    if (cropX >= sps.width || cropY >= sps.height) return std::nullopt;  // libavcodec drops such cropping
    sps.width -= cropX;
    sps.height -= cropY;
    sps.croppedAtTopOrLeft = left != 0 || top != 0;
  }
  return sps;
}

// An HEVC sequence parameter set (ITU-T H.265 7.3.2.2), up to its conformance window. Nothing
// for what libavcodec would refuse or mend, and for separate colour planes.
std::optional<SequenceParameterSet> readHevcSequenceParameterSet(std::string_view nal) {
  if (nal.size() < 4 || ((static_cast<uint8_t>(nal[0]) >> 1) & 0x3F) != 33) return std::nullopt;
  BitReader in(nal.substr(2));
  uint32_t subLayers = 0;
  if (!in.skip(4) || !in.bits(3, subLayers) || subLayers > 6 || !in.skip(1)) return std::nullopt;
  // The profile, tier and level: 88 bits and a level, then per sub-layer what it says it holds.
  if (!in.skip(88 + 8)) return std::nullopt;
  uint32_t profilePresent[8] = {}, levelPresent[8] = {};
  for (uint32_t i = 0; i < subLayers; ++i) {
    if (!in.bit(profilePresent[i]) || !in.bit(levelPresent[i])) return std::nullopt;
  }
  if (subLayers > 0 && !in.skip(2 * (8 - static_cast<int>(subLayers)))) return std::nullopt;
  for (uint32_t i = 0; i < subLayers; ++i) {
    if ((profilePresent[i] != 0 && !in.skip(88)) || (levelPresent[i] != 0 && !in.skip(8))) return std::nullopt;
  }
  uint32_t id = 0, chromaFormat = 0, width = 0, height = 0, window = 0;
  if (!in.unsignedCode(id) || id > 15 || !in.unsignedCode(chromaFormat) || chromaFormat > 3) return std::nullopt;
  if (chromaFormat == 3) {
    uint32_t separatePlanes = 0;
    if (!in.bit(separatePlanes) || separatePlanes != 0) return std::nullopt;
  }
  if (!in.unsignedCode(width) || !in.unsignedCode(height) || !in.bit(window)) return std::nullopt;
  // Far beyond any picture a player shows; libavcodec refuses some sizes below this too.
  if (width == 0 || height == 0 || width > 8192 || height > 8192) return std::nullopt;
  SequenceParameterSet sps;
  sps.width = width;
  sps.height = height;
  if (window != 0) {
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (!in.unsignedCode(left) || !in.unsignedCode(right) || !in.unsignedCode(top) || !in.unsignedCode(bottom)) {
      return std::nullopt;
    }
    // Offsets in chroma samples.
    int64_t stepX = chromaFormat == 1 || chromaFormat == 2 ? 2 : 1;
    int64_t stepY = chromaFormat == 1 ? 2 : 1;
    int64_t cropX = (int64_t{left} + right) * stepX;
    int64_t cropY = (int64_t{top} + bottom) * stepY;
    if (cropX >= sps.width || cropY >= sps.height) return std::nullopt;  // libavcodec drops such a window
    sps.width -= cropX;
    sps.height -= cropY;
    sps.croppedAtTopOrLeft = left != 0 || top != 0;
  }
  return sps;
}

struct Track {
  uint32_t handler = 0;
  bool tkhd = false, mdia = false, mdhd = false, minf = false, dinf = false, stbl = false, stsd = false;
  uint32_t format = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool stts = false, stsc = false, stsz = false, chunks = false;
  uint32_t timeToSampleEntries = 0, chunkMapEntries = 0, sampleCount = 0, chunkCount = 0, lastFirstChunk = 0;
  // Where the first sample is, and the decoder configuration of an H.264 or HEVC track.
  int64_t firstChunkOffset = -1;
  int64_t firstSampleSize = -1;
  bool hevc = false;
  bool configuration = false;
  int nalLengthSize = 0;
  std::string sequenceParameterSet;
};

// Boxes that libavformat acts on wherever they appear: inside boxes this reader does not
// interpret (user data, metadata), any of them makes the answer unknown.
bool actedOnAnywhere(uint32_t type) {
  for (uint32_t t : {tag("moov"), tag("trak"), tag("mdia"), tag("minf"), tag("stbl"), tag("stsd"), tag("stts"),
                     tag("stsc"), tag("stsz"), tag("stz2"), tag("stco"), tag("co64"), tag("ctts"), tag("stss"),
                     tag("tkhd"), tag("mdhd"), tag("mvhd"), tag("mvex"), tag("trex"), tag("mehd"), tag("moof"),
                     tag("traf"), tag("tfhd"), tag("trun"), tag("tfdt"), tag("mfra"), tag("tfra"), tag("sidx"),
                     tag("edts"), tag("elst"), tag("tref"), tag("chap"), tag("dinf"), tag("dref"), tag("cmov"),
                     tag("wave"), tag("mdat"), tag("iinf"), tag("iloc"), tag("pitm"), tag("iprp"), tag("iref"),
                     tag("idat"), tag("hoov"), tag("uuid"), tag("ftyp")}) {
    if (type == t) return true;
  }
  return false;
}

// Handler types that give a libavformat stream its kind.
bool mediaHandler(uint32_t type) {
  return type == tag("vide") || type == tag("soun") || type == tag("m1a ") || type == tag("subp") ||
         type == tag("clcp");
}

class Parser {
 public:
  Parser(const Source& source, int64_t size) : source_(source), size_(size) {}

  Mp4Headers::Answer run() {
    Mp4Headers::Answer answer;
    if (!file()) {
      if (picture_) answer.verdict = Mp4Headers::Verdict::notVideo;
      return answer;
    }
    return decide();
  }

 private:
  // Reads through a block of the file kept from the last read: the boxes of a movie's index
  // are read in order, mostly a few bytes at a time.
  bool read(int64_t offset, uint8_t* out, size_t size) {
    if (offset < 0 || offset > size_ || static_cast<int64_t>(size) > size_ - offset) return false;
    if (offset < blockStart_ || offset + static_cast<int64_t>(size) > blockStart_ + blockSize_) {
      if (size > sizeof block_) return fetch(offset, out, size);
      auto length = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(sizeof block_), size_ - offset));
      if (!fetch(offset, block_, length)) return false;
      blockStart_ = offset;
      blockSize_ = static_cast<int64_t>(length);
    }
    std::memcpy(out, block_ + (offset - blockStart_), size);
    return true;
  }

  bool fetch(int64_t offset, uint8_t* out, size_t size) {
    bytesRead_ += static_cast<int64_t>(size);
    blockSize_ = 0;
    return bytesRead_ <= kMaxBytesRead && source_.readAt(offset, out, size);
  }

  // The header of the box at `at`, which must end by `limit`. Sizes below a header (libavformat
  // stops reading the parent there) and sizes beyond the parent (it cuts them short) are refused.
  bool header(int64_t at, int64_t limit, Box& box) {
    if (++boxes_ > kMaxBoxes || limit - at < 8) return false;
    uint8_t bytes[16];
    if (!read(at, bytes, 8)) return false;
    uint64_t size = be32(bytes);
    box.type = be32(bytes + 4);
    box.payload = at + 8;
    if (size == 1) {
      if (limit - at < 16 || !read(at + 8, bytes + 8, 8)) return false;
      size = be64(bytes + 8);
      box.payload = at + 16;
      if (size < 16) return false;
    } else if (size == 0) {
      size = static_cast<uint64_t>(limit - at);  // to the end of its parent
    } else if (size < 8) {
      return false;
    }
    if (size > static_cast<uint64_t>(limit - at)) return false;
    box.end = at + static_cast<int64_t>(size);
    return true;
  }

  // Calls `each(child, depth + 1)` for the boxes from `from` to the end of `parent`, which they
  // must fill exactly, unless `slack` (fewer than 8 bytes left over, which libavformat ignores).
  template <typename Each>
  bool children(const Box& parent, int64_t from, int depth, Each each, bool slack = false) {
    if (depth + 1 > kMaxDepth) return false;
    int64_t at = from;
    while (at < parent.end) {
      if (slack && parent.end - at < 8) return true;
      Box child;
      if (!header(at, parent.end, child) || !each(child, depth + 1)) return false;
      at = child.end;
    }
    return at == parent.end;
  }

  // Reads `size` bytes at the start of a box's payload, which must hold them.
  bool payload(const Box& box, uint8_t* out, size_t size) {
    return box.payloadSize() >= static_cast<int64_t>(size) && read(box.payload, out, size);
  }

  bool file() {
    Box ftyp;
    if (!header(0, size_, ftyp) || ftyp.type != tag("ftyp")) return false;
    uint8_t brand[8];
    if (!payload(ftyp, brand, sizeof brand)) return false;
    if (Mp4Headers::pictureBrand(std::string_view(reinterpret_cast<const char*>(brand), 4))) {
      picture_ = true;
      return false;
    }
    if (!knownBrand(be32(brand))) return false;
    int64_t at = ftyp.end;
    int count = 1;
    // libavformat reads no header from fewer than 8 bytes.
    while (size_ - at >= 8) {
      if (++count > kMaxTopLevelBoxes) return false;
      if (moov_ && samples_) {
        at = afterMovie(at);
        if (at < 0) return false;
        continue;
      }
      Box box;
      if (!header(at, size_, box)) return false;
      if (box.type == tag("moov")) {
        if (moov_ || !movie(box)) return false;
        moov_ = true;
      } else if (box.type == tag("mdat")) {
        samples_ = samples_ || box.payloadSize() > 0;  // an empty one does not count for libavformat
      } else if (box.type != tag("free") && box.type != tag("skip") && box.type != tag("wide")) {
        return false;  // fragments (moof, sidx, mfra), a second ftyp, HEIF's meta, ...
      }
      at = box.end;
    }
    return moov_;
  }

  // What follows a movie's index and samples. libavformat goes on reading boxes to the end of
  // the file; data that is no box (a file padded or with junk appended) ends its reading
  // harmlessly where its header has a size below a header's, or a type that names no box (a byte
  // outside printable ASCII) with a size past the end. Yields where the next box starts, the end
  // of the file when reading ends, or -1 when libavformat may make something of it.
  int64_t afterMovie(int64_t at) {
    uint8_t bytes[8];
    if (++boxes_ > kMaxBoxes || !read(at, bytes, sizeof bytes)) return -1;
    uint32_t size = be32(bytes);
    uint32_t type = be32(bytes + 4);
    if (size >= 2 && size < 8) return size_;
    if (!namesNoBox(type)) {
      Box box;
      if (!header(at, size_, box)) return -1;
      return box.type == tag("mdat") || box.type == tag("free") || box.type == tag("skip") || box.type == tag("wide")
                 ? box.end
                 : -1;
    }
    if (size == 1) return -1;
    if (size == 0 || size > size_ - at) return size_;
    return at + size;
  }

  static bool namesNoBox(uint32_t type) {
    if (type >> 24 == 0xA9) return false;  // QuickTime's metadata items begin with "©"
    for (int shift = 0; shift < 32; shift += 8) {
      uint32_t byte = (type >> shift) & 0xFF;
      if (byte < 0x20 || byte > 0x7E) return true;
    }
    return false;
  }

  // Brands of movies; not those of still images (HEIF, AVIF, JPEG 2000) nor of fragmented files.
  static bool knownBrand(uint32_t brand) {
    for (uint32_t b : {tag("isom"), tag("iso2"), tag("mp41"), tag("mp42"), tag("avc1"), tag("qt  "), tag("M4V "),
                       tag("M4A "), tag("3gp4"), tag("3gp5"), tag("3gp6"), tag("3g2a")}) {
      if (brand == b) return true;
    }
    return false;
  }

  bool movie(const Box& moov) {
    return children(moov, moov.payload, 0, [this](const Box& box, int depth) {
      switch (box.type) {
        case tag("mvhd"): return movieHeader(box);
        case tag("trak"): return track(box, depth);
        case tag("udta"): return foreign(box, box.payload, depth);
        case tag("meta"): return meta(box, depth);
        case tag("iods"):
        case tag("free"):
        case tag("skip"): return true;
        default: return false;  // mvex (fragments), cmov (compressed), ...
      }
    });
  }

  bool movieHeader(const Box& box) {
    if (mvhd_) return false;
    mvhd_ = true;
    uint8_t bytes[32];
    if (!payload(box, bytes, 4)) return false;
    int version = bytes[0];
    if (version == 0) {
      if (box.payloadSize() < 100 || !payload(box, bytes, 20)) return false;
      timeScale_ = be32(bytes + 12);
      uint32_t duration = be32(bytes + 16);
      movieDuration_ = duration == UINT32_MAX ? 0 : duration;  // all ones: not known
    } else if (version == 1) {
      if (box.payloadSize() < 112 || !payload(box, bytes, 32)) return false;
      timeScale_ = be32(bytes + 20);
      uint64_t duration = be64(bytes + 24);
      movieDuration_ = duration > static_cast<uint64_t>(INT64_MAX) ? 0 : duration;
    } else {
      return false;
    }
    return true;
  }

  bool track(const Box& trak, int depth) {
    if (tracks_.size() >= kMaxTracks) return false;
    Track track;
    bool ok = children(trak, trak.payload, depth, [&](const Box& box, int d) {
      switch (box.type) {
        case tag("tkhd"): return !std::exchange(track.tkhd, true) && versioned(box, 84, 96);
        case tag("edts"): return editList(box, d);
        case tag("mdia"): return !std::exchange(track.mdia, true) && media(box, d, track);
        case tag("udta"): return foreign(box, box.payload, d);
        case tag("meta"): return meta(box, d);
        case tag("tapt"):
        case tag("free"):
        case tag("skip"): return true;
        default: return false;  // tref (chapters, timecode), ...
      }
    });
    if (!ok || !track.tkhd || !track.mdhd || !track.minf || !track.dinf || !track.stbl || !track.stsd) return false;
    // Sample tables that libavformat takes without complaint; it refuses the file when the chunk
    // map names more chunks than there are.
    if (!track.stts || track.timeToSampleEntries == 0 || !track.stsc || track.chunkMapEntries == 0 || !track.stsz ||
        track.sampleCount == 0 || !track.chunks || track.chunkCount == 0 || track.lastFirstChunk > track.chunkCount) {
      return false;
    }
    tracks_.push_back(track);
    return true;
  }

  // A full box of version 0 or 1 holding at least `size0` or `size1` bytes after its header.
  bool versioned(const Box& box, int64_t size0, int64_t size1) {
    uint8_t version = 0;
    if (!payload(box, &version, 1)) return false;
    if (version > 1) return false;
    return box.payloadSize() >= (version == 0 ? size0 : size1);
  }

  // A full box whose entry count, after `skip` bytes of fields, is followed by that many entries
  // of `entrySize` bytes within the box. Yields the count.
  bool table(const Box& box, int64_t skip, int64_t entrySize, uint32_t& count) {
    uint8_t bytes[16];
    auto fields = static_cast<size_t>(4 + skip + 4);
    if (fields > sizeof bytes || !payload(box, bytes, fields)) return false;
    count = be32(bytes + fields - 4);
    return box.payloadSize() - static_cast<int64_t>(fields) >= static_cast<int64_t>(count) * entrySize;
  }

  bool editList(const Box& edts, int depth) {
    return children(edts, edts.payload, depth, [this](const Box& box, int) {
      if (box.type != tag("elst")) return false;
      uint8_t version = 0;
      uint32_t count = 0;
      return payload(box, &version, 1) && version <= 1 && table(box, 0, version == 1 ? 20 : 12, count);
    });
  }

  bool media(const Box& mdia, int depth, Track& track) {
    bool handler = false;
    return children(mdia, mdia.payload, depth, [&](const Box& box, int d) {
      switch (box.type) {
        case tag("mdhd"): return !std::exchange(track.mdhd, true) && versioned(box, 24, 36);
        case tag("hdlr"): {
          // Before the sample entries, which libavformat reads in the light of it.
          uint8_t bytes[12];
          if (std::exchange(handler, true) || track.minf || box.payloadSize() < 24 || !payload(box, bytes, 12)) {
            return false;
          }
          track.handler = be32(bytes + 8);
          return true;
        }
        case tag("minf"): return handler && !std::exchange(track.minf, true) && mediaInformation(box, d, track);
        case tag("free"):
        case tag("skip"): return true;
        default: return false;
      }
    });
  }

  bool mediaInformation(const Box& minf, int depth, Track& track) {
    return children(minf, minf.payload, depth, [&](const Box& box, int d) {
      switch (box.type) {
        case tag("vmhd"):
        case tag("smhd"):
        case tag("free"):
        case tag("skip"): return true;
        case tag("hdlr"): {
          // QuickTime's data handler: it must not name a kind of media.
          uint8_t bytes[12];
          return box.payloadSize() >= 24 && payload(box, bytes, 12) && !mediaHandler(be32(bytes + 8));
        }
        case tag("dinf"): return !std::exchange(track.dinf, true) && dataInformation(box, d);
        case tag("stbl"): return !std::exchange(track.stbl, true) && sampleTable(box, d, track);
        default: return false;
      }
    });
  }

  // Only data in this file: each reference a bare full box flagged "self-contained".
  bool dataInformation(const Box& dinf, int depth) {
    return children(dinf, dinf.payload, depth, [this](const Box& dref, int d) {
      uint32_t count = 0;
      if (dref.type != tag("dref") || !table(dref, 0, 12, count) || count == 0 || count > 16) return false;
      uint32_t seen = 0;
      return children(dref, dref.payload + 8, d, [&](const Box& entry, int) {
        uint8_t flags[4];
        return ++seen <= count && (entry.type == tag("url ") || entry.type == tag("alis")) && entry.payloadSize() == 4 &&
               payload(entry, flags, 4) && (flags[3] & 1) != 0;
      }) && seen == count;
    });
  }

  bool sampleTable(const Box& stbl, int depth, Track& track) {
    return children(stbl, stbl.payload, depth, [&](const Box& box, int d) {
      uint32_t count = 0;
      switch (box.type) {
        case tag("stsd"): return !std::exchange(track.stsd, true) && sampleDescription(box, d, track);
        case tag("stts"):
          if (std::exchange(track.stts, true) || !table(box, 0, 8, count)) return false;
          track.timeToSampleEntries = count;
          return true;
        case tag("stsc"): return !std::exchange(track.stsc, true) && chunkMap(box, track);
        case tag("stsz"): {
          uint8_t bytes[12];
          if (std::exchange(track.stsz, true) || !payload(box, bytes, 12)) return false;
          uint32_t sampleSize = be32(bytes + 4);
          track.sampleCount = be32(bytes + 8);
          if (sampleSize != 0) {
            track.firstSampleSize = sampleSize;
            return true;
          }
          if (box.payloadSize() - 12 < static_cast<int64_t>(track.sampleCount) * 4) return false;
          if (track.sampleCount > 0) {
            if (!read(box.payload + 12, bytes, 4)) return false;
            track.firstSampleSize = be32(bytes);
          }
          return true;
        }
        case tag("stco"):
        case tag("co64"):
          if (std::exchange(track.chunks, true) || !table(box, 0, box.type == tag("stco") ? 4 : 8, count)) return false;
          track.chunkCount = count;
          if (count > 0) {
            uint8_t bytes[8];
            if (!read(box.payload + 8, bytes, box.type == tag("stco") ? 4 : 8)) return false;
            uint64_t offset = box.type == tag("stco") ? be32(bytes) : be64(bytes);
            if (offset > static_cast<uint64_t>(size_)) return false;
            track.firstChunkOffset = static_cast<int64_t>(offset);
          }
          return true;
        case tag("ctts"): return table(box, 0, 8, count);
        case tag("stss"): return table(box, 0, 4, count);
        case tag("sdtp"):
        case tag("sgpd"):
        case tag("sbgp"):
        case tag("free"):
        case tag("skip"): return true;
        default: return false;
      }
    });
  }

  // The chunk map, entry by entry: first chunks rising from 1, every entry of at least one sample
  // and of the one sample entry. libavformat mends other maps in ways not mirrored here.
  bool chunkMap(const Box& stsc, Track& track) {
    uint32_t count = 0;
    if (!table(stsc, 0, 12, count) || count == 0 || count > kMaxChunkMapEntries) return false;
    track.chunkMapEntries = count;
    uint8_t bytes[12 * 256];
    uint32_t previous = 0;
    for (uint32_t done = 0; done < count;) {
      uint32_t batch = std::min<uint32_t>(count - done, 256);
      if (!read(stsc.payload + 8 + static_cast<int64_t>(done) * 12, bytes, batch * 12u)) return false;
      for (uint32_t i = 0; i < batch; ++i) {
        uint32_t first = be32(bytes + i * 12);
        uint32_t samples = be32(bytes + i * 12 + 4);
        uint32_t entry = be32(bytes + i * 12 + 8);
        if ((done + i == 0 ? first != 1 : first <= previous) || samples == 0 || entry != 1) return false;
        previous = first;
      }
      done += batch;
    }
    track.lastFirstChunk = previous;
    return true;
  }

  bool sampleDescription(const Box& stsd, int depth, Track& track) {
    uint32_t count = 0;
    if (!table(stsd, 0, 8, count) || count != 1) return false;
    return children(stsd, stsd.payload + 8, depth, [&](const Box& entry, int d) {
      if (track.format != 0) return false;
      track.format = entry.type;
      if (track.handler == tag("vide")) return videoEntry(entry, d, track);
      if (track.handler == tag("soun")) return entry.type == tag("mp4a") && entry.payloadSize() >= 28;
      return false;
    });
  }

  // H.264 and HEVC with their parameter sets in the sample entry: the size their decoders give
  // is read from them. Other codecs (Motion JPEG, MPEG-4 part 2, ...) are left to the media
  // libraries, which decode a picture to learn it.
  bool videoEntry(const Box& entry, int depth, Track& track) {
    uint8_t bytes[78];
    track.hevc = entry.type == tag("hvc1") || entry.type == tag("hev1");
    if ((entry.type != tag("avc1") && !track.hevc) || !payload(entry, bytes, sizeof bytes)) return false;
    track.width = be16(bytes + 24);
    track.height = be16(bytes + 26);
    // 24 bits: no colour table between the fields and the boxes that follow them.
    if (be16(bytes + 74) != 24) return false;
    return children(entry, entry.payload + 78, depth, [&](const Box& box, int) {
      if (box.type == tag(track.hevc ? "hvcC" : "avcC")) {
        return !std::exchange(track.configuration, true) &&
               (track.hevc ? hevcDecoderConfiguration(box, track) : decoderConfiguration(box, track));
      }
      for (uint32_t t : {tag("pasp"), tag("colr"), tag("btrt"), tag("fiel"), tag("gama"), tag("clli"), tag("mdcv")}) {
        if (box.type == t) return true;
      }
      return false;
    });
  }

  // The H.264 decoder configuration: one sequence parameter set, kept for its picture size.
  bool decoderConfiguration(const Box& avcC, Track& track) {
    uint8_t bytes[8];
    if (!payload(avcC, bytes, sizeof bytes) || bytes[0] != 1 || (bytes[5] & 0x1F) != 1) return false;
    track.nalLengthSize = (bytes[4] & 3) + 1;
    size_t length = be16(bytes + 6);
    if (track.nalLengthSize == 3 || length == 0 || length > 1024 || avcC.payloadSize() < 8 + static_cast<int64_t>(length)) {
      return false;
    }
    track.sequenceParameterSet.resize(length);
    return read(avcC.payload + 8, reinterpret_cast<uint8_t*>(track.sequenceParameterSet.data()), length);
  }

  // The HEVC decoder configuration: arrays of parameter sets, one sequence parameter set among
  // them, kept for its picture size.
  bool hevcDecoderConfiguration(const Box& hvcC, Track& track) {
    uint8_t bytes[23];
    if (!payload(hvcC, bytes, sizeof bytes) || bytes[0] != 1) return false;
    track.nalLengthSize = (bytes[21] & 3) + 1;
    if (track.nalLengthSize == 3) return false;
    int64_t at = hvcC.payload + 23;
    int sequenceParameterSets = 0;
    for (int array = 0; array < bytes[22]; ++array) {
      uint8_t head[3];
      if (hvcC.end - at < 3 || !read(at, head, 3)) return false;
      at += 3;
      for (int unit = 0; unit < be16(head + 1); ++unit) {
        uint8_t length[2];
        if (hvcC.end - at < 2 || !read(at, length, 2) || hvcC.end - at - 2 < be16(length)) return false;
        if ((head[0] & 0x3F) == 33) {
          if (++sequenceParameterSets > 1 || be16(length) == 0 || be16(length) > 1024) return false;
          track.sequenceParameterSet.resize(be16(length));
          if (!read(at + 2, reinterpret_cast<uint8_t*>(track.sequenceParameterSet.data()), be16(length))) return false;
        }
        at += 2 + be16(length);
      }
    }
    return sequenceParameterSets == 1;
  }

  // The picture size libavcodec's decoder gives for the track: its parameter set's, unless (H.264)
  // the sample entry names a smaller one within the same macroblocks, which the decoder takes as
  // the container's cropping. Nothing unless the first sample is in the file and begins a key
  // picture under the same parameter set: then libavcodec decodes it.
  std::optional<std::pair<int64_t, int64_t>> pictureSize(const Track& track) {
    auto sps = track.hevc ? readHevcSequenceParameterSet(track.sequenceParameterSet)
                          : readSequenceParameterSet(track.sequenceParameterSet);
    if (!sps || !firstSampleIsKeyPicture(track)) return std::nullopt;
    if (track.hevc) return std::pair{sps->width, sps->height};
    auto align = [](int64_t v) { return (v + 15) & ~int64_t{15}; };
    if (track.width > 0 && track.height > 0 && !sps->croppedAtTopOrLeft && align(track.width) == align(sps->width) &&
        align(track.height) == align(sps->height) && track.width <= sps->width && track.height <= sps->height) {
      return std::pair{track.width, track.height};
    }
    return std::pair{sps->width, sps->height};
  }

  // Walks the NAL units of the first sample by their length fields: a key picture's slice is
  // there (H.264's IDR, HEVC's IRAP), and any sequence parameter set in it is the sample entry's.
  bool firstSampleIsKeyPicture(const Track& track) {
    if (track.firstChunkOffset < 0 || track.firstSampleSize <= 0 || track.firstSampleSize > size_ - track.firstChunkOffset) {
      return false;
    }
    const int64_t end = track.firstChunkOffset + track.firstSampleSize;
    bool keyPicture = false;
    int units = 0;
    for (int64_t at = track.firstChunkOffset; at < end;) {
      uint8_t bytes[6];  // the longest length field and HEVC's two-byte NAL header
      auto header = static_cast<size_t>(track.nalLengthSize + (track.hevc ? 2 : 1));
      if (++units > 64 || end - at < static_cast<int64_t>(header) || !read(at, bytes, header)) return false;
      uint32_t length = 0;
      for (int i = 0; i < track.nalLengthSize; ++i) length = length << 8 | bytes[i];
      if (length < header - track.nalLengthSize || length > end - at - track.nalLengthSize) return false;
      int type = track.hevc ? (bytes[track.nalLengthSize] >> 1) & 0x3F : bytes[track.nalLengthSize] & 0x1F;
      bool sequenceParameterSet = track.hevc ? type == 33 : type == 7 || type == 15;
      if (sequenceParameterSet) {
        // An SPS (or H.264's subset SPS) of its own: the same bytes as the sample entry's, or unknown.
        if ((!track.hevc && type == 15) || length != track.sequenceParameterSet.size()) return false;
        std::string inBand(length, '\0');
        if (!read(at + track.nalLengthSize, reinterpret_cast<uint8_t*>(inBand.data()), length) ||
            inBand != track.sequenceParameterSet) {
          return false;
        }
      }
      keyPicture = keyPicture || (track.hevc ? type >= 16 && type <= 21 : type == 5);
      at += track.nalLengthSize + static_cast<int64_t>(length);
    }
    return keyPicture;
  }

  // The metadata box, in its ISO form (version and flags first) or QuickTime's: libavformat
  // reads it from its handler on.
  bool meta(const Box& box, int depth) {
    uint8_t bytes[12];
    if (!payload(box, bytes, 12)) return false;
    if (be32(bytes + 4) == tag("hdlr")) return foreign(box, box.payload, depth);
    if (be32(bytes) == 0 && be32(bytes + 8) == tag("hdlr")) return foreign(box, box.payload + 4, depth);
    return false;
  }

  // Boxes this reader does not interpret (user data, metadata, their items), looked through for
  // what libavformat would act on in them.
  bool foreign(const Box& parent, int64_t from, int depth) {
    return children(
        parent, from, depth,
        [this](const Box& box, int d) {
          if (actedOnAnywhere(box.type)) return false;
          if (box.type == tag("udta") || box.type == tag("ilst")) return foreign(box, box.payload, d);
          if (box.type == tag("meta")) return meta(box, d);
          if (box.type == tag("hdlr")) {
            uint8_t bytes[12];
            return payload(box, bytes, 12) && !mediaHandler(be32(bytes + 8));
          }
          return true;
        },
        true);
  }

  Mp4Headers::Answer decide() {
    Mp4Headers::Answer answer;
    if (!mvhd_ || tracks_.empty()) return answer;
    const Track* video = nullptr;
    for (const Track& track : tracks_) {
      if (track.handler == tag("vide")) {
        if (video != nullptr) return answer;  // which one libavformat would take is not mirrored
        video = &track;
      } else if (track.handler != tag("soun")) {
        return answer;
      }
    }
    if (video == nullptr) {
      answer.verdict = Mp4Headers::Verdict::notVideo;
      return answer;
    }
    // libavformat's format duration: the movie header's, rounded to the nearest microsecond.
    if (timeScale_ == 0 || timeScale_ > INT32_MAX || movieDuration_ == 0) return answer;
    auto size = pictureSize(*video);
    if (!size) return answer;
    // As av_rescale does it: whole units of the time scale apart, so that nothing overflows.
    const uint64_t perSecond = 1000000;
    uint64_t whole = movieDuration_ / timeScale_;
    uint64_t part = (movieDuration_ % timeScale_ * perSecond + timeScale_ / 2) / timeScale_;
    if (whole > (static_cast<uint64_t>(INT64_MAX) - part) / perSecond) return answer;
    uint64_t micros = whole * perSecond + part;
    answer.verdict = Mp4Headers::Verdict::video;
    answer.width = size->first;
    answer.height = size->second;
    answer.durationMicroseconds = static_cast<int64_t>(micros);
    return answer;
  }

  const Source& source_;
  int64_t size_;
  int64_t bytesRead_ = 0;
  uint8_t block_[4096];
  int64_t blockStart_ = 0;
  int64_t blockSize_ = 0;
  int boxes_ = 0;
  bool picture_ = false;
  bool moov_ = false;
  bool samples_ = false;
  bool mvhd_ = false;
  uint32_t timeScale_ = 0;
  uint64_t movieDuration_ = 0;
  std::vector<Track> tracks_;
};

}  // namespace

bool Mp4Headers::pictureBrand(std::string_view brand) {
  // HEIF's pictures and picture sequences (ISO/IEC 23008-12) and AVIF's.
  for (std::string_view picture : {"mif1", "mif2", "msf1", "miaf", "heic", "heix", "heim", "heis", "hevc", "hevx",
                                   "hevm", "hevs", "avci", "avcs", "jpeg", "jpgs", "avif", "avis", "avio"}) {
    if (brand == picture) return true;
  }
  return false;
}

Mp4Headers::Answer Mp4Headers::read(int fd, int64_t size) {
  if (fd < 0 || size < 0) return {};
  FileSource source(fd);
  return Parser(source, size).run();
}

Mp4Headers::Answer Mp4Headers::read(std::string_view bytes) {
  MemorySource source(bytes);
  return Parser(source, static_cast<int64_t>(bytes.size())).run();
}

}  // namespace nuvrel
