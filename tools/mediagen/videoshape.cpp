/*
 * Parses the "T:WxH" size-change option and writes a display rotation into a stream's side data,
 * throwing std::runtime_error on bad input or failed allocation.
 */
#include "videoshape.h"

extern "C" {
#include <libavutil/display.h>
}

#include <cstdlib>
#include <stdexcept>

namespace mediagen {

SizeChange parseSizeChange(const std::string &value)
{
    const auto colon = value.find(':');
    // The 'x' is searched for only after the colon, so an 'x' in the time part is not taken as the
    // separator.
    const auto x = value.find('x', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || x == std::string::npos)
        throw std::runtime_error("--size-change needs T:WxH, got \"" + value + "\"");
    char *end = nullptr;
    SizeChange c{};
    c.at = std::strtod(value.c_str(), &end);
    // The time is valid only if strtod stopped exactly at the colon and the value is not negative,
    // so "2s:640x360" fails while "2:640x360" gives 2, 640 and 360.
    const bool timeOk = end == value.c_str() + colon && c.at >= 0;
    const std::string w = value.substr(colon + 1, x - colon - 1), h = value.substr(x + 1);
    c.width = std::atoi(w.c_str());
    c.height = std::atoi(h.c_str());
    // The digit checks are needed because atoi silently accepts input such as "640abc".
    if (!timeOk || w.empty() || h.empty() || w.find_first_not_of("0123456789") != std::string::npos
        || h.find_first_not_of("0123456789") != std::string::npos || c.width < 16 || c.height < 16
        || (c.width % 2) || (c.height % 2))
        throw std::runtime_error("--size-change needs T:WxH with an even size of at least 16x16, got \"" + value
                                 + "\"");
    return c;
}

void setRotation(AVStream *st, double degrees)
{
    // The display matrix is nine 32-bit values, a 3x3 matrix.
    auto *matrix = reinterpret_cast<int32_t *>(
        av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
    if (!matrix)
        throw std::runtime_error("out of memory");
    // The matrix is set up with the clockwise angle; read back, FFmpeg gives it counter-clockwise.
    av_display_rotation_set(matrix, degrees);
}

} // namespace mediagen
