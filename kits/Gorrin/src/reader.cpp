// Reading a blob: header, table of contents, the walk, finding contents.
#include "private.h"

#include <algorithm>

using namespace gorrin;

// The reads in these functions go through here, and bytes_moved grows by the full count only when
// the back end reports success. blobiord_read_toc depends on that total to place the contents
// section when the back end cannot report its position. A zero count is refused before the back
// end is called.
extern "C" int blobiord_read_bytes(zekblob_t* h, void* buffer, uint64_t count) {
  if (count == 0) {
    GERROR(201, "SizeMatters", "blobiord_read_bytes() was called with zero size.");
    return zekblob_PROGRAMMER_ERR;
  }
  int rc = h->vmt.read_data(h, h->user, buffer, count);
  if (rc == 0) h->bytes_moved += count;
  return rc;
}

// Must run before any node is read, since it sets h->version, which blobiord_read_node compares
// with the version in every record. The signature is checked first, then the version at byte 80,
// and only then the node size at byte 84, whose width depends on the version.
extern "C" int blobiord_read_header(zekblob_t* h) {
  GTRACE(101, "blobiord_read_header (0x%lx->%s)", Ptr(h), h->name);
  uint8_t rec[ZEKBLOB_HEADER_SIZE];
  int rc = blobiord_read_bytes(h, rec, sizeof rec);
  if (rc != 0) {
    // A header cut short is a truncated blob, not the end-of-data warning.
    if (rc == zekblob_EOF_WARNING) rc = zekblob_TRUNCATION_ERR;
    GERROR(200, "ReadHeader", "Failed to read ZEK Blob file header from %s.  %s.", h->name, zekblobstr_error(rc));
    return rc;
  }
  if (std::strncmp(reinterpret_cast<const char*>(rec), ZEKBLOB_SIGNATURE, 72) != 0) {
    GERROR(200, "Header", "Failed to find ZEK Blob file signature in %s", h->name);
    tr_mem(__FILE__, __LINE__, 102, ZEKBLOB_SIGNATURE, 71, 301, "Expecting Signature");
    tr_mem(__FILE__, __LINE__, 102, rec, sizeof rec, 301, "Found in file");
    return zekblob_SIGNATURE_ERR;
  }
  uint32_t version = Get32(rec + 80);
  GTRACE(101, "Found version %lu ZEK Blob file signature in %s:\n    \"%s\"", static_cast<unsigned long>(version),
         h->name, ZEKBLOB_SIGNATURE);
  if (version >= 3) {
    GERROR(200, "Header", "Gorrin version %lu is too old to read version %lu ZEK Blob file %s.  Please update your library.",
           static_cast<unsigned long>(ZEKBLOB_VERSION), static_cast<unsigned long>(version), h->name);
    return zekblob_VERSION_ERR;
  }
  h->version = version;
  // Version 1 stores this size in four bytes, so reading eight there would mix the following bytes
  // into the value.
  h->node_size = version == 1 ? Get32(rec + 84) : Get64(rec + 84);
  // Records are read into buffers of exactly ZEKBLOB_NODE_SIZE bytes, so with any other size every
  // read after the first would start at the wrong place.
  if (h->node_size != ZEKBLOB_NODE_SIZE) {
    GERROR(200, "Header", "ZEK Blob file %s holds node records of %.0f bytes; only %u-byte records can be read.",
           h->name, Dbl(h->node_size), ZEKBLOB_NODE_SIZE);
    return zekblob_VERSION_ERR;
  }
  return 0;
}

