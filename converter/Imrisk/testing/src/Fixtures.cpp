/*
 * Makes DICOM files in memory with DCMTK, reshapes their compressed fragments and reads results
 * back for comparison. MakeDicom fills a dataset with attributes and native pixels, compresses it
 * if the transfer syntax asks for that, and serialises it through Write. ParseDicom is the way
 * back in, shared by RebuildFragments, FirstFragment and ReadDicom. Codec registration is
 * process-wide and is requested by MakeDicom and ReadDicom, since both may change the pixel
 * representation; the fragment helpers just move compressed bytes. Convert runs the converter,
 * while DecodeJpeg and DecodeJ2k drive codec classes directly to check the streams.
 */
#include <ImriskFixtures/Fixtures.h>

#include <cstdlib>
#include <cstring>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <dcmtk/dcmjpeg/djcparam.h>
#include <dcmtk/dcmjpeg/djdijg12.h>
#include <dcmtk/dcmjpeg/djdijg16.h>
#include <dcmtk/dcmjpeg/djdijg8.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <Imrisk/ZekIVImageConverterEngine.h>
#include <Kettridge/ZekDSDicomConverter.h>

#include <openjpeg.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace zek::imrisk::testing {

namespace {

// Serialises into a buffer of the calculated length plus 4096 bytes of headroom, then cuts it to
// what was written. The caller picks `xfer`, and the dataset must already hold its pixels in that
// syntax.
std::vector<char> Write(DcmFileFormat& file, E_TransferSyntax xfer) {
  std::vector<char> out(file.calcElementLength(xfer, EET_ExplicitLength) + 4096);
  DcmOutputBufferStream os(out.data(), static_cast<offile_off_t>(out.size()));
  // DCMTK elements keep progress state for resumable transfers, so each write or read is bracketed
  // by transferInit and transferEnd.
  file.transferInit();
  file.write(os, xfer, EET_ExplicitLength, nullptr);
  file.transferEnd();
  void* data;
  offile_off_t n;
  // `data` points back into `out`, so the byte count is all that is needed here.
  os.flushBuffer(data, n);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

// Reads from the caller's bytes in place. Shared by the functions that take a finished file apart.
bool ParseDicom(const std::vector<char>& dicom, DcmFileFormat& file) {
  DcmInputBufferStream in;
  in.setBuffer(dicom.data(), static_cast<offile_off_t>(dicom.size()));
  // Marks the buffer as the whole input. Without it the parser would treat running out of bytes as
  // a pause to wait for more data.
  in.setEos();
  file.transferInit();
  OFCondition c = file.read(in);
  file.transferEnd();
  return c.good();
}

// A repeatable pattern that wraps at the stored range, so a test can recompute the expected value
// of a sample. `index` counts samples within one frame; the frame term shifts the pattern so that
// successive frames differ.
unsigned FixtureValue(const DicomSpec& s, size_t index, int frame) {
  unsigned maxValue = (1u << s.bitsStored) - 1;
  // Signed fixtures stay within the positive half so that sign extension
  // never matters to a comparison of stored bits.
  if (s.signedPixels) maxValue >>= 1;
  // With 8 stored bits, sample 40 of frame 0 is 280 & 255 = 24, and sample 0 of frame 1 is 13.
  // Signed data masks with 127 instead.
  if (s.bitsAllocated == 8) return static_cast<unsigned>((index * 7 + static_cast<size_t>(frame) * 13) & maxValue);
  return static_cast<unsigned>((index * 37 + static_cast<size_t>(frame) * 101) & maxValue);
}

// The order matters: the attributes describing the pixels come first because the encoder reads
// them, then native pixels, then compression, then the overriding Rows and Columns, and
// serialising last.
std::vector<char> MakeDicom(const DicomSpec& s) {
  // chooseRepresentation looks codecs up in DCMTK's global list, so they have to be registered
  // before it. The static that follows adds the JPEG-LS encoders once per process and removes them
  // at exit.
  ZekDSRegisterCodecs();
  // The product only decodes JPEG-LS; fixtures are encoded too.
  static const bool jpegLs = (DJLSEncoderRegistration::registerCodecs(),
                              std::atexit([] { DJLSEncoderRegistration::cleanup(); }), true);
  (void)jpegLs;
  DcmFileFormat file;
  DcmDataset* d = file.getDataset();
  char uid[100];
  d->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  // The three identifiers share one buffer, which works because each value is copied into its
  // element before the next call overwrites it. They are fresh on each call, so two files from the
  // same spec are not byte-identical.
  d->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
  d->putAndInsertString(DCM_StudyInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_STUDY_UID_ROOT));
  d->putAndInsertString(DCM_SeriesInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_SERIES_UID_ROOT));
  d->putAndInsertString(DCM_Modality, "OT");
  d->putAndInsertString(DCM_PatientName, "Fixture^Test");
  d->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(s.rows));
  d->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(s.columns));
  d->putAndInsertUint16(DCM_SamplesPerPixel, static_cast<Uint16>(s.samples));
  d->putAndInsertString(DCM_PhotometricInterpretation,
                        !s.photometric.empty() ? s.photometric.c_str() : (s.samples == 3 ? "RGB" : "MONOCHROME2"));
  // std::to_string writes six decimals, so a center of 40 is stored as "40.000000".
  if (s.windowWidth > 0) {
    d->putAndInsertString(DCM_WindowCenter, std::to_string(s.windowCenter).c_str());
    d->putAndInsertString(DCM_WindowWidth, std::to_string(s.windowWidth).c_str());
  }
  if (s.iconRows > 0) {
    DcmItem* icon = nullptr;
    d->findOrCreateSequenceItem(DCM_IconImageSequence, icon, 0);
    icon->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(s.iconDeclaredRows > 0 ? s.iconDeclaredRows : s.iconRows));
    icon->putAndInsertUint16(DCM_Columns,
                             static_cast<Uint16>(s.iconDeclaredColumns > 0 ? s.iconDeclaredColumns : s.iconColumns));
    icon->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    icon->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    icon->putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(s.iconBitsAllocated));
    icon->putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(s.iconBitsAllocated));
    icon->putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(s.iconBitsAllocated - 1));
    icon->putAndInsertUint16(DCM_PixelRepresentation, 0);
    // The data follows the real icon size, whatever was declared. With iconRows 64 and
    // iconDeclaredRows 128, the icon's header claims twice the rows its data holds.
    const size_t n = static_cast<size_t>(s.iconRows) * s.iconColumns;
    if (s.iconBitsAllocated == 8) {
      std::vector<Uint8> px(n);
      // Wraps at 256: pixel 86 holds 258 - 256 = 2.
      for (size_t i = 0; i < n; ++i) px[i] = static_cast<Uint8>(i * 3);
      icon->putAndInsertUint8Array(DCM_PixelData, px.data(), static_cast<unsigned long>(n));
    } else {
      std::vector<Uint16> px(n);
      for (size_t i = 0; i < n; ++i) px[i] = static_cast<Uint16>(i * 3);
      icon->putAndInsertUint16Array(DCM_PixelData, px.data(), static_cast<unsigned long>(n));
    }
  }
  // 0 means interleaved samples (R, G, B of one pixel together), the layout the ramp below assumes
  // when it divides by the sample count.
  if (s.samples == 3) d->putAndInsertUint16(DCM_PlanarConfiguration, 0);
  d->putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(s.bitsAllocated));
  d->putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(s.bitsStored));
  d->putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(s.highBit >= 0 ? s.highBit : s.bitsStored - 1));
  if (s.rescale) {
    d->putAndInsertString(DCM_RescaleSlope, std::to_string(s.rescaleSlope).c_str());
    d->putAndInsertString(DCM_RescaleIntercept, std::to_string(s.rescaleIntercept).c_str());
  }
  if (!s.imageType.empty()) d->putAndInsertString(DCM_ImageType, s.imageType.c_str());
  if (!s.pixelSpacing.empty()) d->putAndInsertString(DCM_PixelSpacing, s.pixelSpacing.c_str());
  if (s.paletteDataEntries > 0) {
    // Entry count, first mapped pixel value and bits per entry. It says 256 even when
    // paletteDataEntries makes the tables shorter or longer.
    const Uint16 descriptor[3] = {256, 0, 16};
    std::vector<Uint16> lut(static_cast<size_t>(s.paletteDataEntries));
    // Multiplying by 257 spreads 8-bit indices over 16 bits: 1 gives 257 and 255 gives 65535. The
    // three tables are equal, so the palette is a grey ramp.
    for (size_t i = 0; i < lut.size(); ++i) lut[i] = static_cast<Uint16>(i * 257);
    const DcmTagKey tables[3][2] = {
        {DCM_RedPaletteColorLookupTableDescriptor, DCM_RedPaletteColorLookupTableData},
        {DCM_GreenPaletteColorLookupTableDescriptor, DCM_GreenPaletteColorLookupTableData},
        {DCM_BluePaletteColorLookupTableDescriptor, DCM_BluePaletteColorLookupTableData},
    };
    for (const auto& t : tables) {
      d->putAndInsertUint16Array(t[0], descriptor, 3);
      d->putAndInsertUint16Array(t[1], lut.data(), static_cast<unsigned long>(lut.size()));
    }
  }
  d->putAndInsertUint16(DCM_PixelRepresentation, s.signedPixels ? 1 : 0);
  if (s.frames > 1) d->putAndInsertString(DCM_NumberOfFrames, std::to_string(s.frames).c_str());
  if (s.cine) d->putAndInsertString(DCM_FrameTime, "33.3");
  if (s.recordedLossyRatio > 0) {
    d->putAndInsertString(DCM_LossyImageCompression, "01");
    d->putAndInsertString(DCM_LossyImageCompressionRatio, std::to_string(s.recordedLossyRatio).c_str());
  }
  size_t perFrame = static_cast<size_t>(s.rows) * s.columns * s.samples;
  size_t count = perFrame * s.frames;
  // `i` runs over all frames; the remainder by perFrame is the sample within its frame and the
  // quotient is the frame.
  auto value = [&](size_t i) {
    if (s.rampHigh <= s.rampLow) return FixtureValue(s, i % perFrame, static_cast<int>(i / perFrame));
    // Drops the sample, then the row, so all samples of a pixel get the same value. With 3 samples
    // and 64 columns, i = 5 is in column 1.
    size_t column = i % perFrame / static_cast<size_t>(s.samples) % static_cast<size_t>(s.columns);
    // Integer interpolation: from 0 to 630 over 64 columns, column 1 gives 630 * 1 / 63 = 10 and
    // column 63 gives 630. The max avoids dividing by zero for a single column, which then holds
    // rampLow.
    return static_cast<unsigned>(s.rampLow + (s.rampHigh - s.rampLow) * static_cast<int>(column) / std::max(1, s.columns - 1));
  };
  // Each value in its stored bits, which end at the high bit.
  const int highBit = s.highBit >= 0 ? s.highBit : s.bitsStored - 1;
  // 12 stored bits with high bit 15 give a shift of 4, so 0xABC is stored as 0xABC0. The default
  // high bit gives 0, and the max keeps the shift from going negative.
  const unsigned shift = static_cast<unsigned>(std::max(0, highBit + 1 - s.bitsStored));
  // Also cuts negative ramp values to two's complement in the stored bits: -100 in 8 bits becomes
  // 156.
  const unsigned mask = s.bitsStored >= 32 ? ~0u : (1u << s.bitsStored) - 1;
  auto word = [&](size_t i) { return (value(i) & mask) << shift; };
  if (s.bitsAllocated == 8) {
    std::vector<Uint8> px(count);
    for (size_t i = 0; i < count; ++i) px[i] = static_cast<Uint8>(word(i));
    d->putAndInsertUint8Array(DCM_PixelData, px.data(), static_cast<unsigned long>(count));
  } else {
    std::vector<Uint16> px(count);
    for (size_t i = 0; i < count; ++i) px[i] = static_cast<Uint16>(word(i));
    d->putAndInsertUint16Array(DCM_PixelData, px.data(), static_cast<unsigned long>(count));
  }
  DcmXfer x(s.transferSyntax.c_str());
  E_TransferSyntax xfer = x.getXfer();
  if (x.isEncapsulated()) {
    // Point transform 0 discards no low bits, which keeps this mode lossless.
    DJ_RPLossless lossless(6, 0);
    DJ_RPLossy lossy(90);
    // Stays null for other encapsulated syntaxes such as JPEG-LS, which leaves the settings to the
    // codec's defaults.
    const DcmRepresentationParameter* p = nullptr;
    if (xfer == EXS_JPEGProcess14SV1) p = &lossless;
    if (xfer == EXS_JPEGProcess1 || xfer == EXS_JPEGProcess2_4) p = &lossy;
    d->chooseRepresentation(xfer, p);
  }
  // Has to follow chooseRepresentation: the encoder takes the image size from these attributes and
  // would otherwise use the declared size as the real one.
  if (s.declaredRows > 0) d->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(s.declaredRows));
  if (s.declaredColumns > 0) d->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(s.declaredColumns));
  file.getMetaInfo()->putAndInsertString(DCM_TransferSyntaxUID, x.getXferID());
  return Write(file, xfer);
}

