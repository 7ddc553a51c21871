// Writes a sample disc: a data folder with a few studies of a few series, each
// image a real DICOM file made with DCMTK, and the metadata files (StudyInf.sif,
// ScriptInf.sif, SessionInf.sif, locale.txt, interface.txt) the disc study store
// reads. The metadata goes through the study store's saver, as an export does:
// the studies are first described on a staging medium, a SAL server in this
// process serves it, and SaveMetadata writes each study's files from the
// server's objects, corrected from the DICOM files written beside them (sample
// values and image order). The staging medium is removed at the end.
// An output folder that holds anything is refused unless --force replaces it.
// Exit codes: 0 written, 1 bad command line, 2 could not write.
#include <CLI/CLI.hpp>
#include <dcmtk/dcmdata/dctk.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <objbase.h>
#include <win32/env.h>
#include <win32/file.h>
#include <win32/text.h>

#include <Brennick/MediaBuilder.h>
#include <Brennick/StudySaver.h>
#include <Kalvorn/Module.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/Sessions.h>
#include <salproxy/salproxy.h>

namespace {

struct Options {
  std::string output;
  int studies = 3;
  int series = 2;
  int images = 4;
  bool quiet = false;
  bool force = false;
};

std::u16string W(const std::string& s) { return zek::Utf8ToUtf16(s); }

std::string Uid(const std::string& root, int a, int b = 0, int c = 0) {
  return root + "." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

// What every image of a study carries besides its own numbers: the values the
// disc's metadata holds for the study and its patient.
struct StudyTags {
  std::string patientName, patientId, birthDate, studyUid, accessionNumber, admissionId, modality;
  std::string patientSex, studyDate, studyTime, studyId, bodyPart;
};

// A DATE (days since 1899-12-30, the time of day as the fraction) as DICOM's
// date and time texts.
std::pair<std::string, std::string> DicomDateTime(double date) {
  using namespace std::chrono;
  const double whole = std::floor(date);
  const year_month_day day{sys_days{year{1899} / December / 30} + days{static_cast<int>(whole)}};
  const int seconds = std::clamp(static_cast<int>(std::lround((date - whole) * 86400.0)), 0, 86399);
  char d[16], t[16];
  std::snprintf(d, sizeof d, "%04d%02u%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  std::snprintf(t, sizeof t, "%02d%02d%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return {d, t};
}

template <size_t N>
void SetText(char16_t (&field)[N], std::u16string_view text) {
  const size_t n = std::min(text.size(), N - 1);
  std::copy_n(text.data(), n, field);
  field[n] = 0;
}

// One 64x64 secondary-capture image with a gradient, so a viewer shows something;
// with every attribute a secondary-capture image must carry (Type 2 ones may
// be empty).
void WriteDicom(const std::filesystem::path& file, const StudyTags& t, const std::string& seriesUid,
                const std::string& sopUid, int seriesNumber, int instanceNumber) {
  DcmFileFormat format;
  DcmDataset* d = format.getDataset();
  d->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  d->putAndInsertString(DCM_SOPInstanceUID, sopUid.c_str());
  d->putAndInsertString(DCM_StudyInstanceUID, t.studyUid.c_str());
  d->putAndInsertString(DCM_SeriesInstanceUID, seriesUid.c_str());
  d->putAndInsertString(DCM_PatientName, t.patientName.c_str());
  d->putAndInsertString(DCM_PatientID, t.patientId.c_str());
  d->putAndInsertString(DCM_PatientBirthDate, t.birthDate.c_str());
  d->putAndInsertString(DCM_PatientSex, t.patientSex.c_str());
  d->putAndInsertString(DCM_StudyDate, t.studyDate.c_str());
  d->putAndInsertString(DCM_StudyTime, t.studyTime.c_str());
  d->putAndInsertString(DCM_StudyID, t.studyId.c_str());
  d->putAndInsertString(DCM_ConversionType, "WSD");  // made on a workstation
  // An unpaired body part: Laterality is then left out.
  d->putAndInsertString(DCM_BodyPartExamined, t.bodyPart.c_str());
  d->putAndInsertString(DCM_PatientOrientation, "");
  d->putAndInsertString(DCM_AccessionNumber, t.accessionNumber.c_str());
  d->putAndInsertString(DCM_AdmissionID, t.admissionId.c_str());
  d->putAndInsertString(DCM_ReferringPhysicianName, "Referrer^Sam");
  d->putAndInsertString(DCM_PerformingPhysicianName, "Performer^Alex");
  d->putAndInsertString(DCM_Modality, t.modality.c_str());
  d->putAndInsertString(DCM_SeriesNumber, std::to_string(seriesNumber).c_str());
  d->putAndInsertString(DCM_InstanceNumber, std::to_string(instanceNumber).c_str());
  d->putAndInsertUint16(DCM_SamplesPerPixel, 1);
  d->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  d->putAndInsertUint16(DCM_Rows, 64);
  d->putAndInsertUint16(DCM_Columns, 64);
  d->putAndInsertUint16(DCM_BitsAllocated, 16);
  d->putAndInsertUint16(DCM_BitsStored, 12);
  d->putAndInsertUint16(DCM_HighBit, 11);
  d->putAndInsertUint16(DCM_PixelRepresentation, 0);
  Uint16 pixels[64 * 64];
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) pixels[y * 64 + x] = static_cast<Uint16>((x + y + instanceNumber * 8) * 32 % 4096);
  d->putAndInsertUint16Array(DCM_PixelData, pixels, 64 * 64);
  const OFCondition status = format.saveFile(file.c_str(), EXS_LittleEndianExplicit);
  if (status.bad()) throw std::runtime_error("could not write " + file.string() + ": " + status.text());
}

media::Medium Describe(const Options& o) {
  static const char* const kModalities[] = {"CT", "MR", "CR"};
  static const char16_t* const kLastNames[] = {u"Sample", u"Example", u"Specimen"};
  media::Medium m;
  for (int s = 1; s <= o.studies; ++s) {
    media::Study st;
    st.id = 1000 + s;
    st.status = 2;
    st.modality = W(kModalities[(s - 1) % 3]);
    st.accessionNumber = u"ACC" + W(std::to_string(st.id));
    st.studyUid = W(Uid("1.2.826.0.1.3680043.10.1000", s));
    st.examDate = 45000 + s;
    st.patient.id = 500 + (s + 1) / 2;  // two studies per patient, one name per patient
    st.patient.lastName = kLastNames[((s + 1) / 2 - 1) % 3];
    st.patient.firstName = u"Pat";
    st.patient.gender = u"O";
    // The patient's public id is the images' Patient ID.
    st.customize = [](StudyInfo& info) {
      const std::u16string id = W(std::to_string(info.patientInfo_.pkPatientId_));
      SetText(info.patientInfo_.wsPatientPublicIdsList_, id);
      SetText(info.studyInfo_.wsPublicId_, id);
    };
    st.procedureTypes = {{uint32_t(10 + s % 3), st.modality + u"GEN", st.modality + u" general"}};
    st.bodyParts = {{uint32_t(20 + s % 2), s % 2 ? u"HEAD" : u"CHEST", s % 2 ? u"Head" : u"Chest"}};
    st.diagnoses = {{uint32_t(30 + s), u"Sample finding " + W(std::to_string(s)), 1}};
    st.facility = {1, u"MAIN", u"Main hospital"};
    st.source = {uint32_t(s % 2 + 1), st.modality + u"1", st.modality + u" scanner", st.modality + u"_AE", 1, 0, 1};
    st.presentations = {{media::NumberedGuid(uint32_t(st.id)), u"Default", u"PRES\\default.xml", u"", u""}};
    st.bookmarks = {{media::NumberedGuid(uint32_t(st.id) + 5000), u"Overview", u"BKM\\overview.bkm"}};
    st.seqOrderFile = u"SEQ\\order.txt";
    st.files = {"PRES/default.xml", "BKM/overview.bkm", "SEQ/order.txt"};
    for (int se = 1; se <= o.series; ++se) {
      for (int i = 1; i <= o.images; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG%04d\\I%07d.dcm", se, i);
        st.images.push_back({W(Uid("1.2.826.0.1.3680043.10.1000", s, se, i)), W(name), W(Uid("9", s, se, i))});
      }
    }
    st.nSeries = o.series;
    if (s == 1) {
      media::Script script;
      script.path = u"site\\data\\Sequence";
      script.dictFileName = u"site\\data\\Sequence\\dict.txt";
      script.privateScriptFileName = u"site\\data\\Sequence\\private.txt";
      script.indexFileName = u"site\\data\\Sequence\\index.txt";
      script.scripts = {{"default.scr", true}};
      script.modalities = {u"CT", u"MR", u"CR"};
      st.script = script;
    }
    m.studies.push_back(st);
  }
  media::Session session;
  session.activeModalities = {u"CT", u"MR", u"CR"};
  session.mappedFacilities = {u"MAIN"};
  m.session = session;
  m.localeTxt =
      "LANG_SUPPORTED ENU\nLANG_CRT 1\nENU.LANG_LCID 1033\nENU.LANG_ID 1\nENU.LANG_DESCR English\n"
      "ENU.LANG_LOCALE en-ca\n";
  m.interfaceTxt = "DATE_NUMBER 1\nTIME_NUMBER 0\nSEPARATOR -\n";
  return m;
}

using SaveMetadataFn = HRESULT (*)(LONG, const char16_t*, LONG, SaveMetadataLogCallback, IVyKSalStudy*,
                                   IVyKSalSession*, IVyKSalServer*);

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

void Check(HRESULT hr, const std::string& what) {
  if (FAILED(hr)) throw std::runtime_error(what + " (" + Hex(hr) + ")");
}

void WriteText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("could not write " + file.string());
}

// The saver's and the servers' last log lines, shown when a save fails (the
// servers' threads write too).
struct SaverLog {
  static SaverLog& Get() {
    static SaverLog log;
    return log;
  }
  void Keep(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    std::lock_guard<std::mutex> guard(lock);
    if (lines.size() >= 40) lines.erase(lines.begin());
    lines.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(lock);
    return std::exchange(lines, {});
  }
  std::mutex lock;
  std::vector<std::string> lines;
};

void KeepLine(std::string line) { SaverLog::Get().Keep(std::move(line)); }

void KeepSaverLine(const char* file, LONG line, LONG level, const char16_t* message) {
  KeepLine(std::string(file ? file : "?") + ":" + std::to_string(line) + " [" + std::to_string(level) + "] " +
           (message ? zek::Utf16ToUtf8(message) : std::string()));
}

// The folder this program lives in, where the disc's servers are built beside it.
std::filesystem::path ProgramFolder() {
  std::error_code e;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", e);
  if (e) throw std::runtime_error("cannot find this program's folder: " + e.message());
  return self.parent_path();
}

// A folder of the maker's own in the user's temporary folder (so a run that is
// killed leaves nothing on the disc), removed when the maker is done; one that
// a killed maker left there is removed by the next. The folder is locked for
// the whole run, so another maker sharing the temporary folder (from another
// pid namespace too) never takes it. Its path is absolute: the platform refuses
// a relative runtime folder.
class Staging {
 public:
  Staging() {
    const std::string temp = zek::PerUserTempFolder();
    if (temp.empty())
      throw std::runtime_error("no private temporary folder for the staging medium "
                               "(XDG_RUNTIME_DIR, when set, must be an absolute path)");
    static constexpr const char* kName = "zek-sample-disc-";
    zek::RemoveLeftoversOfEndedWriters(temp, kName, zek::WriterEntry::Folder);
    const std::string folder = std::filesystem::absolute(temp).string();
    if (int e = folder_.Make(folder, kName, zek::WriterEntry::Folder))
      throw std::runtime_error("cannot make a staging folder in " + temp + ": " + std::strerror(e));
    path_ = folder_.path();
  }
  ~Staging() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  zek::WriterTemporary folder_;  // its lock goes after the folder
  std::filesystem::path path_;
};

// The SAL server of this process over the staging medium, the disc's servers
// registered into a registry store of the staging folder, and the primary
// user's session through the single-user proxy.
class DiscHost {
 public:
  explicit DiscHost(const std::filesystem::path& staging) {
    // Everything the servers read or publish stays in the staging folder: the
    // registry store, the medium, and the folder of this process's endpoints
    // (no other process activates this short-lived server).
    const std::filesystem::path run = staging / "run";
    if (::mkdir(run.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + run.string());
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("ZEK_REGISTRY_PATH", (staging / "registry").c_str(), 1);
    ::setenv("ZEK_HOOK_DATA_PATH", ((staging / "data").string() + "/").c_str(), 1);
    ::setenv("ZEK_HOOK_SESSION_TYPE", "3", 1);  // a disc
    // The servers' debugging output joins the saver's log, shown when a save fails.
    zek::SetDebugOutputSink([](std::u16string_view text) { KeepLine(zek::Utf16ToUtf8(std::u16string(text))); });
    Check(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), "cannot initialise COM");
    const std::filesystem::path bin = ProgramFolder();
    for (const char* name : {"libBrennick.so", "libPelmaro.so", "libTosharn.so"}) {
      const std::string path = (bin / name).string();
      void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // stays loaded: its singletons live with it
      if (library == nullptr) throw std::runtime_error("cannot load " + path + ": " + ::dlerror());
      auto regsvr = reinterpret_cast<HRESULT (*)()>(::dlsym(library, "DllRegisterServer"));
      if (regsvr == nullptr) throw std::runtime_error(path + " has no DllRegisterServer");
      Check(regsvr(), "cannot register " + path);
      if (std::string(name) == "libBrennick.so") {
        save_ = reinterpret_cast<SaveMetadataFn>(::dlsym(library, "SaveMetadata"));
        if (save_ == nullptr) throw std::runtime_error(path + " has no SaveMetadata");
      }
    }
    // The server and the session class run in this process. The server's class
    // object is this host's own, so that the server ends (and its threads with
    // it) when the host lets go, not at the module's destruction after main.
    Check(_AtlModule.GetClassObject(CLSID_VyKSalSession, IID_IUnknown, reinterpret_cast<void**>(&sessionClass_)),
          "cannot make the SAL session class");
    Check(::CoRegisterClassObject(CLSID_VyKSalSession, sessionClass_, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                  &sessionCookie_),
          "cannot run the SAL session class");
    serverClass_ = new ATL::CComObjectNoLock<ATL::CComClassFactorySingleton<CVyKSalServer>>(nullptr);
    Check(::CoRegisterClassObject(CLSID_VyKSalServer, serverClass_, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &serverCookie_),
          "cannot run the SAL server");
    Check(proxyClass_.Register(), "cannot register the single-user SAL proxy");
    Check(::CoCreateInstance(__uuidof(VyKSalSingleUserProxy), nullptr, CLSCTX_ALL, __uuidof(IVyKSalSingleUserProxy),
                             reinterpret_cast<void**>(&proxy_)),
          "cannot create the single-user SAL proxy");
    Check(proxy_->GetSalServer(__uuidof(IVyKSalServer), reinterpret_cast<void**>(&server_)),
          "cannot start the SAL server");
    Check(proxy_->LogOn(0, 0, 0), "cannot log the disc's user on");
    Check(proxy_->GetSession(0, __uuidof(IVyKSalSession), reinterpret_cast<void**>(&session_)),
          "cannot get a SAL session");
  }
  ~DiscHost() {
    session_.Release();
    server_.Release();
    proxy_.Release();
    proxyClass_.Revoke();
    if (serverCookie_) ::CoRevokeClassObject(serverCookie_);
    serverClass_.Release();
    if (sessionCookie_) ::CoRevokeClassObject(sessionCookie_);
    sessionClass_.Release();
    ::CoUninitialize();
    zek::SetDebugOutputSink(nullptr);
  }

