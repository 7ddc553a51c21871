#pragma once
// Pixel data comes from media and scripts: what the codecs and our own steps
// trust of it is checked here, in the one place every step takes it from.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcxfer.h>

namespace zek::kettridge {

// The item's pixel data element; null when there is none or when it was read
// under another VR (then it is some other class than pixel data).
DcmPixelData* PixelDataOf(DcmItem& item);

// RLE fragments as the codec trusts them: the offset table, then one fragment
// per frame, each with a header of 1-15 segments whose offsets start after the
// header, rise, and stay inside the fragment.
bool RleFramesWellFormed(DcmPixelSequence& sequence, Sint32 frames);

// False when the item's pixel data element is not pixel data, or is RLE
// (`xfer`) whose fragments are malformed; an item without pixel data passes.
bool PixelDataWellFormed(DcmItem& item, E_TransferSyntax xfer);

}  // namespace zek::kettridge