// Swaps the pixel data element for a new sequence and keeps the rest of the dataset. The
// compressed bytes are not decoded, so `change` may produce streams no codec accepts.
std::vector<char> RebuildFragments(const std::vector<char>& dicom, const FragmentChange& change) {
  DcmFileFormat file;
  if (!ParseDicom(dicom, file)) return {};
  DcmDataset* d = file.getDataset();
  E_TransferSyntax xfer = d->getOriginalXfer();
  DcmElement* e = nullptr;
  DcmPixelSequence* seq = nullptr;
  // Fails for native pixel data, which has no fragment sequence in the file's own syntax.
  if (d->findAndGetElement(DCM_PixelData, e).bad() ||
      static_cast<DcmPixelData*>(e)->getEncapsulatedRepresentation(xfer, nullptr, seq).bad())
    return {};
  auto rebuilt = std::make_unique<DcmPixelSequence>(DcmTag(DCM_PixelData, EVR_OB));
  // Item 0 of an encapsulated sequence is the offset table. DICOM lets it be empty, which avoids
  // recomputing offsets for the new fragments.
  rebuilt->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));
  // Starts at 1 to pass over the old offset table, hence the `i - 1` handed to `change`.
  for (unsigned long i = 1; i < seq->card(); ++i) {
    DcmPixelItem* item = nullptr;
    Uint8* bytes = nullptr;
    seq->getItem(item, i);
    item->getUint8Array(bytes);
    const std::vector<uint8_t> fragment(bytes, bytes + item->getLength());
    std::vector<std::vector<uint8_t>> parts;
    if (!change(i - 1, fragment, parts)) return {};
    // An empty `parts` drops the fragment, and several parts become consecutive fragments. The
    // sequence owns the inserted items, so an early return frees them with `rebuilt`.
    for (std::vector<uint8_t>& part : parts) {
      if (part.size() % 2) part.push_back(0);
      auto* piece = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
      piece->putUint8Array(part.data(), static_cast<unsigned long>(part.size()));
      rebuilt->insert(piece);
    }
  }
  auto* pixels = new DcmPixelData(DCM_PixelData);
  pixels->putOriginalRepresentation(xfer, nullptr, rebuilt.release());
  // Replaces the old element, which takes `seq` and its items with it; neither may be used after
  // this.
  d->insert(pixels, true);
  return Write(file, xfer);
}

