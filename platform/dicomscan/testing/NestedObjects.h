#pragma once
// Test support: DICOM objects nesting sequences to a given depth, written byte
// by byte (DCMTK's writer would recurse as deep as its reader), and raw
// deflate as DCMTK's deflated transfer syntax uses it.
#include <cstdint>
#include <string>
#include <vector>

namespace zek::dicomscan::testing {

enum class Encoding { ExplicitLittle, ImplicitLittle, ExplicitBig };

struct NestSpec {
  Encoding encoding = Encoding::ExplicitLittle;
  int depth = 3;
  bool definedLengths = false;
  // The outermost sequence's VR when not SQ ("UN", or one DCMTK does not know),
  // with undefined length: DCMTK reads its content as an implicit VR little
  // endian sequence. Explicit encodings only.
  const char* outerVr = nullptr;
};

// A dataset: SOP Class UID, Patient Name, Content Sequence nested `depth` levels.
std::vector<uint8_t> NestedDataset(const NestSpec& spec);
// Preamble, "DICM", a meta header naming `syntaxUid`, then `dataset`.
std::vector<uint8_t> WithMeta(const std::vector<uint8_t>& dataset, const std::string& syntaxUid);
// Meta headers DCMTK reads otherwise than a walk of their group numbers and
// group length would (and a sound one).
enum class MetaShape {
  Sound,
  GroupLengthOf8Bytes,        // (0002,0000) with a value length of 8
  GroupLengthWrapping,        // a group length of 0xFFFFFFF4 (its reader adds 12 in 32 bits)
  SyntaxInSequence,           // explicit VR named inside a meta sequence, implicit VR at the top
  DeflatedSyntaxInSequence,   // the deflated syntax named inside a meta sequence
  SyntaxTwice,                // (0002,0010) twice at the top
};
// Preamble, "DICM", a meta header of `shape` naming `syntaxUid` at its top, then `dataset`.
std::vector<uint8_t> WithMetaShape(const std::vector<uint8_t>& dataset, const std::string& syntaxUid, MetaShape shape);
// An undefined-length sequence (0040,A730) of `count` empty items (explicit VR little endian).
std::vector<uint8_t> EmptyItems(size_t count);
// `count` empty private elements (LO, explicit VR little endian) of the odd
// groups from 0009 on, in ascending or descending order of their tags.
std::vector<uint8_t> EmptyElements(size_t count, bool descending);
// The same in ascending order, of a VR DCMTK does not know ("ZZ", which it
// reads with a 32-bit length as it reads OB).
std::vector<uint8_t> EmptyElementsOfUnknownVR(size_t count);
// `count` empty element headers of one tag, each with a VR DCMTK does not
// know ("ZZ", with its 32-bit length).
std::vector<uint8_t> EmptyHeadersOfUnknownVR(uint16_t group, uint16_t element, size_t count);
// `creators` private creators (LO, each a text of `length` bytes) of the odd
// groups from 0009 on, 240 to a group, then `elements` empty private elements
// (LO) of the last group: those its creators reserve, in ascending order, or
// with `unreserved` elements (gggg,0100-0FFF) of the groups after it, which no
// creator can reserve.
std::vector<uint8_t> PrivateCreators(size_t creators, size_t length, size_t elements, bool unreserved);
// Raw deflate (no zlib header), as the deflated transfer syntax holds it.
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& bytes);
// Raw deflate of `head`, `zeros` zero bytes and `tail`, without holding the zeros.
std::vector<uint8_t> DeflateWithZeros(const std::vector<uint8_t>& head, uint64_t zeros, const std::vector<uint8_t>& tail);
// An explicit VR little endian element.
void PutElement(std::vector<uint8_t>& out, uint16_t group, uint16_t element, const char vr[2], const std::vector<uint8_t>& value);

}  // namespace zek::dicomscan::testing
