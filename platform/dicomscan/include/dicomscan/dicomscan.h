#pragma once
// What a DICOM object read from a disc, an archive or a peer declares, checked
// before DCMTK reads it. DCMTK reads nested sequences by recursion, so an object
// nesting thousands of them overflows the reader's stack (and costs time
// quadratic in the depth before); and it inflates a deflated object as it
// reads, so a value's length field there is trusted before a byte of it was
// seen. Every reader of outside bytes walks the object here first: the walk
// reads element headers as DCMTK does (its own tag and length reader, its own
// choice of element kind), keeps its containers on a list rather than on the
// stack, and skips values, so it costs time linear in the object.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class DcmInputStream;

namespace zek::dicomscan {

// How deep sequences may nest (a sequence in an item of a sequence is depth 2).
// Real objects nest a few levels, structured reports a few tens at most.
inline constexpr int kMaxSequenceDepth = 64;

// What a deflated object may inflate to: a multiple of its own size, at least
// the floor (small objects of smooth images deflate well), never past the cap.
inline constexpr uint64_t kInflateRatio = 64;
inline constexpr uint64_t kInflateFloor = uint64_t{64} << 20;
inline constexpr uint64_t kInflateCap = uint64_t{1} << 30;
uint64_t InflateBudget(uint64_t objectSize);

// What a road may hold for an object it reads: `ratio` times the object's
// size plus `floor` bytes (the fuzz run's amplification oracle judges each
// road by the same figures). The walk charges against it what DCMTK builds
// beyond the object's own bytes: kObjectCost for each element, item and
// fragment, and for a deflated object each inflated byte kInflatedCopies
// times (the inflated copy, the values DCMTK makes of it, the output).
struct ReadBudget {
  uint64_t ratio;
  uint64_t floor;
  uint64_t Of(uint64_t size) const;
};
// The converter's roads (blob, by name, thumbnail, the in-process engine).
inline constexpr ReadBudget kConvertBudget{64, uint64_t{48} << 20};
// The saver's reader.
inline constexpr ReadBudget kSaveReadBudget{16, uint64_t{16} << 20};
// What DCMTK builds for an element, an item or a fragment (an empty item
// costs it about 250 bytes).
inline constexpr uint64_t kObjectCost = 256;
inline constexpr uint64_t kInflatedCopies = 3;
// Each element, item and fragment also costs DCMTK's reader (and the walk
// before it) time, whatever room the budget leaves: one reading walks at most
// one for every kBytesPerObject bytes of the object, above a floor. A plain
// object holds one per eight bytes at most; only a deflated one, whose bytes
// may inflate to many more, reaches the bound.
inline constexpr uint64_t kBytesPerObject = 2;
inline constexpr uint64_t kObjectsFloor = 65536;
// DCMTK's reader formats a warning text for each element header whose VR it
// does not know (logged or not): a stream, its locale and buffers, as much as
// the rest of the header's reading. Such a header counts as this many
// objects against the bound: a plain object (eight bytes a header at least)
// still never reaches it; a deflated one of such headers does four times
// sooner.
inline constexpr uint64_t kUnknownVRObjects = 4;
// DCMTK inserts each element it reads into its item walking back from the
// item's greatest tag: elements in ascending order cost one step each, one
// out of order a step for each greater tag. The steps of one reading are
// bounded by this many per byte of the object, above a floor. So are, apart,
// the steps DCMTK takes searching an item's private creators from the first
// for each private element of the item (real items hold a few creators).
// And each private element a creator reserves holds a copy of the creator's
// text, as does each entry of the item's cache of creators (which takes a
// creator again each time the item offers it one): charged against the
// budget beside kObjectCost.
inline constexpr uint64_t kInsertStepsPerByte = 64;
inline constexpr uint64_t kInsertStepsFloor = uint64_t{1} << 24;

// The longest value the walk reads itself (a private creator, the meta header's
// transfer syntax): such values are short texts; a longer one is refused.
inline constexpr uint32_t kMaxReadValue = 65536;

// A new stream over the object's bytes, positioned at `offset` (null when it
// cannot be had).
using StreamAt = std::function<std::unique_ptr<DcmInputStream>(uint64_t offset)>;

struct Layout {
  uint64_t datasetOffset = 0;                    // where the dataset starts, after the meta header
  E_TransferSyntax xfer = EXS_Unknown;           // the dataset's transfer syntax as declared
  bool deflated = false;                         // the dataset is deflated
  uint64_t inflatedLength = 0;                   // a deflated dataset's length once inflated
};

// Walks an object of `size` bytes (a file with or without preamble and meta
// header, or a bare dataset) as DCMTK's file reader would, and answers why it
// must not be handed to DCMTK: sequences nested past kMaxSequenceDepth, a
// value longer than what follows it (DCMTK makes the block a value declares
// before it reads it), a deflated dataset inflating past InflateBudget(size),
// a value the walk must read that is longer than kMaxReadValue, what DCMTK
// would build of it past `budget` (see ReadBudget), elements out of order past
// the insert steps' bound, and a meta header DCMTK would read otherwise than
// the walk (a group length that is not one 32-bit value or that its reader's
// arithmetic wraps, a transfer syntax named twice or inside a sequence).
// Empty when DCMTK may read it. `untilPixelData`: the reader
// stops at the dataset's pixel data (DCMTK's readUntilTag), so the walk does.
// Where the bytes may be read more than one way (the meta header's group length
// against its group numbers, the declared transfer syntax against what the
// bytes look like), every way is walked.
std::string CheckObject(const StreamAt& at, uint64_t size, bool untilPixelData, Layout* layout = nullptr,
                        const ReadBudget& budget = kConvertBudget);
// The same for an object in memory.
std::string CheckObject(const uint8_t* bytes, size_t length, bool untilPixelData, Layout* layout = nullptr,
                        const ReadBudget& budget = kConvertBudget);
// A file opened once and read through streams at offsets of their own, so that
// what was walked is what is read, and a value DCMTK loads later comes from the
// same file, not from whatever bears the name by then.
class OpenedFile {
 public:
  // Null for what is not a regular file (a FIFO or a device is refused, never
  // waited on). `followLink`: a link at the name is followed (as stat(2)
  // does), else refused (the medium-file rule).
  static std::shared_ptr<const OpenedFile> Open(const char* name, bool followLink);
  ~OpenedFile();
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  int Descriptor() const { return fd_; }
  uint64_t Size() const { return size_; }
  // A stream over the file from `offset`; DCMTK may come back to it for the
  // values it skipped (not once it inflates what it reads).
  static std::unique_ptr<DcmInputStream> Stream(const std::shared_ptr<const OpenedFile>& file, uint64_t offset);

 private:
  OpenedFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  const int fd_;
  const uint64_t size_;
};

// The same walk for an opened file.
std::string CheckFile(const std::shared_ptr<const OpenedFile>& file, bool untilPixelData, Layout* layout = nullptr,
                      const ReadBudget& budget = kConvertBudget);

// Inflates the deflated dataset `bytes` (what follows the meta header) as
// DCMTK would, into `out`; false, with the reason, when it does not inflate or
// would pass `budget` bytes. `out` is sized once, to `budget`, then cut to
// what inflated: pass the length the walk measured (Layout::inflatedLength).
bool InflateDataset(const uint8_t* bytes, size_t length, uint64_t budget, std::vector<uint8_t>& out, std::string* why);

}  // namespace zek::dicomscan
