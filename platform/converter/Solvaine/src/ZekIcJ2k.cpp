#include <Solvaine/ZekIcJ2k.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>

#include <openjpeg.h>
#include <Pegasus/PegasusQuery.h>

namespace {

struct Buffer {
  std::vector<uint8_t>* out = nullptr;
  const uint8_t* in = nullptr;
  size_t size = 0;
  size_t pos = 0;
};

OPJ_SIZE_T Write(void* data, OPJ_SIZE_T n, void* user) {
  auto* b = static_cast<Buffer*>(user);
  if (b->pos + n > b->out->size()) b->out->resize(b->pos + n);
  std::memcpy(b->out->data() + b->pos, data, n);
  b->pos += n;
  return n;
}
OPJ_SIZE_T Read(void* data, OPJ_SIZE_T n, void* user) {
  auto* b = static_cast<Buffer*>(user);
  if (b->pos >= b->size) return static_cast<OPJ_SIZE_T>(-1);
  size_t k = std::min(n, b->size - b->pos);
  std::memcpy(data, b->in + b->pos, k);
  b->pos += k;
  return k;
}
OPJ_OFF_T Skip(OPJ_OFF_T n, void* user) {
  auto* b = static_cast<Buffer*>(user);
  size_t limit = b->out != nullptr ? SIZE_MAX : b->size;
  if (n < 0 || b->pos + static_cast<size_t>(n) > limit) return -1;
  b->pos += static_cast<size_t>(n);
  if (b->out != nullptr && b->pos > b->out->size()) b->out->resize(b->pos);
  return n;
}
OPJ_BOOL Seek(OPJ_OFF_T n, void* user) {
  auto* b = static_cast<Buffer*>(user);
  size_t limit = b->out != nullptr ? SIZE_MAX : b->size;
  if (n < 0 || static_cast<size_t>(n) > limit) return OPJ_FALSE;
  b->pos = static_cast<size_t>(n);
  if (b->out != nullptr && b->pos > b->out->size()) b->out->resize(b->pos);
  return OPJ_TRUE;
}

void Quiet(const char*, void*) {}

}  // namespace

bool ZekIcJ2kEncode(const ZekIcJ2kImage& im, bool irreversible, int ratio, std::vector<uint8_t>& out) {
  if (im.nColumns < 1 || im.nRows < 1 || (im.nComponents != 1 && im.nComponents != 3) || im.nPrecision < 1 ||
      im.nPrecision > 16)
    return false;
  uint64_t count = static_cast<uint64_t>(im.nColumns) * im.nRows * im.nComponents;
  if (count * 4 > kZekIcMaxImageBytes || im.samples.size() != count) return false;
  opj_image_cmptparm_t parms[3] = {};
  for (int c = 0; c < im.nComponents; ++c) {
    parms[c].dx = parms[c].dy = 1;
    parms[c].w = static_cast<OPJ_UINT32>(im.nColumns);
    parms[c].h = static_cast<OPJ_UINT32>(im.nRows);
    parms[c].prec = static_cast<OPJ_UINT32>(im.nPrecision);
    parms[c].sgnd = im.bSigned ? 1 : 0;
  }
  opj_image_t* image = opj_image_create(static_cast<OPJ_UINT32>(im.nComponents), parms,
                                        im.nComponents == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
  if (image == nullptr) return false;
  image->x1 = static_cast<OPJ_UINT32>(im.nColumns);
  image->y1 = static_cast<OPJ_UINT32>(im.nRows);
  size_t plane = static_cast<size_t>(im.nColumns) * im.nRows;
  for (int c = 0; c < im.nComponents; ++c) std::memcpy(image->comps[c].data, im.samples.data() + c * plane, plane * 4);
  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  p.irreversible = irreversible ? 1 : 0;
  p.tcp_numlayers = 1;
  p.tcp_rates[0] = irreversible && ratio > 1 ? static_cast<float>(ratio) : 0.0f;
  p.cp_disto_alloc = 1;
  p.tcp_mct = im.nComponents == 3 ? 1 : 0;
  int levels = 5;
  while (levels > 0 && ((im.nColumns >> levels) < 1 || (im.nRows >> levels) < 1)) --levels;
  p.numresolution = levels + 1;
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  opj_set_error_handler(codec, Quiet, nullptr);
  opj_set_warning_handler(codec, Quiet, nullptr);
  Buffer b;
  out.clear();
  b.out = &out;
  opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_FALSE);
  opj_stream_set_write_function(stream, Write);
  opj_stream_set_skip_function(stream, Skip);
  opj_stream_set_seek_function(stream, Seek);
  opj_stream_set_user_data(stream, &b, nullptr);
  bool ok = opj_setup_encoder(codec, &p, image) && opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
            opj_end_compress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  return ok && !out.empty();
}

