// The job's file operations on the library's buffered file object.
#include "encoder/job/enc_job_file.h"

#include "qelutil/fileio/qelfile_record.h"
#include "zelk/qelutil.h"

namespace zelk::enc {
namespace {
// Put32, GetPos, SetPos, Size, Flush and WriteError pass the handle through this cast without
// checking it for null.
QelFile* F(void* handle) { return static_cast<QelFile*>(handle); }
}  // namespace

bool JobFile::Create(const char* name, uint32_t bufferBytes) {
  // Closing first keeps a second Create on the same JobFile from dropping its earlier open handle.
  Close();
  handle_ = QelFileCreateWithRead(static_cast<int32_t>(bufferBytes), name);
  // On failure handle_ stays null, so IsOpen reports false.
  return handle_ != nullptr;
}

void JobFile::Put(const void* bytes, uint32_t count) {
  // A zero count never reaches the library.
  if (count != 0) QelFilePutNB(F(handle_), bytes, count);
}

void JobFile::Put32(uint32_t value) { QelFilePut32(F(handle_), value); }

uint64_t JobFile::GetPos() { return QelFileGetPos(F(handle_)); }

void JobFile::SetPos(uint64_t position) { QelFileSetPos(F(handle_), position); }

uint64_t JobFile::Size() { return QelFileSize(F(handle_)); }

void JobFile::Flush(bool force) { QelFileFlush(F(handle_), force ? 1 : 0); }

void JobFile::Close() {
  if (handle_ == nullptr) return;
  QelFileClose(F(handle_));
  // Clearing the handle makes a second Close, or the destructor after an explicit Close, do
  // nothing.
  handle_ = nullptr;
}

bool JobFile::WriteError() const { return qelfile::WriteFailed(F(handle_)); }

uint8_t JobFile::Erase(const char* name) { return QelFileErase(name); }

uint8_t JobFile::Rename(const char* newName, const char* oldName) { return QelFileRename(newName, oldName); }

}  // namespace zelk::enc