  // SaveMetadata of one study into <data>/<id> with the sample and reorder updates.
  void Save(int32_t id, const std::filesystem::path& studyFolder) {
    ATL::CComPtr<IVyKSalStudy> study;
    Check(server_->GetStudyWithId(session_, id, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&study)),
          "the SAL server has no study " + std::to_string(id));
    if (!study) throw std::runtime_error("the SAL server has no study " + std::to_string(id));
    SaverLog::Get().Take();
    const std::u16string path = zek::Utf8ToUtf16(studyFolder.string());
    const HRESULT hr = save_(id, path.c_str(), kUpdateSample | kUpdateReorder, KeepSaverLine, study, session_, server_);
    if (FAILED(hr)) {
      for (const std::string& line : SaverLog::Get().Take()) std::cerr << "  " << line << "\n";
      Check(hr, "SaveMetadata failed for study " + std::to_string(id));
    }
  }

 private:
  ATL::CComPtr<IUnknown> sessionClass_;
  DWORD sessionCookie_ = 0;
  ATL::CComPtr<IClassFactory> serverClass_;
  DWORD serverCookie_ = 0;
  zek::salproxy::Registration proxyClass_;
  SaveMetadataFn save_ = nullptr;
  ATL::CComPtr<IVyKSalSingleUserProxy> proxy_;
  ATL::CComPtr<IVyKSalServer> server_;
  ATL::CComPtr<IVyKSalSession> session_;
};

