#include <corbessa/corbessa.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcvrpn.h>
#include <dcmtk/oflog/oflog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dicomscan/dicomscan.h>
#include <win32/mediafile.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

struct corbessa_name {
  std::string text;
  bool present = false;
};

struct corbessa_object {
  DcmFileFormat file;
  std::deque<std::string> texts;  // stable addresses for the returned strings
  corbessa_name performing, referring;
};

struct corbessa_meta {};

namespace {

void QuietLogger() {
  static std::once_flag once;
  std::call_once(once, [] { OFLog::configure(OFLogger::FATAL_LOG_LEVEL); });
}

// A descriptor shared by a stream and the factories of its deferred values.
struct Descriptor {
  Descriptor(int opened, off_t bytes) : fd(opened), size(bytes) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { ::close(fd); }
  const int fd;
  const off_t size;
};

// Reads a file through a descriptor opened once by the medium-file rule (a FIFO,
// a device or a link at the name is refused, never waited on), at a position of
// its own, so deferred values come from the same file and not from the name.
class DescriptorProducer final : public DcmProducer {
 public:
  DescriptorProducer(std::shared_ptr<const Descriptor> file, offile_off_t offset)
      : file_(std::move(file)), pos_(std::min<offile_off_t>(offset, file_->size)) {}
  OFBool good() const override { return status_.good(); }
  OFCondition status() const override { return status_; }
  OFBool eos() override { return pos_ >= file_->size; }
  offile_off_t avail() override { return status_.good() ? file_->size - pos_ : 0; }
  offile_off_t read(void* buf, offile_off_t buflen) override {
    offile_off_t done = 0;
    const offile_off_t want = std::min(buflen, avail());
    while (done < want) {
      const ssize_t n = ::pread(file_->fd, static_cast<char*>(buf) + done, size_t(want - done), pos_ + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        status_ = EC_InvalidStream;
        break;
      }
      done += n;
    }
    pos_ += done;
    return done;
  }
  offile_off_t skip(offile_off_t skiplen) override {
    const offile_off_t n = std::min(skiplen, avail());
    pos_ += n;
    return n;
  }
  void putback(offile_off_t num) override {
    if (num > pos_) {
      status_ = EC_PutbackFailed;
      return;
    }
    pos_ -= num;
  }

 private:
  std::shared_ptr<const Descriptor> file_;
  offile_off_t pos_;
  OFCondition status_ = EC_Normal;
};

class DescriptorStream final : public DcmInputStream {
 public:
  DescriptorStream(std::shared_ptr<const Descriptor> file, offile_off_t offset)
      : DcmInputStream(&producer_), producer_(file, offset), file_(std::move(file)), offset_(offset) {}
  DcmInputStreamFactory* newFactory() const override;

 private:
  DescriptorProducer producer_;
  std::shared_ptr<const Descriptor> file_;
  offile_off_t offset_;
};

class DescriptorStreamFactory final : public DcmInputStreamFactory {
 public:
  DescriptorStreamFactory(std::shared_ptr<const Descriptor> file, offile_off_t offset)
      : file_(std::move(file)), offset_(offset) {}
  DcmInputStream* create() const override { return new DescriptorStream(file_, offset_); }
  DcmInputStreamFactory* clone() const override { return new DescriptorStreamFactory(file_, offset_); }
  DcmInputStreamFactoryType ident() const override { return DFT_DcmInputFileStreamFactory; }