std::vector<char> SplitFragments(const std::vector<char>& dicom) {
  return RebuildFragments(dicom, [](size_t, const std::vector<uint8_t>& fragment, std::vector<std::vector<uint8_t>>& parts) {
    // Dividing by 4 before doubling keeps the first half even, so no padding byte lands in the
    // middle of the stream: 10 bytes split into 4 and 6. A 2-byte fragment gives an empty first
    // part.
    const auto half = fragment.begin() + static_cast<std::ptrdiff_t>(fragment.size() / 4 * 2);
    parts.emplace_back(fragment.begin(), half);
    parts.emplace_back(half, fragment.end());
    return true;
  });
}

std::vector<char> FirstFragment(const std::vector<char>& dicom) {
  DcmFileFormat file;
  if (!ParseDicom(dicom, file)) return {};
  DcmElement* e = nullptr;
  if (file.getDataset()->findAndGetElement(DCM_PixelData, e).bad()) return {};
  DcmPixelSequence* seq = nullptr;
  if (static_cast<DcmPixelData*>(e)->getEncapsulatedRepresentation(file.getDataset()->getOriginalXfer(), nullptr, seq).bad())
    return {};
  DcmPixelItem* item = nullptr;
  Uint8* bytes = nullptr;
  // Item 0 is the offset table, so the first fragment is item 1.
  if (seq->getItem(item, 1).bad() || item->getUint8Array(bytes).bad()) return {};
  std::vector<char> out(reinterpret_cast<char*>(bytes), reinterpret_cast<char*>(bytes) + item->getLength());
  // Fragments are padded to even length; a JPEG stream ends at its EOI.
  while (out.size() > 2 && !(static_cast<unsigned char>(out[out.size() - 2]) == 0xFF &&
                             static_cast<unsigned char>(out.back()) == 0xD9))
    out.pop_back();
  return out;
}

