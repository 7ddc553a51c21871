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

namespace {

uint32_t Be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t Be32(const uint8_t* p) { return Be16(p) << 16 | Be16(p + 2); }

// SOC, then SIZ: marker, Lsiz, Rsiz, eight 32-bit sizes and offsets, Csiz,
// then Ssiz, XRsiz, YRsiz per component.
constexpr size_t kSizAt = 2;
constexpr size_t kSizFixedBytes = 38;

}  // namespace

bool ZekIcJ2kReadHeader(const uint8_t* data, size_t length, ZekIcJ2kHeader& header) {
  // The decoder takes SIZ only right after SOC; we read nothing else first.
  if (data == nullptr || length < kSizAt + 2 + kSizFixedBytes || Be16(data) != 0xFF4F || Be16(data + kSizAt) != 0xFF51)
    return false;
  const uint8_t* siz = data + kSizAt + 2;
  const uint32_t lsiz = Be16(siz), csiz = Be16(siz + 36);
  if (csiz != 1 && csiz != 3) return false;
  if (lsiz != kSizFixedBytes + 3 * csiz || kSizAt + 2 + lsiz > length) return false;
  const uint64_t x1 = Be32(siz + 4), y1 = Be32(siz + 8), x0 = Be32(siz + 12), y0 = Be32(siz + 16);
  const uint64_t tileWidth = Be32(siz + 20), tileHeight = Be32(siz + 24), tileX0 = Be32(siz + 28), tileY0 = Be32(siz + 32);
  // The decoder's own checks of the grid, so that the tile count below is the one it sets up.
  if (x0 >= x1 || y0 >= y1 || tileWidth == 0 || tileHeight == 0 || tileX0 > x0 || tileY0 > y0 ||
      tileX0 + tileWidth <= x0 || tileY0 + tileHeight <= y0)
    return false;
  const uint64_t width = x1 - x0, height = y1 - y0;
  const uint64_t tiles = ((x1 - tileX0 + tileWidth - 1) / tileWidth) * ((y1 - tileY0 + tileHeight - 1) / tileHeight);
  if (tiles > kZekIcMaxTiles || tiles * kZekIcMinTilePartBytes > length) return false;
  // Each side bounded first, so that the product cannot wrap.
  if (width > kZekIcMaxImageBytes / 4 || height > kZekIcMaxImageBytes / 4 || width * height * csiz * 4 > kZekIcMaxImageBytes)
    return false;
  const uint8_t* component = siz + kSizFixedBytes;
  for (uint32_t c = 0; c < csiz; ++c, component += 3) {
    // Every component whole-sized, with the first one's precision and sign.
    if (component[1] != 1 || component[2] != 1 || component[0] != siz[kSizFixedBytes]) return false;
  }
  const int precision = (siz[kSizFixedBytes] & 0x7F) + 1;
  if (precision > 16) return false;
  header.nColumns = static_cast<int>(width);
  header.nRows = static_cast<int>(height);
  header.nComponents = static_cast<int>(csiz);
  header.nPrecision = precision;
  header.bSigned = (siz[kSizFixedBytes] & 0x80) != 0;
  return true;
}

