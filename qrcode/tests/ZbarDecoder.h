// Decodes a picture with zbar, an independent QR decoder, for round trips.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TGreyPicture {
    int Width = 0;
    int Height = 0;
    std::vector<uint8_t> Pixels; // 8-bit grey, row after row
};

// Binary: zbar hands back the raw payload bytes. Otherwise it returns text
// (a UTF-8 byte-order mark is dropped). Empty when nothing was found.
std::vector<std::string> DecodeWithZbar(const TGreyPicture& picture, bool binary);
