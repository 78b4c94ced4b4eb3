#include "controllers/file.h"

#include <memory>

#include "server/form_reader.h"
#include "server/logger.h"
#include "server/multipart_form.h"
#include "server/process.h"

namespace controllers {

using server::FormValues;
using server::Log;
using server::MultipartForm;
using server::Request;
using server::ResponseWriter;

namespace {

constexpr int kServerError = 500;

bool IsRefusedName(const std::string& name) {
  return name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos;
}

std::vector<std::string> IdValues(const Request& r, const MultipartForm& form) {
  FormValues query;
  server::ParseUrlEncoded(r.rawQuery, query);
  std::vector<std::string> ids = query["id"];
  if (auto it = form.Values().find("id"); it != form.Values().end())
    ids.insert(ids.end(), it->second.begin(), it->second.end());
  return ids;
}

// Names the stored parts in arrival order. A failure keeps the parts stored before it.
void StoreFiles(ResponseWriter& w, const Request& r, MultipartForm& form) {
  // Logged once per part: formatted once per request.
  const std::string idList = server::FormatLogList(IdValues(r, form));
  for (server::FilePart& part : form.Files()) {
    if (part.formName != "ufiles") continue;
    Log("upload file");
    const std::string name = server::LastPathComponent(part.fileName);
    const bool refused = IsRefusedName(name);
    std::error_code ec;
    if (!refused) part.file.Store(kUploadFolder, name, ec);
    Log(server::LogExcerpt(part.fileName));
    Log(idList);
    if (refused)
      return server::ReplyError(w, "open " + std::string(kUploadFolder) + name + ": invalid file name",
                                kServerError);
    if (ec)
      return server::ReplyError(w, "open " + std::string(kUploadFolder) + name + ": " + ec.message(),
                                kServerError);
  }
  w.Write(kUploadedReply);
}

std::string MediaType(std::string_view contentType) {
  std::string type(contentType.substr(0, contentType.find(';')));
  std::erase_if(type, [](char c) { return c == ' ' || c == '\t'; });
  for (char& c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return type;
}

// A browser marks a request that a web page made: any page open on the PC
// reaches loopback too, so such a request speaks for the page, not the user.
bool FromAWebPage(const Request& r) {
  if (r.headers.Has("Origin")) return true;
  return r.headers.Has("Sec-Fetch-Site") && !server::EqualsIgnoreCase(r.headers.Get("Sec-Fetch-Site"), "none");
}

void Act(ResponseWriter& w, const Request& r, const FormValues& values) {
  auto power = values.find("power");
  if (power == values.end() || power->second.empty()) return;
  // Anyone on the network can reach this route; only the PC itself may stop the engine.
  if (!r.fromLoopback || FromAWebPage(r)) return;
  w.Write(power->second.front() + "\n");
  server::EndProcess(1);
}

}  // namespace

void UploadFile(ResponseWriter& w, Request& r) {
  if (r.method == "GET") return;
  if (r.method != "POST") return w.WriteHeader(405);
  Log("post received");
  std::error_code ec;
  std::string boundary = server::MultipartBoundary(r.headers.Get("Content-Type"), ec);
  if (ec) return server::ReplyError(w, ec.message(), kServerError);

  // The whole body is read and split before anything is stored; the form,
  // and with it every file's lock, lives until this handler is done.
  auto form = std::make_shared<MultipartForm>(boundary, kUploadFolder, kTempFolder, server::PartFile::Kind::kUnnamed,
                                              server::SharedValueBudget(), server::PartDescriptorBudget(), r.client);
  r.ReadBody(*form, [&w, &r, form](std::error_code ec) {
    if (ec) {
      const std::string& text = form->ErrorText();
      return server::ReplyError(w, text.empty() ? ec.message() : text, kServerError);
    }
    StoreFiles(w, r, *form);
  });
}

void StatusFile(ResponseWriter& w, Request&) {
  w.Header().Set("Server", "VelmoraHQ VelmoraEngine");
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Write(kStatusReply);
}

void ActionFile(ResponseWriter& w, Request& r) {
  w.Write(kActionReply);
  FormValues query;
  server::ParseUrlEncoded(r.rawQuery, query);
  const bool formBody = (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") &&
                        MediaType(r.headers.Get("Content-Type")) == "application/x-www-form-urlencoded";
  if (!formBody) return Act(w, r, query);

  auto body = std::make_shared<server::UrlEncodedBodySink>();
  r.ReadBody(*body, [&w, &r, body, query](std::error_code) {
    // A body that cannot be read is ignored; what parsed is used.
    FormValues values = body->Values();
    server::AppendValues(values, query);
    Act(w, r, values);
  });
}

}  // namespace controllers