// Reads one record from the current position and leaves the stream just behind it, at the first
// content byte when the record belongs to the contents section. The signature and version are
// checked before any field is decoded, and io is filled only on success.
extern "C" int blobiord_read_node(zekblob_t* h, zekblob_ionode_t* io) {
  GTRACE(103, "blobiord_read_node (0x%lx->%s, 0x%lx)", Ptr(h), h->name, Ptr(io));
  uint8_t rec[ZEKBLOB_NODE_SIZE];
  int rc = blobiord_read_bytes(h, rec, sizeof rec);
  // End of data is passed back without an error message because its meaning depends on the caller:
  // blobiord_read_toc reports a truncated blob, while ScanToContent may restart from the beginning
  // of the section.
  if (rc == zekblob_EOF_WARNING) return rc;
  if (rc != 0) {
    GERROR(200, "ReadNode", "Failed to read ZEK Blob node from %s.  %s.", h->name, zekblobstr_error(rc));
    return rc;
  }
  if (std::strncmp(reinterpret_cast<const char*>(rec), ZEKBLOB_NODE_SIGNATURE, 20) != 0) {
    GERROR(200, "ReadNode", "Failed to find ZEK Blob node signature in %s", h->name);
    tr_mem(__FILE__, __LINE__, 102, ZEKBLOB_NODE_SIGNATURE, 19, 301, "Expecting Signature");
    tr_mem(__FILE__, __LINE__, 102, rec, sizeof rec, 301, "Found in file");
    return zekblob_SIGNATURE_ERR;
  }
  uint32_t version = Get32(rec + 20);
  if (version != h->version) {
    GERROR(200, "ReadNode",
           "Thats odd... The file header was written with version %lu but node version is %lu.  The Gorrin version is "
           "%lu.  This file, %s, may be corrupt.",
           static_cast<unsigned long>(h->version), static_cast<unsigned long>(version),
           static_cast<unsigned long>(ZEKBLOB_VERSION), h->name);
    return zekblob_VERSION_ERR;
  }
  if (blob_poll_callback_function != nullptr) {
    GTRACE(103, "blobiord_read_node - calling blob_poll_callback_function()");
    blob_poll_callback_function();
  } else {
    GTRACE(103, "blobiord_read_node -blob_poll_callback_function is NULL");
  }
  // DecodeEntry knows only the version-2 layout, so a version-1 record is reshaped in place first.
  // Bytes 112 to 127 go to 116 to 131, the end of the 96-byte entry that starts at byte 36. The
  // two ranges overlap, hence memmove, and the clearing must come second because bytes 112 to 115
  // still hold time data until the move is done.
  if (version == 1) {
    // A 32-bit size: move the two times up a word and clear the size's high word.
    std::memmove(rec + 116, rec + 112, 16);
    std::memset(rec + 112, 0, 4);
  }
  // Only 19 signature bytes are copied below, so the clearing also supplies the zero byte after
  // them.
  std::memset(io, 0, sizeof *io);
  std::memcpy(io->signature, rec, 19);
  io->version = version;
  io->flags = Get32(rec + 24);
  io->id = Get32(rec + 28);
  io->parent_id = Get32(rec + 32);
  DecodeEntry(rec + 36, &io->entry);
  GTRACE(103, "Version %lu %s read OK", static_cast<unsigned long>(version), blobstr_ionode(io));
  return 0;
}

// Finds the parent by climbing from current_dir towards the root, so an entry is accepted only if
// its folder is current_dir or one of its ancestors. After a file directly under the root, for
// example, current_dir is the root again, and an entry naming an earlier subfolder as its parent
// fails with zekblob_NODE_SEQUENCE_ERR.
extern "C" int blobhandle_add_ionode(zekblob_t* h, const zekblob_ionode_t* io) {
  GTRACE(103, "blobhandle_add_ionode (...%s) called", blobstr_ionode(io));
  zekblob_node_t* parent = h->current_dir;
  while (parent != nullptr && parent->id != io->parent_id) parent = parent->parent;
  if (parent == nullptr) {
    GERROR(201, "Order", "Cannot easily locate parent node for file %s (ID %lu) parent ID %lu.", io->entry.name,
           static_cast<unsigned long>(io->id), static_cast<unsigned long>(io->parent_id));
    return zekblob_NODE_SEQUENCE_ERR;
  }
  h->current_dir = parent;
  bool folder = io->entry.type == ZEKBLOB_TYPE_DIR;
  std::string path = parent == h->root ? std::string(io->entry.name)
                                       : std::string(parent->ref.fullpath) + "/" + io->entry.name;
  if (path.size() > ZEKBLOB_PATH_MAX) {
    GERROR(200, "Path", "The path of %s (ID %lu) in %s is longer than %d characters.", path.c_str(),
           static_cast<unsigned long>(io->id), h->name, ZEKBLOB_PATH_MAX);
    return folder ? zekblob_DIR_ERR : zekblob_FILE_ERR;
  }
  zekblob_node_t* node = NewNode(io->id, path.c_str());
  if (node == nullptr) {
    GERROR(200, "Memory", "Failed to allocate a node for %s.", path.c_str());
    return zekblob_MEMORY_ERR;
  }
  node->entry = io->entry;
  if (folder) blobnode_add_dir(h, parent, node);
  else blobnode_add(parent, node);
  ++h->entries;
  // Each entry is counted with two records, one in the table and one before its contents. A
  // 100-byte file therefore adds 2 * ZEKBLOB_NODE_SIZE + 100.
  h->estimated_size += 2 * ZEKBLOB_NODE_SIZE + static_cast<uint64_t>(io->entry.size);
  if (io->id > h->next_id) h->next_id = io->id;
  return 0;
}

