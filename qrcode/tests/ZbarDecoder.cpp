/*
 * Runs zbar's image scanner over a grey picture with only QR codes enabled and returns each
 * symbol's data as a byte string. The unique_ptr deleters free the image before the scanner, since
 * the image is declared later, and this happens only after the data has been copied out.
 */
#include "ZbarDecoder.h"

#include <zbar.h>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace zbar;

std::vector<std::string> DecodeWithZbar(const TGreyPicture& picture, bool binary)
{
    std::unique_ptr<zbar_image_scanner_t, decltype(&zbar_image_scanner_destroy)> scanner(
        zbar_image_scanner_create(), zbar_image_scanner_destroy);
    // Disabling every symbology first leaves QR as the only one scanned.
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    if (binary)
        zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);

    std::unique_ptr<zbar_image_t, decltype(&zbar_image_destroy)> image(zbar_image_create(), zbar_image_destroy);
    // Y800 is zbar's 8-bit grey format, one byte per pixel, row after row as in TGreyPicture.
    zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image.get(), picture.Width, picture.Height);
    // zbar keeps the pointer; the picture outlives the scan.
    zbar_image_set_data(image.get(), picture.Pixels.data(), picture.Pixels.size(), nullptr);

    std::vector<std::string> found;
    // zbar returns the number of symbols found, or a negative value on error, and both cases give
    // an empty list.
    if (zbar_scan_image(scanner.get(), image.get()) <= 0)
        return found;
    for (const zbar_symbol_t* symbol = zbar_image_first_symbol(image.get()); symbol != nullptr;
         symbol = zbar_symbol_next(symbol))
        found.emplace_back(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
    return found;
}