bool ZekIcJ2kDecode(const uint8_t* data, size_t length, ZekIcJ2kImage& out) {
  if (data == nullptr || length < 4) return false;
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
  opj_set_error_handler(codec, Quiet, nullptr);
  opj_set_warning_handler(codec, Quiet, nullptr);
  opj_dparameters_t p;
  opj_set_default_decoder_parameters(&p);
  Buffer b;
  b.in = data;
  b.size = length;
  opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_TRUE);
  opj_stream_set_read_function(stream, Read);
  opj_stream_set_skip_function(stream, Skip);
  opj_stream_set_seek_function(stream, Seek);
  opj_stream_set_user_data(stream, &b, nullptr);
  opj_stream_set_user_data_length(stream, length);
  opj_image_t* image = nullptr;
  bool ok = opj_setup_decoder(codec, &p) && opj_read_header(stream, codec, &image) && image != nullptr;
  if (ok) {
    // Refuse before decoding what we would not hold.
    uint64_t w = image->x1 - image->x0, h = image->y1 - image->y0;
    ok = (image->numcomps == 1 || image->numcomps == 3) && w > 0 && h > 0 && w * h * image->numcomps * 4 <= kZekIcMaxImageBytes;
  }
  ok = ok && opj_decode(codec, stream, image) && opj_end_decompress(codec, stream);
  if (ok) {
    int w = static_cast<int>(image->x1 - image->x0), h = static_cast<int>(image->y1 - image->y0);
    for (OPJ_UINT32 c = 0; c < image->numcomps && ok; ++c) {
      const opj_image_comp_t& comp = image->comps[c];
      // The decoded geometry must be the one declared, for every component.
      ok = comp.data != nullptr && static_cast<int>(comp.w) == w && static_cast<int>(comp.h) == h && comp.prec >= 1 &&
           comp.prec <= 16 && comp.prec == image->comps[0].prec && comp.sgnd == image->comps[0].sgnd;
    }
    if (ok) {
      out.nColumns = w;
      out.nRows = h;
      out.nComponents = static_cast<int>(image->numcomps);
      out.nPrecision = static_cast<int>(image->comps[0].prec);
      out.bSigned = image->comps[0].sgnd != 0;
      size_t plane = static_cast<size_t>(w) * h;
      out.samples.resize(plane * image->numcomps);
      for (OPJ_UINT32 c = 0; c < image->numcomps; ++c) std::memcpy(out.samples.data() + c * plane, image->comps[c].data, plane * 4);
    }
  }
  if (image != nullptr) opj_image_destroy(image);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  return ok;
}