namespace {

// a * b, or cap + 1 when it would pass cap.
uint64_t MulCapped(uint64_t a, uint64_t b, uint64_t cap) {
  if (a != 0 && b > cap / a) return cap + 1;
  return std::min(a * b, cap + 1);
}

// Precincts of one tile-component over all its resolutions, computed as the
// decoder computes them when it sets the tile up.
struct Coding {
  uint32_t resolutions = 0;
  uint32_t prcw[33] = {};
  uint32_t prch[33] = {};
};

uint64_t Precincts(const Coding& k, uint64_t tx0, uint64_t ty0, uint64_t tx1, uint64_t ty1, uint64_t cap) {
  uint64_t sum = 0;
  for (uint32_t r = 0; r < k.resolutions && sum <= cap; ++r) {
    const uint32_t level = k.resolutions - 1 - r;
    auto up = [](uint64_t v, uint32_t s) { return (v + (uint64_t{1} << s) - 1) >> s; };
    const uint64_t rx0 = up(tx0, level), ry0 = up(ty0, level), rx1 = up(tx1, level), ry1 = up(ty1, level);
    const uint32_t pdx = k.prcw[r], pdy = k.prch[r];
    const uint64_t pw = rx0 == rx1 ? 0 : ((up(rx1, pdx) << pdx) - ((rx0 >> pdx) << pdx)) >> pdx;
    const uint64_t ph = ry0 == ry1 ? 0 : ((up(ry1, pdy) << pdy) - ((ry0 >> pdy) << pdy)) >> pdy;
    sum += MulCapped(pw, ph, cap);
  }
  return std::min(sum, cap + 1);
}

// SPcod / SPcoc: levels, code-block width and height, style, transform, then
// one precinct size per resolution when the style says so (else 2^15).
bool ReadCoding(const uint8_t* p, size_t n, bool precincts, Coding& k) {
  if (n < 5) return false;
  k.resolutions = p[0] + 1u;
  if (k.resolutions > 33) return false;
  for (uint32_t r = 0; r < k.resolutions; ++r) {
    if (!precincts) {
      k.prcw[r] = k.prch[r] = 15;
      continue;
    }
    if (n < 5 + k.resolutions) return false;
    k.prcw[r] = p[5 + r] & 0xF;
    k.prch[r] = p[5 + r] >> 4;
  }
  return true;
}

constexpr uint32_t kSot = 0xFF90, kSod = 0xFF93, kCod = 0xFF52, kCoc = 0xFF53;

// The markers the decoder reads in its main header by their length: SOT,
// CAP, SIZ, COD, COC, TLM, PLM, PLT, QCD, QCC, RGN, POC, PPM, PPT, CRG, COM,
// MCT, MCC, MCO, CBD, CPF, SOP.
bool Known(uint32_t m) {
  switch (m) {
    case 0xFF90: case 0xFF50: case 0xFF51: case 0xFF52: case 0xFF53: case 0xFF55: case 0xFF57: case 0xFF58:
    case 0xFF5C: case 0xFF5D: case 0xFF5E: case 0xFF5F: case 0xFF60: case 0xFF61: case 0xFF63: case 0xFF64:
    case 0xFF74: case 0xFF75: case 0xFF77: case 0xFF78: case 0xFF59: case 0xFF91:
      return true;
    default:
      return false;
  }
}

// Every packet the decoder will set up, summed over tiles, components,
// resolutions, precincts and layers, against the codestream's bytes. The main
// header's coding is the decoder's own reading; every tile-part header is then
// walked as the decoder walks it (SOT, segments by their length up to SOD, the
// next tile-part Psot bytes on), and a tile-component counts with the largest
// of the codings that could apply to it.
bool PacketsWithinBytes(opj_codec_t* codec, const uint8_t* data, size_t length, size_t mainHeaderEnd,
                        const opj_image_t& image) {
  const uint64_t cap = kZekIcMaxPacketsPerByte * length + kZekIcPacketFloor;
  opj_codestream_info_v2_t* info = opj_get_cstr_info(codec);
  bool ok = info != nullptr && info->nbcomps == image.numcomps && info->nbcomps <= 3 &&
            info->tw > 0 && info->th > 0 && info->m_default_tile_info.tccp_info != nullptr;
  const uint64_t tiles = ok ? uint64_t{info->tw} * info->th : 0;
  ok = ok && tiles <= kZekIcMaxTiles;
  const uint32_t comps = ok ? info->nbcomps : 0;
  // Per tile: the most layers, and per component the most precincts.
  std::vector<uint64_t> layers(tiles, ok ? info->m_default_tile_info.numlayers : 0);
  std::vector<uint64_t> precincts(tiles * comps, 0);
  std::vector<uint64_t> box(tiles * 4, 0);
  // The main header's codings. The decoder's own report of them is no help
  // here (it copies only part of the precinct sizes), so its walk is made
  // again: segments by their length, an unknown marker stepped over two bytes
  // at a time up to a marker it knows. Unless that walk ends where the
  // decoder's ended, every component counts with the smallest precincts.
  std::vector<std::vector<Coding>> main(comps);
  size_t p = kSizAt + 2 + Be16(data + kSizAt + 2);
  bool exact = ok;
  while (exact && p < mainHeaderEnd) {
    const uint32_t marker = Be16(data + p);
    if (!Known(marker)) {
      for (p += 2; p + 2 <= length && !Known(Be16(data + p)); p += 2) {
      }
      continue;
    }
    const size_t n = p + 4 <= length ? Be16(data + p + 2) : 0;
    if (n < 2 || p + 2 + n > length) break;
    const uint8_t* body = data + p + 4;
    Coding k;
    if (marker == kCod && n - 2 >= 5 && ReadCoding(body + 5, n - 7, (body[0] & 1) != 0, k)) {
      for (auto& m : main) m.push_back(k);
    } else if (marker == kCoc && n - 2 >= 2 && body[0] < comps && ReadCoding(body + 2, n - 4, (body[1] & 1) != 0, k)) {
      main[body[0]].push_back(k);
    }
    p += 2 + n;
  }
  exact = exact && p == mainHeaderEnd;
  for (uint32_t c = 0; ok && c < comps; ++c) {
    const opj_tccp_info_t& d = info->m_default_tile_info.tccp_info[c];
    ok = d.numresolutions >= 1 && d.numresolutions <= 33;
    if (exact && !main[c].empty()) continue;
    Coding k;
    k.resolutions = d.numresolutions;
    for (uint32_t r = 0; r < k.resolutions; ++r) k.prcw[r] = k.prch[r] = (d.csty & 1) == 0 ? 15 : r == 0 ? 0 : 1;
    main[c].assign(1, k);
  }
  for (uint64_t t = 0; ok && t < tiles; ++t) {
    const uint64_t p = t % info->tw, q = t / info->tw;
    box[4 * t] = std::max<uint64_t>(info->tx0 + p * info->tdx, image.x0);
    box[4 * t + 1] = std::max<uint64_t>(info->ty0 + q * info->tdy, image.y0);
    box[4 * t + 2] = std::min<uint64_t>(info->tx0 + (p + 1) * info->tdx, image.x1);
    box[4 * t + 3] = std::min<uint64_t>(info->ty0 + (q + 1) * info->tdy, image.y1);
    for (uint32_t c = 0; c < comps; ++c) {
      for (const Coding& k : main[c]) {
        precincts[t * comps + c] = std::max(
            precincts[t * comps + c], Precincts(k, box[4 * t], box[4 * t + 1], box[4 * t + 2], box[4 * t + 3], cap));
      }
    }
  }
  auto count = [&](uint64_t t, uint32_t c, const Coding& k) {
    precincts[t * comps + c] = std::max(precincts[t * comps + c],
                                        Precincts(k, box[4 * t], box[4 * t + 1], box[4 * t + 2], box[4 * t + 3], cap));
  };
  // The tile-parts. Where the decoder would fail (a marker out of place, a
  // length past the end), it reads no further: neither do we.
  size_t at = ok ? mainHeaderEnd : length;
  while (ok && at + 12 <= length && Be16(data + at) == kSot && Be16(data + at + 2) == 10) {
    const uint32_t tile = Be16(data + at + 4), psot = Be32(data + at + 6);
    if (tile >= tiles || (psot != 0 && psot < 14 && psot != 12)) break;
    size_t p = at + 12;
    bool sod = false;
    while (ok && p + 2 <= length) {
      const uint32_t marker = Be16(data + p);
      if (marker == kSod) {
        sod = true;
        p += 2;
        break;
      }
      if (p + 4 > length) break;
      const size_t n = Be16(data + p + 2);
      if (n < 2 || p + 2 + n > length) break;
      const uint8_t* body = data + p + 4;
      if (marker == kCod) {
        // Scod, progression, layers, transform, then SPcod: it applies to
        // every component of the tile.
        Coding k;
        if (n - 2 < 5 || !ReadCoding(body + 5, n - 7, (body[0] & 1) != 0, k)) {
          ok = false;
          break;
        }
        layers[tile] = std::max<uint64_t>(layers[tile], Be16(body + 2));
        for (uint32_t c = 0; c < comps; ++c) count(tile, c, k);
      } else if (marker == kCoc) {
        // Ccoc (one byte with fewer than 257 components), Scoc, then SPcoc.
        Coding k;
        if (n - 2 < 2 || body[0] >= comps || !ReadCoding(body + 2, n - 4, (body[1] & 1) != 0, k)) {
          ok = false;
          break;
        }
        count(tile, body[0], k);
      }
      p += 2 + n;
    }
    if (!sod || psot == 0) break;
    // Psot 12 declares no data: the decoder reads on right after SOD.
    at = psot == 12 ? p : at + psot;
  }
  uint64_t packets = 0;
  for (uint64_t t = 0; ok && t < tiles && packets <= cap; ++t) {
    uint64_t sum = 0;
    for (uint32_t c = 0; c < comps; ++c) sum += precincts[t * comps + c];
    packets += MulCapped(layers[t], sum, cap);
  }
  if (info != nullptr) opj_destroy_cstr_info(&info);
  return ok && packets <= cap;
}

}  // namespace

