#pragma once
// A multipart/form-data body read into a form: plain values in memory
// (bounded), every file part streamed into its own unnamed PartFile.
#include <string>
#include <vector>

#include "server/descriptor_budget.h"
#include "server/form_reader.h"
#include "server/memory_budget.h"
#include "server/multipart_reader.h"
#include "server/part_file.h"

namespace server {

struct FilePart {
  std::string formName;
  std::string fileName;  // as sent
  PartFile file;
};

// The last path component of a sent file name: the text after its last "/"
// or backslash ("C:\\x\\a.jpg" -> "a.jpg").
std::string LastPathComponent(std::string_view fileName);

class MultipartForm : public BodySink, private MultipartEvents {
 public:
  // Room for plain values: the reader's memory budget plus 10 MiB.
  static constexpr size_t kMaxMemory = 10000000;
  static constexpr size_t kMaxValueBytes = kMaxMemory + (10 << 20);
  // Each file part holds a descriptor until the reply.
  static constexpr size_t kMaxFileParts = DescriptorBudget::kRequestParts;

  // File parts are created for `partFolder`; error texts name the file there.
  // Their descriptors count against `client`'s share.
  MultipartForm(std::string_view boundary, std::string partFolder, std::string fallbackFolder,
                PartFile::Kind kind = PartFile::Kind::kUnnamed,
                MemoryBudget& valueBudget = SharedValueBudget(),
                DescriptorBudget& descriptorBudget = PartDescriptorBudget(), const ClientAddress& client = {});
  ~MultipartForm() override;

  void put(const char* data, size_t size, std::error_code& ec) override;
  void finish(std::error_code& ec) override;
  bool AcceptDeferredWrites() override;
  std::vector<DeferredWrite> TakeWrites() override;
  void WriteFailed(const DeferredWrite& write, const std::error_code& ec) override;

  const FormValues& Values() const { return values_; }
  std::vector<FilePart>& Files() { return files_; }
  // The text of the failure that stopped the body, for the reply.
  const std::string& ErrorText() const { return errorText_; }

 private:
  void OnPartBegin(const PartHeader& header, std::error_code& ec) override;
  void OnPartData(const char* data, size_t size, std::error_code& ec) override;
  void OnPartEnd(std::error_code& ec) override;
  void Fail(const std::error_code& ec);
  void SetWriteError(const FilePart& part, const std::error_code& ec);
  // Counts plain-value bytes against this form's and all forms' allowance.
  bool TakeValueBytes(size_t size);

  MultipartReader reader_;
  std::string partFolder_, fallbackFolder_;
  PartFile::Kind kind_;
  FormValues values_;
  std::vector<FilePart> files_;
  std::string value_;      // the plain value being read
  std::string valueName_;
  bool inFile_ = false;
  size_t valueBytes_ = 0;
  MemoryBudget& valueBudget_;
  DescriptorBudget& descriptorBudget_;  // one per file part, given back as the files close
  const ClientAddress client_;
  std::string errorText_;
  bool deferWrites_ = false;
  const char* putBegin_ = nullptr;  // the bytes of the put() being parsed
  const char* putEnd_ = nullptr;
  std::vector<DeferredWrite> writes_;
};

}  // namespace server
