#pragma once
// DICOM shapes that cost a reader more than their bytes, written byte by byte
// (DCMTK's writer would neither write them nor recurse safely): meta headers
// DCMTK reads another way than a plain walk does, hiding a deep nest; counts
// of empty items, zero-length elements and empty fragments; deflated objects
// of many items or of a high ratio; JPEG frames of many cheap scans. For the
// fuzz run's seed programs and for
// tests that need the same shapes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zek::fuzz::seeds {

using Bytes = std::vector<uint8_t>;

inline constexpr const char kImplicitLittle[] = "1.2.840.10008.1.2";
inline constexpr const char kExplicitLittle[] = "1.2.840.10008.1.2.1";
inline constexpr const char kDeflated[] = "1.2.840.10008.1.2.1.99";

// Preamble, "DICM", a meta header (group length first) naming `syntaxUid`,
// then `dataset`.
Bytes WithMeta(const Bytes& dataset, const std::string& syntaxUid);
// The dataset of a Part 10 object whose meta header starts with its group
// length (as WithMeta and DCMTK write it); empty when it has none.
Bytes DatasetOf(const Bytes& object);
// Raw deflate (no zlib header), as the deflated transfer syntax holds it.
Bytes Deflate(const Bytes& bytes);

// The three ways DCMTK reads a meta header otherwise than its group 0002 says:
enum class MetaTrick {
  kGroupLengthOfEightBytes,  // (0002,0000) with a value length of 8: DCMTK still
                             // ends the meta header by it, before the syntax UID
  kWrappedGroupLength,       // 0xFFFFFFF4: DCMTK's length + 12 wraps to 0, its
                             // meta header ends after 12 bytes, and it guesses
                             // the dataset's syntax from (0002,0001)
  kSyntaxInMetaSequence,     // a Transfer Syntax UID inside a sequence of the
                             // meta header: DCMTK's depth-first search takes it
};
// An object whose meta header names implicit VR little endian for a walk of
// group 0002, where the dataset is one flat element of k * 64 KiB; DCMTK reads
// the same bytes as explicit VR little endian and finds `depth` sequences
// nested in each other (no delimiters: it recurses as it reads).
Bytes HiddenNest(MetaTrick trick, int depth);
// An object whose meta header names implicit VR little endian in group 0002
// and the deflated syntax inside a meta sequence (DCMTK takes that one):
// `dataset` (explicit VR little endian) deflated behind a first stored block
// that makes the stream read, as implicit VR, as one flat element of the rest.
Bytes HiddenDeflate(const Bytes& dataset);

// An explicit VR little endian dataset with, before its pixel data (or at
// its end): one sequence of `items` empty items; `elements` zero-length
// elements of ascending private tags; a Content Sequence nested `depth` deep.
Bytes WithEmptyItems(const Bytes& dataset, size_t items);
Bytes WithZeroLengthElements(const Bytes& dataset, size_t elements);
Bytes WithNest(const Bytes& dataset, int depth);
// The same with, after its group 0008 (so in order), `creators` private
// creators (LO texts of `length` bytes) of
// the odd groups from 0009 on, 240 to a group, then `elements` empty elements
// of the last group that its creators reserve (or, `unreserved`, elements
// (gggg,0100-0FFF) of the groups after it, which none can): DCMTK searches an item's creators for
// each private element and keeps the creator's text in each one reserved.
Bytes WithPrivateCreators(const Bytes& dataset, size_t creators, size_t length, size_t elements, bool unreserved);
// The same with a private creator (`group`,0010) of `length` bytes first, and
// `elements` zero-length elements before its pixel data: the creator is the
// item's greatest tag until the pixel data, and DCMTK's item offers its cache
// of creators the greatest element after each one it reads, so the cache
// takes the creator, text and all, once per element.
Bytes WithGreatestCreator(const Bytes& dataset, uint16_t group, size_t length, size_t elements);
// The same with a private creator (0009,0010) of `length` bytes after group
// 0008, then `count` empty elements of the same tag: DCMTK drops each, and
// its item offers its cache the one of that tag it keeps, the first.
Bytes WithRepeatedCreator(const Bytes& dataset, size_t length, size_t count);
// The same with `creators` private creators (0001,0010...) of `length` bytes
// first and `elements` empty elements (0001,1000...) they reserve (256 each):
// a group DICOM calls invalid, whose creators DCMTK takes and looks up all
// the same.
Bytes WithInvalidGroupCreators(const Bytes& dataset, size_t creators, size_t length, size_t elements);
// An implicit VR little endian object: a private creator after a greater tag
// (DCMTK's item never takes it), then an element its private dictionary
// calls a sequence under that creator, of 8 bytes that are no item, then
// `depth` sequences nested in each other. DCMTK reads that element as a
// value and recurses into the nest; a walk that took the creator would read
// a sequence there and end.
Bytes HiddenPrivateSequence(int depth);
// The same with `count` empty headers of one tag with a VR DCMTK does not
// know ("ZZ"), whose reader formats a warning for each.
Bytes WithUnknownVRHeaders(const Bytes& dataset, uint16_t group, uint16_t element, size_t count);
// An encapsulated dataset with `fragments` empty fragments after its last one.
Bytes WithEmptyFragments(const Bytes& dataset, size_t fragments);
// An explicit VR dataset with an Encapsulated Document (0042,0011) of
// `bytes` zeros before its pixel data: a deflated object of high ratio.
Bytes WithZeroDocument(const Bytes& dataset, size_t bytes);

// A progressive JPEG stream of rows x columns 8-bit grey samples whose every
// scan is a few bytes, yet walks every block of the frame: a quantisation
// table, an AC table of one symbol (a run of 16384 end of bands and more),
// then `scans` scans of the first band, each of such runs over every block
// (the first codes, the others refine). The unit a fuzzer repeats.
Bytes ProgressiveJpeg(unsigned rows, unsigned columns, unsigned scans);

}  // namespace zek::fuzz::seeds
