#pragma once
// Pixel data comes from media and scripts: what the codecs and our own steps
// trust of it is checked here, in the one place every step takes it from.
#include <cstdint>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcxfer.h>

namespace zek::kettridge {

// The fragments of a pixel sequence, the offset table first, in one walk of
// DCMTK's list (fetching the n-th one walks the list from its head).
std::vector<DcmPixelItem*> FragmentsOf(DcmPixelSequence& sequence);

// The item's pixel data element; null when there is none or when it was read
// under another VR (then it is some other class than pixel data).
DcmPixelData* PixelDataOf(DcmItem& item);

// RLE fragments as the codec trusts them: the offset table, then one fragment
// per frame, each with a header of 1-15 segments whose offsets start after the
// header, rise, and stay inside the fragment, and each segment decoding to at
// least `segmentBytes` (the frame's rows x columns; 0 when the object has no
// frame size, which the module's own check refuses).
bool RleFramesWellFormed(DcmPixelSequence& sequence, Sint32 frames, uint64_t segmentBytes);

// The JPEG syntaxes of DCMTK's IJG-based codecs.
bool IsIjgJpeg(E_TransferSyntax xfer);
// The JPEG-LS syntaxes (DCMTK's JPEG-LS codec).
bool IsJpegLs(E_TransferSyntax xfer);
// JPEG-LS frames as what they make the codec hold: each frame's codestream
// (its first fragment and those up to the next frame's first, as
// FrameStartFragments finds them; every fragment when they cannot be told)
// is long enough for its frame of `frameBytes` (kZekDSJpegLsFloorBytes,
// kZekDSJpegLsBytesPerCodeByte).
bool JpegLsFramesWithinBudget(DcmPixelSequence& sequence, Sint32 frames, uint64_t frameBytes);
// Those codecs first scan a frame's first fragment from marker to marker for
// its frame header's precision, and some walks hold that scan for ever. The
// scan here takes the codec's steps exactly: a segment by its length, two
// bytes for RSTn, SOI, EOI and the reserved markers FF03-FFBF, one for a fill
// byte, and it stops where the codec's stops (FF00, FF02, anything that is no
// marker, a precision of 0, the fragment's last four bytes). At TEM (FF01) the
// codec's scan never moves on: Spins. With `imageOnly`, a second start of
// image, an end of image or a scan before the frame header stop it too
// (libjpeg refuses those).
enum class JpegScanEnd { FrameHeader, Stops, Spins };
JpegScanEnd ScanJpegToFrameHeader(const Uint8* data, Uint32 length, bool imageOnly, Uint32* frameHeader = nullptr);
// What the object says a frame holds.
struct JpegFrameLimit {
  uint64_t rows = 0, columns = 0, samples = 0;
  // The object's Bits Allocated; 0 when it has none (the module's own check
  // refuses those).
  uint64_t bitsAllocated = 0;
};
// True when the fragment starts an image and that scan reaches a start of
// frame; with `limit`, one whose header declares the object's frame (its rows,
// columns and samples), and a precision no larger than its Bits Allocated and
// of its sample width (up to 8 for 8 bits, above 8 for 16: the codec picks its
// decoder, and the bits it writes, from the header's precision):
// libjpeg sets up what the header declares (a progressive frame: all of it)
// before DCMTK refuses one larger than the frame. A header the fragment ends
// inside is read on in `next` (the bytes of the fragments after it, as libjpeg
// reads them); one that ends before it is complete is refused.
bool JpegFrameHeaderReachable(const Uint8* data, Uint32 length, const JpegFrameLimit* limit = nullptr, const Uint8* next = nullptr,
                              size_t nextLength = 0);
// JPEG fragments as those codecs trust them: the first one, and every one that
// starts an image, walks to its frame header (within `limit`); no other one
// holds the scan. With `limit`, each frame's codestream (the fragment that
// starts it and those after it up to the next that starts an image) also
// holds no more scans, and makes the codec hold no more, than its bytes allow
// (kZekDSJpegScansPerComponent, kZekDSJpegBytesPerCodeByte).
bool JpegFramesWellFormed(DcmPixelSequence& sequence, const JpegFrameLimit* limit = nullptr);
// One frame's first fragment (from 1, after the offset table), the one the
// codec scans when it decodes that frame.
bool JpegFragmentWellFormed(DcmPixelSequence& sequence, Uint32 fragment, const JpegFrameLimit* limit = nullptr);

// False when the item's pixel data element is not pixel data, or is RLE or
// IJG JPEG (`xfer`) whose fragments are malformed, or JPEG-LS whose frames
// are larger than their codestreams allow; an item without pixel data passes.
bool PixelDataWellFormed(DcmItem& item, E_TransferSyntax xfer);

// An image pixel module as every step reads it.
struct PixelModule {
  Uint16 rows = 0, columns = 0, samples = 1, bitsAllocated = 0, bitsStored = 0, highBit = 0, pixelRepresentation = 0,
         planar = 0;
  OFString photometric;
  Sint32 frames = 1;
  uint64_t frameBytes = 0;  // one native frame
  uint64_t NativeBytes() const { return frameBytes * static_cast<uint64_t>(frames); }
};

// What a step may decode or recompress: the whole object at once, or one frame.
enum class PixelScope { Frame, AllFrames };

// Reads the item's pixel module and checks, in 64 bits, everything a codec or
// our own steps take from it: rows, columns and samples; bits stored within
// bits allocated and ending at the high bit or below it; a frame (or with
// AllFrames every frame) that stays under kZekDSMaxImageBytes decoded as 32-bit
// values of up to three samples; palette lookup tables that hold what their
// descriptors declare; and native pixel data of the transfer syntax `xfer`
// that holds every frame. The native length is the item's own pixel data
// unless `nativeLength` gives the bytes that were loaded elsewhere. Empty when
// sound, else why.
std::string CheckPixelModule(DcmItem& item, E_TransferSyntax xfer, PixelScope scope, PixelModule& m,
                             const uint64_t* nativeLength = nullptr);

// Pixel data inside sequence items (an icon image, at any depth) goes through
// the codecs with the object's own: every item holding some passes the checks
// of the object's module (with AllFrames), and an item that fails is removed
// from its sequence (an emptied sequence with it); with `dropAllBecause`,
// every such item is removed for that reason. The reasons, one per removed
// item.
std::vector<std::string> DropNestedPixelData(DcmItem& item, E_TransferSyntax xfer, const char* dropAllBecause = nullptr);

// The first fragment (from 1, after the offset table) of every frame of an
// encapsulated value: from the offset table, else one fragment per frame when
// the counts agree, else from the start-of-codestream markers the fragments of
// a JPEG or JPEG 2000 value begin with. Empty when they cannot be told.
std::vector<Uint32> FrameStartFragments(DcmPixelSequence& sequence, Sint32 frames, E_TransferSyntax xfer);

}  // namespace zek::kettridge
