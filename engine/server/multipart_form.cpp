/*
 * Collects a multipart body as the reader calls back OnPartBegin, OnPartData and OnPartEnd on this
 * object. Value parts build up in memory, charged both to a per-form cap and to the shared value
 * budget; file parts each get a newly created file, charged one descriptor against the client's
 * descriptor budget. Once AcceptDeferredWrites is called, file data is queued for the caller to
 * collect with TakeWrites and report back through WriteFailed. The destructor closes the files and
 * returns both budgets.
 */
#include "server/multipart_form.h"

#include <functional>
#include <utility>

namespace server {

// Only what follows the last slash or backslash is kept, so "a/b\c.txt" gives "c.txt".
std::string LastPathComponent(std::string_view fileName) {
  size_t cut = fileName.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? fileName : fileName.substr(cut + 1));
}

MultipartForm::MultipartForm(std::string_view boundary, std::string partFolder,
                             std::string fallbackFolder, PartFile::Kind kind,
                             MemoryBudget& valueBudget, DescriptorBudget& descriptorBudget,
                             const ClientAddress& client)
    : reader_(boundary, *this),
      partFolder_(std::move(partFolder)),
      fallbackFolder_(std::move(fallbackFolder)),
      kind_(kind),
      valueBudget_(valueBudget),
      descriptorBudget_(descriptorBudget),
      client_(client) {}

MultipartForm::~MultipartForm() {
  // Counted before the loop empties files_, because each entry holds exactly one descriptor taken
  // from the budget.
  const size_t descriptors = files_.size();
  // Close the files in reverse order of opening.
  while (!files_.empty()) files_.pop_back();
  descriptorBudget_.Give(client_, descriptors);
  valueBudget_.Give(valueBytes_);
}

bool MultipartForm::TakeValueBytes(size_t size) {
  // The check is written as a subtraction so that adding size cannot overflow. The per-form cap is
  // checked first, so a refusal here takes nothing from the shared budget.
  if (size > kMaxValueBytes - valueBytes_ || !valueBudget_.Take(size)) return false;
  valueBytes_ += size;
  return true;
}

void MultipartForm::Fail(const std::error_code& ec) {
  if (errorText_.empty()) errorText_ = ec.message();
}

void MultipartForm::put(const char* data, size_t size, std::error_code& ec) {
  // The bounds of the caller's current buffer are kept so OnPartData can tell whether the bytes it
  // gets still lie inside it.
  putBegin_ = data;
  putEnd_ = data + size;
  reader_.put(data, size, ec);
  if (ec) Fail(ec);
}

void MultipartForm::finish(std::error_code& ec) {
  reader_.finish(ec);
  if (ec) Fail(ec);
}

bool MultipartForm::AcceptDeferredWrites() {
  deferWrites_ = true;
  return true;
}

std::vector<DeferredWrite> MultipartForm::TakeWrites() { return std::exchange(writes_, {}); }

void MultipartForm::WriteFailed(const DeferredWrite& write, const std::error_code& ec) {
  // write.file is the index into files_ that was recorded when the write was queued.
  SetWriteError(files_[write.file], ec);
}

void MultipartForm::SetWriteError(const FilePart& part, const std::error_code& ec) {
  errorText_ = "write " + partFolder_ + LastPathComponent(part.fileName) + ": " + ec.message();
}

void MultipartForm::OnPartBegin(const PartHeader& header, std::error_code& ec) {
  // Names count against the value budget too, so many parts cannot grow memory without bound.
  if (!TakeValueBytes(header.formName.size() + header.fileName.size())) {
    ec = MultipartError::kMessageTooLarge;
    return;
  }
  inFile_ = header.IsFile();
  // The limit is checked before any file is opened, so the part that would exceed it never takes a
  // descriptor.
  if (inFile_ && files_.size() == kMaxFileParts) {
    ec = MultipartError::kTooManyFiles;
    return;
  }
  if (!inFile_) {
    valueName_ = header.formName;
    value_.clear();
    return;
  }
  // Refused, the request fails as if the system had run out; the engine has not.
  std::error_code createError = std::make_error_code(std::errc::too_many_files_open);
  PartFile file;
  if (descriptorBudget_.Take(client_)) {
    createError.clear();
    file = PartFile::Create(partFolder_, fallbackFolder_, createError, kind_);
    // A failed create returns its descriptor, so the budget keeps matching the size of files_.
    if (createError) descriptorBudget_.Give(client_, 1);
  }
  if (createError) {
    errorText_ = "open " + partFolder_ + LastPathComponent(header.fileName) + ": " +
                 createError.message();
    ec = createError;
    return;
  }
  files_.push_back(FilePart{header.formName, header.fileName, std::move(file)});
}

void MultipartForm::OnPartData(const char* data, size_t size, std::error_code& ec) {
  if (!inFile_) {
    if (!TakeValueBytes(size)) {
      ec = MultipartError::kMessageTooLarge;
      return;
    }
    value_.append(data, size);
    return;
  }
  FilePart& part = files_.back();
  if (deferWrites_) {
    DeferredWrite write{part.file.Fd(), data, size, files_.size() - 1, {}};
    // Bytes the reader held back from an earlier put() may be gone by the time this runs.
    const std::less<const char*> before;
    // std::less orders pointers that come from different buffers. Bytes outside [putBegin_,
    // putEnd_) are copied, and their data pointer is cleared to null.
    if (before(data, putBegin_) || before(putEnd_, data + size)) {
      write.copy.assign(data, size);
      write.data = nullptr;
    }
    writes_.push_back(std::move(write));
    return;
  }
  std::error_code writeError;
  part.file.Write(data, size, writeError);
  if (writeError) {
    SetWriteError(part, writeError);
    ec = writeError;
  }
}

void MultipartForm::OnPartEnd(std::error_code&) {
  // Repeated form names append to one list in the order they arrive. value_ is cleared after the
  // move so the next part starts empty.
  if (!inFile_) values_[valueName_].push_back(std::move(value_));
  value_.clear();
}

}  // namespace server
