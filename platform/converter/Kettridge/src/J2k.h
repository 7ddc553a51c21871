#pragma once
// JPEG 2000 pixel data, which DCMTK has no codec for: our encoder and decoder
// between native and encapsulated pixel data.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

namespace zek::kettridge {

inline bool IsJ2k(E_TransferSyntax x) { return x == EXS_JPEG2000 || x == EXS_JPEG2000LosslessOnly; }

// Replaces JPEG 2000 pixel data by native pixel data (little endian); true
// when the dataset was not JPEG 2000 to begin with.
bool J2kToNative(DcmDataset& dataset);
// Native pixel data to JPEG 2000, one fragment per frame with an offset table.
bool NativeToJ2k(DcmDataset& dataset, bool irreversible, int ratio);

}  // namespace zek::kettridge