bool ZekIcJ2kDecode(const uint8_t* data, size_t length, const ZekIcJ2kAccept& accept, const ZekIcJ2kTake& take) {
  // What the codestream declares is checked before the decoder reads it: the
  // decoder sets up its tiles from the header, and decodes every sample it
  // declares, before anything of ours sees the image.
  ZekIcJ2kHeader header;
  if (!ZekIcJ2kReadHeader(data, length, header) || !accept(header)) return false;
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
  opj_set_error_handler(codec, Quiet, nullptr);
  opj_set_warning_handler(codec, Quiet, nullptr);
  opj_dparameters_t p;
  opj_set_default_decoder_parameters(&p);
  Buffer b;
  b.in = data;
  b.size = length;
  // No read-ahead: where the header read stops is where its walk ended (the
  // first SOT). Tile data is read in one call per tile-part all the same.
  opj_stream_t* stream = opj_stream_create(1, OPJ_TRUE);
  opj_stream_set_read_function(stream, Read);
  opj_stream_set_skip_function(stream, Skip);
  opj_stream_set_seek_function(stream, Seek);
  opj_stream_set_user_data(stream, &b, nullptr);
  opj_stream_set_user_data_length(stream, length);
  opj_image_t* image = nullptr;
  bool ok = opj_setup_decoder(codec, &p) && opj_read_header(stream, codec, &image) && image != nullptr;
  // The decoder's reading of the header must be ours.
  ok = ok && image->x1 - image->x0 == static_cast<OPJ_UINT32>(header.nColumns) &&
       image->y1 - image->y0 == static_cast<OPJ_UINT32>(header.nRows) &&
       image->numcomps == static_cast<OPJ_UINT32>(header.nComponents);
  // The decoder sets up every precinct of a tile and an entry for every
  // packet before it reads a packet: a header of a few bytes can declare
  // hundreds of millions of them.
  ok = ok && b.pos >= 2 && PacketsWithinBytes(codec, data, length, b.pos - 2, *image);
  ok = ok && opj_decode(codec, stream, image) && opj_end_decompress(codec, stream);
  const int32_t* planes[3] = {};
  for (OPJ_UINT32 c = 0; ok && c < image->numcomps; ++c) {
    const opj_image_comp_t& comp = image->comps[c];
    // The decoded geometry must be the one declared, for every component.
    ok = comp.data != nullptr && comp.w == static_cast<OPJ_UINT32>(header.nColumns) &&
         comp.h == static_cast<OPJ_UINT32>(header.nRows) && static_cast<int>(comp.prec) == header.nPrecision &&
         (comp.sgnd != 0) == header.bSigned;
    if (ok) planes[c] = comp.data;
  }
  ok = ok && take(header, planes);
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
  // A stream that would expand more than the expander takes (a flat image, a
  // high ratio) is padded with comment segments after its SIZ, which decoders
  // skip: what we write, we read back.
  const uint64_t rawBytes = static_cast<uint64_t>(bytes) * im.nColumns * im.nRows;
  if (rawBytes > kZekIcWaveletMaxExpansion * code.size()) {
    ZekIcJ2kHeader header;
    if (!ZekIcJ2kReadHeader(code.data(), code.size(), header)) return 2;
    const size_t at = kSizAt + 2 + Be16(code.data() + kSizAt + 2);
    uint64_t missing = (rawBytes + kZekIcWaveletMaxExpansion - 1) / kZekIcWaveletMaxExpansion - code.size();
    std::vector<uint8_t> pad;
    while (missing > 0) {
      // Marker, Lcom, Rcom 0 (binary), then zeros; Lcom counts itself and Rcom.
      const uint32_t body = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(missing, 6) - 2, 0xFFFF));
      const uint8_t segment[6] = {0xFF, 0x64, static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body), 0, 0};
      pad.insert(pad.end(), segment, segment + 6);
      pad.resize(pad.size() + body - 4);
      missing -= std::min<uint64_t>(missing, body + 2);
    }
    code.insert(code.begin() + static_cast<std::ptrdiff_t>(at), pad.begin(), pad.end());
  }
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
  const size_t codeLength = static_cast<size_t>(length) - zek::pegasus::kWaveletHeaderSize;
  int bytes = 0;
  uint64_t rowBytes = 0;
  bool fits = true;
  // The region that comes out is bounded by the stream's own size: what a
  // stream declares is refused before it is decoded.
  auto accept = [&](const ZekIcJ2kHeader& h) {
    bytes = h.nComponents == 3 ? 3 : (h.nPrecision > 8 ? 2 : 1);
    rowBytes = static_cast<uint64_t>(h.nColumns) * bytes;
    fits = h.nColumns <= 65535 && h.nRows <= 65535 && rowBytes <= 65535 &&
           rowBytes * h.nRows <= std::max<uint64_t>(kZekIcWaveletMaxExpansion * codeLength, kZekIcWaveletFloorBytes);
    return fits;
  };
  uint8_t* buffer = nullptr;
  size_t total = 0;
  // Straight from the decoder's planes into the region: no second copy.
  auto take = [&](const ZekIcJ2kHeader& h, const int32_t* const* planes) {
    total = static_cast<size_t>(rowBytes) * h.nRows;
    buffer = static_cast<uint8_t*>(std::malloc(total));
    if (buffer == nullptr) return false;
    const size_t plane = static_cast<size_t>(h.nColumns) * h.nRows;
    int lo = h.bSigned ? -(1 << (h.nPrecision - 1)) : 0;
    int hi = h.bSigned ? (1 << (h.nPrecision - 1)) - 1 : (1 << h.nPrecision) - 1;
    auto clamp = [&](int32_t v) { return std::min(std::max(v, lo), hi) - lo; };
    for (size_t i = 0; i < plane; ++i) {
      if (bytes == 1) {
        buffer[i] = static_cast<uint8_t>(clamp(planes[0][i]));
      } else if (bytes == 2) {
        uint16_t v = static_cast<uint16_t>(clamp(planes[0][i]));
        std::memcpy(buffer + 2 * i, &v, 2);
      } else {
        for (int c = 0; c < 3; ++c) {
          int target = m_bSwapRB ? 2 - c : c;
          buffer[3 * i + target] = static_cast<uint8_t>(std::min(std::max(planes[c][i], 0), 255));
        }
      }
    }
    return true;
  };
  // take() is the last step: on failure no buffer was made, or it failed.
  if (!ZekIcJ2kDecode(blob + zek::pegasus::kWaveletHeaderSize, codeLength, accept, take)) return !fits ? 3 : total > 0 ? 4 : 2;
  *region = {};
  region->m_nSize = 24;
  region->m_nBitsPerPixel = static_cast<uint8_t>(bytes * 8);
  region->m_nColumns = static_cast<uint16_t>(rowBytes / bytes);
  region->m_nRows = static_cast<uint16_t>(total / rowBytes);
  region->m_nBytesPerRow = static_cast<uint16_t>(rowBytes);
  region->m_nColorModel = bytes == 3 ? 4 : 2;
  region->m_nFlags = 9;
  *raw = buffer;
  *rawLength = static_cast<int>(total);
  return 0;
}
