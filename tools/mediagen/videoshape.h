#pragma once
// Picture shape options of mediagen: a display rotation written as the stream's display matrix,
// and changes of the picture size in mid-stream.
extern "C" {
#include <libavformat/avformat.h>
}

#include <string>

namespace mediagen {

// From a given time on, the pictures have another size.
struct SizeChange {
    double at;  // seconds
    int width;
    int height;
};

// Parses "T:WxH" (seconds, then an even size of at least 16 x 16); throws std::runtime_error.
SizeChange parseSizeChange(const std::string &value);

// Gives the stream a display matrix that shows its pictures turned `degrees` clockwise.
void setRotation(AVStream *st, double degrees);

} // namespace mediagen
