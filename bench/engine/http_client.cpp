/*
 * Runs single HTTP transfers with libcurl, one fresh easy handle per call. get, postFile and
 * postFiles each build a handle through newEasy, attach their callbacks and a Transfer to fill,
 * and pass the handle to perform. perform times curl_easy_perform, turns a curl failure into a
 * BenchError and reads the status code. The callbacks write into the caller's Transfer through raw
 * pointers, so that Transfer, the Receiver and the error buffer live in the calling method's frame
 * until perform returns.
 */
#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace bench {

namespace {

constexpr std::size_t kReplyTextLimit = 4096;
constexpr long kMaxTransferSeconds = 300;

// Handed to onBody as its user pointer. A null sink, or an empty one, means the body is only
// counted and its start kept.
struct Receiver {
    const BodySink* sink;
    Transfer* transfer;
};

// libcurl passes an item size that is always 1, so the third argument is the byte count. Every
// byte is counted and the first kReplyTextLimit are kept: with 4000 kept and 500 arriving, only 96
// are appended. Returning the full size tells libcurl all bytes were taken.
size_t onBody(char* data, size_t, size_t size, void* user)
{
    auto* r = static_cast<Receiver*>(user);
    r->transfer->bodyBytes += size;
    if (r->transfer->replyText.size() < kReplyTextLimit)
        r->transfer->replyText.append(data, std::min(size, kReplyTextLimit - r->transfer->replyText.size()));
    if (r->sink && *r->sink)
        (*r->sink)(data, size);
    return size;
}

// curl sends "Expect: 100-continue" with large bodies and waits up to a second
// for the interim reply; whether it came tells that wait apart from slowness.
size_t onHeaderLine(char* data, size_t, size_t size, void* user)
{
    // Only a status line such as "HTTP/1.1 100 Continue" sets the flag; other header lines leave
    // it as it is.
    const std::string_view line(data, size);
    if (line.starts_with("HTTP/") && line.find(" 100") != std::string_view::npos)
        static_cast<Transfer*>(user)->interimContinue = true;
    return size;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

// Settings shared by every transfer, so every figure sees the same client.
Easy newEasy(const std::string& url, const Deadline& deadline, char* errorBuffer, const std::string& source)
{
    // Held in the unique_ptr from the start, so a throw from a later step still cleans up the
    // handle.
    Easy easy(curl_easy_init());
    if (!easy)
        throw BenchError("curl_easy_init failed");
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // loopback only, whatever the environment says
    // Keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The connection closes after the transfer, so no figure gains from a connection opened by an
    // earlier one.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kClientReceiveBuffer));
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kClientUploadBuffer));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, std::min<long>(kMaxTransferSeconds, deadline.remaining().count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    if (!source.empty()) {
        // "host!": an address, never taken for an interface's name.
        const std::string bindTo = "host!" + source;
        curl_easy_setopt(c, CURLOPT_INTERFACE, bindTo.c_str());
    }
    return easy;
}

// Only curl_easy_perform is timed, not the setup in newEasy. The error buffer's text is preferred
// when curl filled it; otherwise the generic text for the code is used. The returned Transfer
// holds only status and seconds.
Transfer perform(CURL* c, const std::string& url, char* errorBuffer)
{
    Transfer t;
    const Stopwatch clock;
    const CURLcode rc = curl_easy_perform(c);
    t.seconds = clock.seconds();
    if (rc != CURLE_OK)
        throw BenchError(url + ": " + (errorBuffer[0] ? std::string(errorBuffer) : curl_easy_strerror(rc)));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
    return t;
}

}  // namespace

HttpClient::HttpClient(std::string sourceAddress) : sourceAddress_(std::move(sourceAddress))
{
    // Each HttpClient pairs this with curl_global_cleanup in its destructor.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        throw BenchError("curl_global_init failed");
}

HttpClient::~HttpClient()
{
    curl_global_cleanup();
}

std::string HttpClient::version() const
{
    const std::string full = curl_version();
    return full.substr(0, full.find(' '));  // "libcurl/7.88.1", without its TLS and codec list
}

Transfer HttpClient::get(const std::string& url, const Deadline& deadline, const BodySink& sink)
{
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Easy easy = newEasy(url, deadline, errorBuffer, sourceAddress_);
    Transfer result;
    Receiver receiver {&sink, &result};
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &receiver);
    const Transfer t = perform(easy.get(), url, errorBuffer);
    // bodyBytes and replyText were filled into result by onBody; only status and seconds come from
    // perform.
    result.status = t.status;
    result.seconds = t.seconds;
    return result;
}

Transfer HttpClient::postFile(const std::string& url, const std::string& field, const fs::path& file,
                              const std::string& fileName, const Deadline& deadline)
{
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Easy easy = newEasy(url, deadline, errorBuffer, sourceAddress_);
    Mime mime(curl_mime_init(easy.get()));
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, field.c_str());
    if (curl_mime_filedata(part, file.c_str()) != CURLE_OK)
        throw BenchError("cannot read " + file.string());
    curl_mime_filename(part, fileName.c_str());
    curl_mime_type(part, "application/octet-stream");
    curl_easy_setopt(easy.get(), CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, onHeaderLine);

    Transfer result;
    // onHeaderLine gets the Transfer itself rather than a Receiver, since it only sets
    // interimContinue.
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &result);
    Receiver receiver {nullptr, &result};
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &receiver);
    const Transfer t = perform(easy.get(), url, errorBuffer);
    result.status = t.status;
    result.seconds = t.seconds;
    curl_off_t sent = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &sent);
    // onBody counted the reply's bytes into bodyBytes; they are replaced here by the bytes sent,
    // so an upload reports its sent body.
    result.bodyBytes = static_cast<std::uint64_t>(sent);
    return result;
}

Transfer HttpClient::postFiles(const std::string& url, const std::string& field,
                               const std::vector<NamedContent>& files, const Deadline& deadline)
{
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Easy easy = newEasy(url, deadline, errorBuffer, sourceAddress_);
    Mime mime(curl_mime_init(easy.get()));
    // Each file becomes one part under the same field name, in the order of `files`.
    for (const NamedContent& file : files) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, field.c_str());
        curl_mime_data(part, file.content.data(), file.content.size());
        curl_mime_filename(part, file.name.c_str());
        curl_mime_type(part, "application/octet-stream");
    }
    curl_easy_setopt(easy.get(), CURLOPT_MIMEPOST, mime.get());
    Transfer result;
    Receiver receiver {nullptr, &result};
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &receiver);
    const Transfer t = perform(easy.get(), url, errorBuffer);
    result.status = t.status;
    // Unlike postFile, bodyBytes here stays the count of reply bytes received.
    result.seconds = t.seconds;
    return result;
}

}  // namespace bench