// Builds the tree from table records up to the final one, then works out where each contents
// record must lie. The stream has to stand at the first table record on entry, and on success it
// stands at the start of the contents section.
extern "C" int blobiord_read_toc(zekblob_t* h) {
  const char* toc = blobstr_ionode_type(ZEKBLOB_TOC);
  for (;;) {
    zekblob_ionode_t io;
    int rc = blobiord_read_node(h, &io);
    if (rc == zekblob_EOF_WARNING) {
      GERROR(200, "ReadTOC", "End Of File reached while reading %s section in %s.", toc, h->name);
      return zekblob_TRUNCATION_ERR;
    }
    if (rc != 0) return rc;
    // This check comes before the test for ZEKBLOB_FINAL, so a closing record that carries the
    // contents flag cannot end the table.
    if ((io.flags & ZEKBLOB_TOC) == 0 || (io.flags & ZEKBLOB_CONTENT) != 0) {
      GERROR(200, "ReadTOC", "A %s node was found in the %s section of %s.", blobstr_ionode_type(io.flags), toc,
             h->name);
      return zekblob_NODE_SEQUENCE_ERR;
    }
    if (io.flags & ZEKBLOB_FINAL) break;
    // IDs rise along the table, sizes are never negative and folders hold none:
    // finding contents relies on all three.
    if (io.id <= Priv(h)->last_id || io.entry.size < 0 ||
        (io.entry.type == ZEKBLOB_TYPE_DIR && io.entry.size != 0)) {
      // Because the comparison is "less than or equal", a repeated ID is refused too, and so is ID
      // 0.
      GERROR(200, "ReadTOC", "The %s node %s of %s is out of sequence or has an impossible size (%lld).", toc,
             blobstr_ionode(&io), h->name, static_cast<long long>(io.entry.size));
      return zekblob_NODE_SEQUENCE_ERR;
    }
    Priv(h)->last_id = io.id;
    if ((rc = blobhandle_add_ionode(h, &io)) != 0) return rc;
  }
  if (h->vmt.position_get != nullptr) {
    if (int rc = blobio_position_get(h, &h->content_pos)) return rc;
  } else {
    h->content_pos = h->bytes_moved;
  }
  h->current_dir = h->root;
  // Where each CONTENT record lies; the sizes must fit in what the blob holds.
  const uint64_t limit = Priv(h)->blob_size != 0 ? Priv(h)->blob_size : static_cast<uint64_t>(INT64_MAX);
  // Contents records are taken to lie back to back in tree order. If one starts at 1000 and its
  // file has 50 bytes, the next starts at 1000 + ZEKBLOB_NODE_SIZE + 50.
  uint64_t pos = h->content_pos;
  bool fits = pos <= limit;
  for (zekblob_node_t* n = h->root->first_child; fits && n != nullptr; n = blobtree_next_inorder(n)) {
    n->content_pos = pos;
    uint64_t need = ZEKBLOB_NODE_SIZE + static_cast<uint64_t>(n->entry.size);
    // Comparing with limit - pos avoids the overflow that pos + need could cause. The subtraction
    // cannot wrap, because pos never passes limit while fits is true.
    fits = need <= limit - pos;
    pos += fits ? need : 0;
  }
  // One more record must fit behind the last entry's contents, and the root's content_pos keeps
  // that place.
  fits = fits && ZEKBLOB_NODE_SIZE <= limit - pos;
  h->root->content_pos = pos;
  if (!fits) {
    GERROR(200, "ReadTOC", "The entries of %s need more bytes than the %.0f it holds.  %s is truncated.", h->name,
           Dbl(limit), h->name);
    return zekblob_TRUNCATION_ERR;
  }
  return 0;
}

// ---- The walk ----

extern "C" int zekblob_first_entry(zekblob_t* h, zekblob_entry_ref_t** out) {
  if (int rc = Enter(h, "first_entry")) return rc;
  if (int rc = NeedMode(h, "first_entry", ZEKBLOB_MODE_READ)) return rc;
  // In an empty blob this leaves curp null, so a later zekblob_next_entry or zekblob_current_entry
  // returns zekblob_CALL_SEQUENCE_ERR.
  h->curp = h->root->first_child;
  if (h->curp == nullptr) {
    GTRACE(101, "There are no nodes.  EOF");
    return zekblob_EOF_WARNING;
  }
  if (out != nullptr) *out = RefOf(h->curp);
  return 0;
}

