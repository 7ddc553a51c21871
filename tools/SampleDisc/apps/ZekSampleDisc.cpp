// Writes a sample disc: a data folder with a few studies of a few series, each
// image a real DICOM file made with DCMTK, and the metadata files (StudyInf.sif,
// ScriptInf.sif, SessionInf.sif, locale.txt, interface.txt) the disc study store
// reads. Exit codes: 0 written, 1 bad command line, 2 could not write.
#include <CLI/CLI.hpp>
#include <dcmtk/dcmdata/dctk.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <win32/text.h>

#include <Brennick/MediaBuilder.h>

namespace {

struct Options {
  std::string output;
  int studies = 3;
  int series = 2;
  int images = 4;
  bool quiet = false;
};

std::u16string W(const std::string& s) { return zek::Utf8ToUtf16(s); }

std::string Uid(const std::string& root, int a, int b = 0, int c = 0) {
  return root + "." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

// One 64x64 secondary-capture image with a gradient, so a viewer shows something.
void WriteDicom(const std::filesystem::path& file, const std::string& patientName, const std::string& patientId,
                const std::string& studyUid, const std::string& seriesUid, const std::string& sopUid,
                const char* modality, int seriesNumber, int instanceNumber) {
  DcmFileFormat format;
  DcmDataset* d = format.getDataset();
  d->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  d->putAndInsertString(DCM_SOPInstanceUID, sopUid.c_str());
  d->putAndInsertString(DCM_StudyInstanceUID, studyUid.c_str());
  d->putAndInsertString(DCM_SeriesInstanceUID, seriesUid.c_str());
  d->putAndInsertString(DCM_PatientName, patientName.c_str());
  d->putAndInsertString(DCM_PatientID, patientId.c_str());
  d->putAndInsertString(DCM_Modality, modality);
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
        std::snprintf(name, sizeof name, "IMG%04d\\I%07d", se, i);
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

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Writes a sample disc: studies with DICOM images and the metadata files of the disc study store."};
  app.set_version_flag("--version", std::string("ZekSampleDisc ") + ZEK_VERSION);
  app.add_option("-o,--output", o.output, "folder of the disc; the data folder is <folder>/data/")->required();
  app.add_option("-s,--studies", o.studies, "number of studies")->check(CLI::Range(1, 9000));
  app.add_option("--series", o.series, "series per study")->check(CLI::Range(1, 99));
  app.add_option("--images", o.images, "images per series")->check(CLI::Range(1, 9999));
  app.add_flag("-q,--quiet", o.quiet, "print nothing on success");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;
  }
  try {
    const std::filesystem::path data = std::filesystem::path(o.output) / "data";
    const media::Medium m = Describe(o);
    media::WriteMedium(data.string() + "/", m);
    int files = 0;
    for (const media::Study& st : m.studies) {
      for (size_t i = 0; i < st.images.size(); ++i) {
        std::string rel = zek::Utf16ToUtf8(st.images[i].path);
        for (char& c : rel)
          if (c == '\\') c = '/';
        const std::filesystem::path file = data / std::to_string(st.id) / rel;
        std::filesystem::create_directories(file.parent_path());
        const int series = int(i) / o.images + 1;
        WriteDicom(file, zek::Utf16ToUtf8(st.patient.lastName) + "^Pat", std::to_string(st.patient.id),
                   zek::Utf16ToUtf8(st.studyUid), "1.2.826.0.1.3680043.10.1001." + std::to_string(st.id) + "." +
                   std::to_string(series), zek::Utf16ToUtf8(st.images[i].sopUid),
                   zek::Utf16ToUtf8(st.modality).c_str(), series, int(i) % o.images + 1);
        ++files;
      }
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