int CZekIcWaveletPack::Pack(const uint8_t* raw, int length, const tagSZekIcRawRegion& r, uint8_t** out, int* outLength) {
  if (raw == nullptr || length <= 0 || out == nullptr || outLength == nullptr || r.m_nRows == 0 || r.m_nColumns == 0) return 1;
  if (r.m_nBitsPerPixel != 8 && r.m_nBitsPerPixel != 16 && r.m_nBitsPerPixel != 24) return 1;
  int bytes = r.m_nBitsPerPixel / 8;
  if (r.m_nBytesPerRow < static_cast<size_t>(r.m_nColumns) * bytes ||
      static_cast<uint64_t>(r.m_nBytesPerRow) * r.m_nRows > static_cast<uint64_t>(length))
    return 1;
  ZekIcJ2kImage im;
  im.nColumns = r.m_nColumns;
  im.nRows = r.m_nRows;
  im.nComponents = bytes == 3 ? 3 : 1;
  im.nPrecision = bytes == 2 ? 16 : 8;
  size_t plane = static_cast<size_t>(im.nColumns) * im.nRows;
  im.samples.resize(plane * im.nComponents);
  bool topDown = (r.m_nFlags & 1) != 0;
  for (int y = 0; y < im.nRows; ++y) {
    const uint8_t* row = raw + static_cast<size_t>(topDown ? y : im.nRows - 1 - y) * r.m_nBytesPerRow;
    for (int x = 0; x < im.nColumns; ++x) {
      size_t i = static_cast<size_t>(y) * im.nColumns + x;
      if (bytes == 1) {
        im.samples[i] = row[x];
      } else if (bytes == 2) {
        uint16_t v;
        std::memcpy(&v, row + 2 * x, 2);
        im.samples[i] = v;
      } else {
        // Raw colour is blue first.
        for (int c = 0; c < 3; ++c) im.samples[c * plane + i] = row[3 * x + 2 - c];
      }
    }
  }
  std::vector<uint8_t> code;
  if (!ZekIcJ2kEncode(im, true, m_nRatio, code)) return 2;
  *outLength = static_cast<int>(code.size() + zek::pegasus::kWaveletHeaderSize);
  *out = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(*outLength)));
  if (*out == nullptr) return 3;
  std::memcpy(*out, zek::pegasus::kWaveletMagic, 4);
  const uint8_t version[4] = {1, 0, 0, 0};
  std::memcpy(*out + 4, version, 4);
  std::memcpy(*out + zek::pegasus::kWaveletHeaderSize, code.data(), code.size());
  return 0;
}

int CZekIcWaveletExpand::Expand(const uint8_t* blob, int length, uint8_t** raw, int* rawLength, tagSZekIcRawRegion* region) {
  if (blob == nullptr || length <= static_cast<int>(zek::pegasus::kWaveletHeaderSize) || raw == nullptr || rawLength == nullptr ||
      region == nullptr || std::memcmp(blob, zek::pegasus::kWaveletMagic, 4) != 0)
    return 1;
  ZekIcJ2kImage im;
  if (!ZekIcJ2kDecode(blob + zek::pegasus::kWaveletHeaderSize, static_cast<size_t>(length) - zek::pegasus::kWaveletHeaderSize, im))
    return 2;
  int bytes = im.nComponents == 3 ? 3 : (im.nPrecision > 8 ? 2 : 1);
  uint64_t rowBytes = static_cast<uint64_t>(im.nColumns) * bytes;
  if (im.nColumns > 65535 || im.nRows > 65535 || rowBytes > 65535) return 3;
  size_t total = static_cast<size_t>(rowBytes) * im.nRows;
  auto* buffer = static_cast<uint8_t*>(std::malloc(total));
  if (buffer == nullptr) return 4;
  size_t plane = static_cast<size_t>(im.nColumns) * im.nRows;
  int lo = im.bSigned ? -(1 << (im.nPrecision - 1)) : 0;
  int hi = im.bSigned ? (1 << (im.nPrecision - 1)) - 1 : (1 << im.nPrecision) - 1;
  auto clamp = [&](int32_t v) { return std::min(std::max(v, lo), hi) - lo; };
  for (size_t i = 0; i < plane; ++i) {
    if (bytes == 1) {
      buffer[i] = static_cast<uint8_t>(clamp(im.samples[i]));
    } else if (bytes == 2) {
      uint16_t v = static_cast<uint16_t>(clamp(im.samples[i]));
      std::memcpy(buffer + 2 * i, &v, 2);
    } else {
      for (int c = 0; c < 3; ++c) {
        int target = m_bSwapRB ? 2 - c : c;
        buffer[3 * i + target] = static_cast<uint8_t>(std::min(std::max(im.samples[c * plane + i], 0), 255));
      }
    }
  }
  *region = {};
  region->m_nSize = 24;
  region->m_nBitsPerPixel = static_cast<uint8_t>(bytes * 8);
  region->m_nColumns = static_cast<uint16_t>(im.nColumns);
  region->m_nRows = static_cast<uint16_t>(im.nRows);
  region->m_nBytesPerRow = static_cast<uint16_t>(rowBytes);
  region->m_nColorModel = bytes == 3 ? 4 : 2;
  region->m_nFlags = 9;
  *raw = buffer;
  *rawLength = static_cast<int>(total);
  return 0;
}