 private:
  std::shared_ptr<const Descriptor> file_;
  offile_off_t offset_;
};

DcmInputStreamFactory* DescriptorStream::newFactory() const {
  // A compressed (deflated) stream cannot be entered in the middle.
  if (currentProducer() != &producer_) return nullptr;
  return new DescriptorStreamFactory(file_, offset_ + tell());
}

int Text(DIOBJ_HANDLE object, const DcmTagKey& tag, char** text) {
  if (text) *text = nullptr;
  if (!object || !text) return 1;
  OFString value;
  if (object->file.getDataset()->findAndGetOFStringArray(tag, value).bad()) return 1;
  object->texts.emplace_back(value.c_str());
  *text = object->texts.back().data();
  return 0;
}

int Name(DIOBJ_HANDLE object, const DcmTagKey& tag, corbessa_name& slot, DIOBJ_NAME* name) {
  if (name) *name = nullptr;
  if (!object || !name) return 1;
  slot = {};
  OFString value;
  if (object->file.getDataset()->findAndGetOFString(tag, value).good()) {
    OFString formatted;
    // The first component group (the alphabetic one) as one text.
    if (DcmPersonName::getFormattedNameFromString(value, formatted, 0).good()) {
      slot.text = formatted.c_str();
      slot.present = true;
    }
  }
  *name = &slot;
  return slot.present ? 0 : 1;
}

}  // namespace

extern "C" {

int diobj_open_from_file_get_first_frame(const char* path, DIOBJ_META* meta, DIOBJ_HANDLE* object) {
  if (meta) *meta = nullptr;
  if (object) *object = nullptr;
  if (!path || !meta || !object) return -1;
  QuietLogger();
  auto opened = std::make_unique<corbessa_object>();
  const int fd = zek::OpenMediumFile(path);
  if (fd < 0) return 1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return 1;
  }
  auto file = std::make_shared<const Descriptor>(fd, st.st_size);
  // What the file declares is walked first, from the same descriptor.
  const std::string refused = zek::dicomscan::CheckObject(
      [&](uint64_t offset) -> std::unique_ptr<DcmInputStream> {
        return std::make_unique<DescriptorStream>(file, static_cast<offile_off_t>(offset));
      },
      static_cast<uint64_t>(st.st_size), true);
  if (!refused.empty()) return 1;
  DescriptorStream stream(file, 0);
  // Parsing stops before the pixel data: only header elements are asked.
  opened->file.setReadMode(ERM_autoDetect);
  opened->file.transferInit();
  const OFCondition status =
      opened->file.readUntilTag(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength, DCM_PixelData);
  opened->file.transferEnd();
  if (status.bad()) return 1;
  *object = opened.release();
  *meta = new corbessa_meta;
  return 0;
}

int diobj_close_dcm_object(DIOBJ_HANDLE* object) {
  if (!object) return -1;
  delete *object;
  *object = nullptr;
  return 0;
}

int diobj_close_meta_info(DIOBJ_META* meta) {
  if (!meta) return -1;
  delete *meta;
  *meta = nullptr;
  return 0;
}

int diobj_gen_study_mand2_get_accession_num(DIOBJ_HANDLE object, char** text) {
  return Text(object, DCM_AccessionNumber, text);
}

int diobj_study_comp_acq_get_physician_name(DIOBJ_HANDLE object, DIOBJ_NAME* name) {
  return object ? Name(object, DCM_PerformingPhysicianName, object->performing, name) : 1;
}

int diobj_gen_study_mand2_get_referring_physician(DIOBJ_HANDLE object, DIOBJ_NAME* name) {
  return object ? Name(object, DCM_ReferringPhysicianName, object->referring, name) : 1;
}

char* diobj_get_name_as_str(DIOBJ_NAME name) { return name && name->present ? name->text.data() : nullptr; }

int diqueryobj_modality_get_additional_ihe_keys(DIOBJ_HANDLE object, unsigned char* kind, int32_t* value1,
                                               int32_t* value2, char** text) {
  if (kind) *kind = 0;
  if (value1) *value1 = 0;
  if (value2) *value2 = 0;
  return Text(object, DCM_AdmissionID, text);
}

int diobj_patient_mand2_get_birth_date(DIOBJ_HANDLE object, char** text) {
  return Text(object, DCM_PatientBirthDate, text);
}

int diobj_sop_common_mand1_get_sop_instance_uid(DIOBJ_HANDLE object, char** text) {
  return Text(object, DCM_SOPInstanceUID, text);
}
}
