// Times a full encode (text to module array, all eight mask trials) by our
// encoder, libqrencode and libqrcodegen, side by side in one run, and prints
// the ratios. Run it from a Release build: qrcode_bench [rounds]. Exit status 0
// when every target is met.
#include "QRCodeSymbol.h"

#include <qrcodegen.hpp>
#include <qrencode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
    const char* name;
    std::string text; // ASCII, so bytes and UTF-16 code units agree
    int expectedVersion;
};

std::vector<Sample> Samples()
{
    std::string url = "http://secure.example.net/r/?rid=website&vid=310&bid=191006&sid=";
    while (url.size() < 255)
        url.push_back(static_cast<char>('a' + url.size() % 26));
    std::string big = "http://host/";
    while (big.size() < 2900) // version 40 holds 2953 bytes at level L
        big.push_back(static_cast<char>('a' + big.size() % 26));
    return {
        {"local address (38 chars)", "http://192.168.1.10:8016/u/abcdef.html", 3},
        {"URL of 255 chars", url, 10},
        {"2900 chars (version 40)", big, 40},
    };
}

std::u16string Wide(const std::string& ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

// Median time per call in microseconds over several rounds of Repeats calls.
double MedianMicros(const std::function<void()>& encode, int repeats, int rounds)
{
    std::vector<double> perCall;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        for (int i = 0; i < repeats; ++i)
            encode();
        perCall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / repeats);
    }
    std::sort(perCall.begin(), perCall.end());
    return perCall[perCall.size() / 2];
}

volatile size_t sink; // keeps the results alive

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    bool met = true;
    std::printf("%-26s %12s %12s %12s %10s %10s\n", "text", "ours us", "qrencode us", "qrcodegen us",
                "ours/qre", "ours/qcg");
    for (const Sample& sample : Samples()) {
        const std::u16string wide = Wide(sample.text);
        const std::vector<uint8_t> bytes(sample.text.begin(), sample.text.end());

        T2DBooleanArray modules;
        EncodeToModules(wide, 0, modules);
        const int ourVersion = (static_cast<int>(modules.size()) - 17) / 4;
        if (ourVersion != sample.expectedVersion) {
            std::fprintf(stderr, "%s: version %d, expected %d\n", sample.name, ourVersion, sample.expectedVersion);
            return 1;
        }

        auto ours = [&] {
            T2DBooleanArray m;
            EncodeToModules(wide, 0, m);
            sink = m.size();
        };
        auto qrencode = [&] {
            QRinput* input = QRinput_new2(0, QR_ECLEVEL_L);
            QRinput_append(input, QR_MODE_8, static_cast<int>(bytes.size()), bytes.data());
            QRcode* code = QRcode_encodeInput(input);
            sink = code ? code->width : 0;
            QRcode_free(code);
            QRinput_free(input);
        };
        auto qrcodegen = [&] {
            const std::vector<qrcodegen::QrSegment> segs{qrcodegen::QrSegment::makeBytes(bytes)};
            const qrcodegen::QrCode code =
                qrcodegen::QrCode::encodeSegments(segs, qrcodegen::QrCode::Ecc::LOW, 1, 40, -1, false);
            sink = code.getSize();
        };

        // Enough calls per round for about 20 ms of work on the slowest.
        const double probe = MedianMicros(qrcodegen, 3, 3);
        const int repeats = std::max(3, static_cast<int>(20000 / std::max(probe, 1.0)));
        double t[3] = {0, 0, 0};
        // Interleave the three so drifts of the machine hit all of them alike.
        std::vector<double> runs[3];
        for (int r = 0; r < rounds; ++r) {
            runs[0].push_back(MedianMicros(ours, repeats, 1));
            runs[1].push_back(MedianMicros(qrencode, repeats, 1));
            runs[2].push_back(MedianMicros(qrcodegen, repeats, 1));
        }
        for (int k = 0; k < 3; ++k) {
            std::sort(runs[k].begin(), runs[k].end());
            t[k] = runs[k][runs[k].size() / 2];
        }
        std::printf("%-26s %12.1f %12.1f %12.1f %10.2f %10.2f\n", sample.name, t[0], t[1], t[2], t[0] / t[1],
                    t[0] / t[2]);
        met = met && t[0] / t[1] < 2.0 && t[0] / t[2] < 1.0;
    }
    std::printf("target: ours/qre below 2, ours/qcg below 1: %s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