// The disc's own files: the DICOM images, one folder per series, and the files
// the records name; the text files of the data folder.
int WriteDiscFiles(const std::filesystem::path& data, const media::Medium& m, const Options& o) {
  int files = 0;
  for (const media::Study& st : m.studies) {
    const std::filesystem::path folder = data / std::to_string(st.id);
    const int32_t birthYear = 1930 + int32_t(st.patient.id % 60);
    const auto [studyDate, studyTime] = DicomDateTime(st.examDate);
    const StudyTags tags{zek::Utf16ToUtf8(st.patient.lastName) + "^" + zek::Utf16ToUtf8(st.patient.firstName),
                         std::to_string(st.patient.id),
                         std::to_string(birthYear) + "0723",
                         zek::Utf16ToUtf8(st.studyUid),
                         zek::Utf16ToUtf8(st.accessionNumber),
                         "ADM" + std::to_string(st.id),
                         zek::Utf16ToUtf8(st.modality),
                         zek::Utf16ToUtf8(st.patient.gender),
                         studyDate,
                         studyTime,
                         std::to_string(st.id),
                         st.bodyParts.empty() ? std::string() : zek::Utf16ToUtf8(st.bodyParts.front().code)};
    for (size_t i = 0; i < st.images.size(); ++i) {
      std::string rel = zek::Utf16ToUtf8(st.images[i].path);
      for (char& c : rel)
        if (c == '\\') c = '/';
      const std::filesystem::path file = folder / rel;
      std::filesystem::create_directories(file.parent_path());
      const int series = int(i) / o.images + 1;
      WriteDicom(file, tags, "1.2.826.0.1.3680043.10.1001." + std::to_string(st.id) + "." + std::to_string(series),
                 zek::Utf16ToUtf8(st.images[i].sopUid), series, int(i) % o.images + 1);
      ++files;
    }
    for (const std::string& f : st.files) {
      std::filesystem::create_directories((folder / f).parent_path());
      // A bookmark's body is never empty (a viewer opens it through the
      // server); this one is a sample's, not a saved display protocol.
      const bool bookmark = f.size() > 4 && f.compare(f.size() - 4, 4, ".bkm") == 0;
      WriteText(folder / f, bookmark ? "Sample bookmark of study " + std::to_string(st.id) + "\n" : std::string());
    }
  }
  if (m.localeTxt) WriteText(data / "locale.txt", *m.localeTxt);
  if (m.interfaceTxt) WriteText(data / "interface.txt", *m.interfaceTxt);
  return files;
}