// Attributes that are absent leave their text fields as they were. Pixels that can't be
// decompressed leave `pixels` untouched and the result is still true, so a test of pixel content
// must check that it isn't empty.
bool ReadDicom(const std::vector<char>& dicom, DicomFacts& f) {
  ZekDSRegisterCodecs();
  DcmFileFormat file;
  if (!ParseDicom(dicom, file)) return false;
  DcmDataset* d = file.getDataset();
  OFString v;
  // Taken from the meta header, so it names the syntax the file was written in, not the one the
  // pixels are decompressed to below.
  if (file.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, v).good()) f.transferSyntax = v.c_str();
  Uint16 u = 0;
  if (d->findAndGetUint16(DCM_Rows, u).good()) f.rows = u;
  if (d->findAndGetUint16(DCM_Columns, u).good()) f.columns = u;
  Sint32 n = 1;
  d->findAndGetSint32(DCM_NumberOfFrames, n);
  f.frames = n;
  if (d->findAndGetOFString(DCM_LossyImageCompression, v).good()) f.lossy = v.c_str();
  if (d->findAndGetOFString(DCM_Modality, v).good()) f.modality = v.c_str();
  if (d->findAndGetOFString(DCM_SOPClassUID, v).good()) f.sopClass = v.c_str();
  if (d->findAndGetUint16(DCM_BitsStored, u).good()) f.bitsStored = u;
  if (d->findAndGetUint16(DCM_HighBit, u).good()) f.highBit = u;
  if (d->findAndGetUint16(DCM_PixelRepresentation, u).good()) f.pixelRepresentation = u;
  if (d->findAndGetOFString(DCM_RescaleIntercept, v).good()) f.rescaleIntercept = v.c_str();
  if (d->findAndGetOFString(DCM_RescaleSlope, v).good()) f.rescaleSlope = v.c_str();
  if (d->findAndGetOFString(DCM_WindowCenter, v).good()) f.windowCenter = v.c_str();
  // The array form returns all values joined by backslashes; the plain form used for the other
  // strings returns the first value.
  if (d->findAndGetOFStringArray(DCM_ImageType, v).good()) f.imageType = v.c_str();
  if (d->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good()) {
    DcmElement* e = nullptr;
    Uint8* bytes = nullptr;
    if (d->findAndGetElement(DCM_PixelData, e).good() && e->getUint8Array(bytes).good() && bytes != nullptr)
      f.pixels.assign(bytes, bytes + e->getLength());
  }
  return true;
}

