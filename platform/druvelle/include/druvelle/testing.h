#pragma once
// Test seams of the common kit.
#include <druvelle/druvelle.h>

#include <string>
#include <vector>

namespace zek::druvelle {

struct CapturedLine {
  char kind;  // 'E' error, 'W' warning, 'T' trace
  int level;
  std::string tag;
  std::string module;
  std::string text;
};

// While capturing, every line (traces of any level too) goes to the capture
// instead of stderr or the trace file.
void StartCapture();
std::vector<CapturedLine> TakeCapture();  // the lines so far; capture goes on
void StopCapture();

// Back to the state of a fresh process: configuration not initialised, trace
// settings and date settings read again, cached parses forgotten.
void ResetForTesting();

}  // namespace zek::druvelle

#include <cfstore/cfstore.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zek::druvelle {

// A private configuration folder for one test: ZEK_SITE_CONFIG_PATH points at it
// while the object lives; the kit starts afresh with its configuration initialised.
class ScopedConfigFolder {
 public:
  ScopedConfigFolder() {
    char tmpl[] = "/tmp/zek-kitcfg-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
    ::setenv("ZEK_SITE_CONFIG_PATH", path_.c_str(), 1);
    ResetForTesting();
    cf_init();
  }
  ~ScopedConfigFolder() {
    StopCapture();
    ResetForTesting();
    ::unsetenv("ZEK_SITE_CONFIG_PATH");
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScopedConfigFolder(const ScopedConfigFolder&) = delete;
  ScopedConfigFolder& operator=(const ScopedConfigFolder&) = delete;

  // Replaces a level's file (0 base, 1 site, 2 this host) by rename.
  void Write(const std::string& group, int level, const std::string& text) const {
    std::string file = zek::cfstore::LevelPath(group, level);
    std::string tmp = file + ".new";
    std::ofstream(tmp, std::ios::binary) << text;
    std::filesystem::rename(tmp, file);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zek::druvelle