// The output folder is made or, when --force is given, replaced whole; one that
// already holds anything is refused otherwise (its old studies would stay).
void PrepareOutputFolder(const std::filesystem::path& disc, bool force) {
  std::error_code ec;
  // The folder itself, as named: a trailing "/" or "/." would make the status
  // (and the removal) follow a link in its place.
  std::filesystem::path named = disc.lexically_normal();
  if (!named.has_filename()) named = named.parent_path();
  const auto status = std::filesystem::symlink_status(named, ec);
  if (std::filesystem::exists(status)) {
    if (!std::filesystem::is_directory(status)) throw std::runtime_error(disc.string() + " is not a folder");
    // The folder the kernel finds by the name, once: what is checked below is
    // what is emptied.
    const std::filesystem::path real = std::filesystem::canonical(disc, ec);
    if (ec || !std::filesystem::is_empty(real, ec) || ec) {
      if (ec) throw std::runtime_error("cannot read " + disc.string() + ": " + ec.message());
      if (!force) throw std::runtime_error("the output folder " + disc.string() + " is not empty (--force replaces it)");
      // A slip of the keyboard must not empty the whole file system or the home
      // folder, nor a folder that holds the home folder; nor a folder named
      // through "..", which the kernel takes after a link and a reader before it.
      const std::optional<std::string> home = zek::GetEnvironmentString("HOME");
      std::error_code homeError;
      const std::filesystem::path realHome =
          home && !home->empty() ? std::filesystem::weakly_canonical(*home, homeError) : std::filesystem::path();
      const bool holdsHome = !realHome.empty() && !homeError &&
                             std::mismatch(real.begin(), real.end(), realHome.begin(), realHome.end()).first == real.end();
      const bool goesUp = std::find(disc.begin(), disc.end(), "..") != disc.end();
      if (real == real.root_path() || holdsHome || goesUp)
        throw std::runtime_error("--force does not replace " + disc.string());
      std::filesystem::remove_all(real, ec);
      if (ec) throw std::runtime_error("cannot remove " + disc.string() + ": " + ec.message());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Writes a sample disc: studies with DICOM images and the metadata files of the disc study store."};
  app.set_version_flag("--version", std::string("ZekSampleDisc ") + ZEK_VERSION);
  app.add_option("-o,--output", o.output, "folder of the disc; the data folder is <folder>/data/")->required();
  app.add_option("-s,--studies", o.studies, "number of studies")->check(CLI::Range(1, 9000))->capture_default_str();
  app.add_option("--series", o.series, "series per study")->check(CLI::Range(1, 99))->capture_default_str();
  app.add_option("--images", o.images, "images per series")->check(CLI::Range(1, 9999))->capture_default_str();
  app.add_flag("-f,--force", o.force, "replace an output folder that is not empty, whole");
  app.add_flag("-q,--quiet", o.quiet, "print nothing on success");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;
  }
  try {
    const std::filesystem::path disc = std::filesystem::absolute(o.output);
    const std::filesystem::path data = disc / "data";
    PrepareOutputFolder(disc, o.force);
    std::filesystem::create_directories(data);
    const media::Medium m = Describe(o);
    const int files = WriteDiscFiles(data, m, o);
    {
      Staging staging;
      media::WriteMedium((staging.path() / "data").string() + "/", m);
      DiscHost host(staging.path());
      for (size_t i = 0; i < m.studies.size(); ++i) {
        if (!o.quiet && ::isatty(STDOUT_FILENO))
          std::cout << "\rSaving study " << (i + 1) << " of " << m.studies.size() << std::flush;
        host.Save(m.studies[i].id, data / std::to_string(m.studies[i].id));
      }
      if (!o.quiet && ::isatty(STDOUT_FILENO)) std::cout << "\r";
    }
    if (!o.quiet)
      std::cout << "Wrote " << m.studies.size() << " studies with " << files << " DICOM images into " << data.string()
                << "/\n";
  } catch (const std::exception& e) {
    std::cerr << "ZekSampleDisc: " << e.what() << "\n";
    return 2;
  }
  return 0;
}