Result Convert(const std::vector<char>& input, const std::string& command) {
  Result r;
  char* out = nullptr;
  int length = 0;
  char* text = nullptr;
  // Empty input goes in as a null pointer with length 0.
  r.rc = ZekIVConvertImage(input.empty() ? nullptr : input.data(), static_cast<int>(input.size()), command.c_str(), &out, &length,
                           &text);
  if (text != nullptr) r.explanation = text;
  // Both buffers are released here with free, whatever the return code, after their contents are
  // copied. Freeing null does nothing.
  std::free(text);
  if (r.rc == 1 && out != nullptr) r.output.assign(out, out + length);
  std::free(out);
  return r;
}

std::vector<unsigned char> DecodeJpeg(const std::vector<char>& jpeg, int bits, int rows, int columns, int samples) {
  // Lossy colour is stored as YCbCr and comes back as RGB; lossless colour
  // is stored as it was given.
  bool lossy = false;
  // Looks for the first frame header: FF C0 to FF C2 are lossy modes and FF C3 is lossless. If
  // none is found the stream counts as lossless.
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    auto m = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && m >= 0xC0 && m <= 0xC3) {
      lossy = m != 0xC3;
      break;
    }
  }
  static const DJCodecParameter never(ECC_lossyYCbCr, EDC_never, EUC_never, EPC_default);
  static const DJCodecParameter always(ECC_lossyYCbCr, EDC_always, EUC_never, EPC_default);
  const DJCodecParameter& params = lossy && samples == 3 ? always : never;
  std::vector<char> in(jpeg);
  // A 64 x 64 image with 3 samples of 12 bits needs 64 * 64 * 3 * 2 = 24576 bytes.
  size_t bytes = static_cast<size_t>(rows) * columns * samples * (bits == 8 ? 1 : 2);
  std::vector<unsigned char> out(bytes);
  std::unique_ptr<DJDecoder> codec;
  // Each IJG build handles one sample precision, so the class must suit the stream: 8, up to 12,
  // or up to 16 bits.
  if (bits == 8) codec = std::make_unique<DJDecompressIJG8Bit>(params, OFFalse);
  else if (bits <= 12) codec = std::make_unique<DJDecompressIJG12Bit>(params, OFFalse);
  else codec = std::make_unique<DJDecompressIJG16Bit>(params, OFFalse);
  if (codec->init().bad() ||
      codec->decode(reinterpret_cast<Uint8*>(in.data()), static_cast<Uint32>(in.size()), out.data(), static_cast<Uint32>(bytes),
                    OFFalse).bad())
    return {};
  return out;
}

