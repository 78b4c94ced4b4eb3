/*
 * Runs the phone's requests against the engine on the loopback port kEnginePort and grades each
 * one: a status GET, a single upload of the payload, then one multi-file upload for each entry of
 * manyFiles. Each step catches BenchError on its own, so a failure adds a sentence to the note and
 * the later steps still run. Success needs a 200 and the expected reply text, and for uploads the
 * bytes found in folder.uploads must equal what was sent.
 */
#include "phone_probe.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace bench {

namespace {

// `files` small files in one request, named after `stem`; true when the reply
// says stored and every file is there with its bytes.
ManyFiles postManyFiles(HttpClient& http, const EngineFolder& folder, const std::string& stem, std::size_t files,
                        const PhoneWaits& waits, std::string& note)
{
    ManyFiles m;
    m.files = files;
    std::vector<NamedContent> contents;
    for (std::size_t i = 0; i < files; ++i) {
        // The name holds both the count and the index, so runs of different sizes never collide in
        // the uploads folder. For example, stem "clip" with 3 files gives clip-3-0.txt to
        // clip-3-2.txt.
        const std::string name = stem + "-" + std::to_string(files) + "-" + std::to_string(i) + ".txt";
        contents.push_back({name, name + " of the phone's request\n"});
    }
    const std::string what = std::to_string(files) + " files: ";
    try {
        const Transfer t = http.postFiles("http://127.0.0.1:" + std::to_string(kEnginePort) + "/upload", "ufiles",
                                          contents, Deadline(waits.upload));
        m.seconds = t.seconds;
        std::size_t whole = 0;
        for (const NamedContent& file : contents) {
            std::ifstream in(folder.uploads / file.name, std::ios::binary);
            // A missing or unreadable file is skipped rather than thrown, so it only lowers the
            // whole count.
            if (!in)
                continue;
            const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The comparison adds 1 when the stored bytes equal the sent content, and 0 otherwise.
            whole += stored == file.content;
        }
        // For example, a 200 with 4 of 5 files whole is not stored, and the note gets "5 files:
        // status 200, 4 stored whole. ".
        m.stored = t.status == 200 && t.replyText == kUploadReply && whole == files;
        if (!m.stored)
            note += what + "status " + std::to_string(t.status) + ", " + std::to_string(whole) + " stored whole. ";
    } catch (const BenchError& e) {
        note += what + e.what() + ". ";
    }
    return m;
}

}  // namespace

PhoneProbe probePhone(HttpClient& http, const EngineFolder& folder, const std::string& name, const PhoneWaits& waits,
                      const std::vector<std::size_t>& manyFiles)
{
    PhoneProbe p;
    const std::string base = "http://127.0.0.1:" + std::to_string(kEnginePort);
    try {
        const Transfer t = http.get(base + "/status", Deadline(waits.status));
        p.statusAnswered = t.status == 200 && t.replyText == kStatusReply;
        p.statusSeconds = t.seconds;
        if (!p.statusAnswered)
            p.note += "GET /status: status " + std::to_string(t.status) + ". ";
    } catch (const BenchError& e) {
        p.note += std::string("GET /status: ") + e.what() + ". ";
    }
    try {
        const Transfer t = http.postFile(base + "/upload", "ufiles", folder.payload, name, Deadline(waits.upload));
        p.uploadSeconds = t.seconds;
        std::string why;
        p.uploadStored = t.status == 200 && t.replyText == kUploadReply && fileMatches(folder.uploads / name, folder.payload, why);
        if (!p.uploadStored)
            p.note += "upload: status " + std::to_string(t.status) + " " + why + ". ";
    } catch (const BenchError& e) {
        p.note += std::string("upload: ") + e.what() + ". ";
    }
    // With no dot, rfind gives npos and substr keeps the whole name; "video.mp4" gives "video".
    const std::string stem = name.substr(0, name.rfind('.'));
    for (std::size_t files : manyFiles)
        p.many.push_back(postManyFiles(http, folder, stem, files, waits, p.note));
    return p;
}

bool PhoneProbe::allStored() const
{
    // The status check is left out. An empty many makes all_of true, so the verdict then rests on
    // the single upload alone.
    return uploadStored && std::all_of(many.begin(), many.end(), [](const ManyFiles& m) { return m.stored; });
}

}  // namespace bench