extern "C" int zekblob_next_entry(zekblob_t* h, zekblob_entry_ref_t** out) {
  if (int rc = Enter(h, "next_entry")) return rc;
  if (int rc = NeedMode(h, "next_entry", ZEKBLOB_MODE_READ)) return rc;
  if (h->curp == nullptr) {
    GERROR(201, "Usage", "%s%s", "The zekblob_next_entry() function was called before ",
           "zekblob_first_entry() or EOF has been reached.");
    return zekblob_CALL_SEQUENCE_ERR;
  }
  // Running off the end returns the end-of-data warning once and leaves out untouched. Since curp
  // is then null, another call is a sequence error until zekblob_first_entry starts the walk
  // again.
  h->curp = blobtree_next_inorder(h->curp);
  if (h->curp == nullptr) {
    GTRACE(101, "There are no more nodes.  EOF");
    return zekblob_EOF_WARNING;
  }
  if (out != nullptr) *out = RefOf(h->curp);
  return 0;
}

extern "C" int zekblob_current_entry(zekblob_t* h, zekblob_entry_ref_t** out) {
  if (int rc = Enter(h, "current_entry")) return rc;
  if (int rc = NeedMode(h, "current_entry", ZEKBLOB_MODE_READ)) return rc;
  if (h->curp == nullptr) {
    GERROR(201, "Usage", "%s%s", "The zekblob_current_entry() function was called before ",
           "zekblob_first_entry() or zekblob_next_entry(), or EOF has been reached.");
    return zekblob_CALL_SEQUENCE_ERR;
  }
  if (out != nullptr) *out = RefOf(h->curp);
  return 0;
}

// ---- Finding a file's contents ----

namespace {
// The scan of the contents section: skip records until the wanted ID, once
// restarting from the section's start.
int ScanToContent(zekblob_t* h, zekblob_node_t* node) {
  bool restarted = false;
  for (;;) {
    zekblob_ionode_t io;
    int rc = blobiord_read_node(h, &io);
    if (rc != 0 && rc != zekblob_EOF_WARNING) return rc;
    // IDs rise along the section, so a larger ID means the wanted record is not ahead. Looking for
    // 7 from a place where 9 comes next goes back to the section's start, and a second miss ends
    // the search, so the loop cannot run forever.
    if (rc == zekblob_EOF_WARNING || (io.flags & ZEKBLOB_FINAL) || io.id > node->id) {
      if (restarted) {
        GERROR(200, "Position", "Failed to locate contents for %s in %s.\n", node->ref.fullpath, h->name);
        return zekblob_MISSING_ERROR;
      }
      GTRACE(102, "Continue locating from the start of contents section.");
      if ((rc = blobio_position_set(h, h->content_pos)) != 0) return rc;
      restarted = true;
      continue;
    }
    if (io.id == node->id) {
      // The size must agree with the table, since that is the size the tree's entry gives for the
      // contents that follow.
      if ((io.flags & ZEKBLOB_CONTENT) == 0 || io.entry.size != node->entry.size) {
        GERROR(200, "Position", "The contents record of %s in %s does not match its table entry.", node->ref.fullpath,
               h->name);
        return zekblob_NODE_SEQUENCE_ERR;
      }
      // The position is needed only for the trace, so a failure to get it does not fail the
      // search.
      uint64_t at = 0;
      blobio_position_get(h, &at);
      GTRACE(102, "Successfully located contents of %s at %.0f", node->ref.fullpath, Dbl(at));
      return 0;
    }
    // A negative size must be caught before the cast below, which would turn it into an enormous
    // skip.
    if (io.entry.size < 0) return zekblob_NODE_SEQUENCE_ERR;
    if (io.entry.size > 0 && (rc = blobio_position_fwd(h, static_cast<uint64_t>(io.entry.size))) != 0) return rc;
  }
}
}  // namespace

extern "C" int blobiord_position_to_content(zekblob_t* h, zekblob_node_t* node) {
  GTRACE(102, "blobiord_position_to_content (... %s)", node->ref.fullpath);
  // The table of contents gave every record's place: go there directly when the
  // back end can, and check that the record found is the one wanted.
  if (h->vmt.position_set != nullptr && node->content_pos != 0 &&
      h->vmt.position_set(h, h->user, node->content_pos) == 0) {
    zekblob_ionode_t io;
    if (blobiord_read_node(h, &io) == 0 && io.id == node->id && (io.flags & ZEKBLOB_CONTENT) &&
        !(io.flags & ZEKBLOB_TOC) && io.entry.size == node->entry.size) {
      GTRACE(102, "Successfully located contents of %s at %.0f", node->ref.fullpath,
             Dbl(node->content_pos + ZEKBLOB_NODE_SIZE));
      return 0;
    }
    // The direct attempt has moved the stream, perhaps to the middle of some contents, so the scan
    // needs a known record boundary to start from.
    if (int rc = blobio_position_set(h, h->content_pos)) return rc;
  }
  // Without a direct attempt the scan starts wherever the stream stands, which has to be the start
  // of a record. Reading files in table order thus needs no restart.
  return ScanToContent(h, node);
}