// OpenJPEG pulls its input through callbacks, so the vector is wrapped in a small cursor that
// read, skip and seek all move.
std::vector<int> DecodeJ2k(const std::vector<char>& codestream) {
  struct Source {
    const std::vector<char>* bytes;
    size_t at = 0;
  } source{&codestream};
  opj_stream_t* stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
  opj_stream_set_user_data(stream, &source, nullptr);
  // OpenJPEG works out how many bytes remain from this length, as it can't ask the callbacks.
  opj_stream_set_user_data_length(stream, codestream.size());
  opj_stream_set_read_function(stream, [](void* buffer, OPJ_SIZE_T n, void* data) -> OPJ_SIZE_T {
    auto* s = static_cast<Source*>(data);
    const size_t left = s->bytes->size() - s->at;
    // -1 is OpenJPEG's end-of-stream signal for a read callback.
    if (left == 0) return static_cast<OPJ_SIZE_T>(-1);
    n = std::min<size_t>(n, left);
    std::memcpy(buffer, s->bytes->data() + s->at, n);
    s->at += n;
    return n;
  });
  opj_stream_set_skip_function(stream, [](OPJ_OFF_T n, void* data) -> OPJ_OFF_T {
    auto* s = static_cast<Source*>(data);
    // Stops at the end: with 100 bytes and the cursor at 90, skipping 20 moves and reports 10.
    const size_t step = std::min<size_t>(static_cast<size_t>(n), s->bytes->size() - s->at);
    s->at += step;
    return static_cast<OPJ_OFF_T>(step);
  });
  opj_stream_set_seek_function(stream, [](OPJ_OFF_T n, void* data) -> OPJ_BOOL {
    auto* s = static_cast<Source*>(data);
    // The position is absolute. One equal to the size is accepted and leaves nothing to read.
    if (n < 0 || static_cast<size_t>(n) > s->bytes->size()) return OPJ_FALSE;
    s->at = static_cast<size_t>(n);
    return OPJ_TRUE;
  });
  // Raw codestreams, not the boxed JP2 file format.
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  opj_image_t* image = nullptr;
  std::vector<int> samples;
  // The calls depend on each other in this order, and the chain stops at the first failure with
  // `samples` still empty. The cleanup below runs either way.
  if (opj_setup_decoder(codec, &parameters) && opj_read_header(stream, codec, &image) && opj_decode(codec, stream, image) &&
      opj_end_decompress(codec, stream) && image->numcomps > 0) {
    const opj_image_comp_t& c = image->comps[0];
    // Uses the component's own width and height, and copies because destroying the image frees
    // `c.data`.
    samples.assign(c.data, c.data + static_cast<size_t>(c.w) * c.h);
  }
  if (image != nullptr) opj_image_destroy(image);
  opj_destroy_codec(codec);
  opj_stream_destroy(stream);
  return samples;
}

}  // namespace zek::imrisk::testing
