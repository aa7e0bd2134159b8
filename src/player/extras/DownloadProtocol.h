#pragma once
// The "download:" byte source: "download:" + an inner URL, played while every byte read is
// written, in the order read, to the download file. Every "download:" URL writes to the one
// path DownloadFileName, set by the application before the open; the open empties the file
// first (before the inner URL is opened, so a failed inner open leaves an empty file). After a
// seek the file simply goes on with the bytes read next: it is a copy of the resource only when
// the input is read once from start to end.
#include "player/AVInput.h"

#include <memory>
#include <string>

namespace avplayer {

std::string DownloadFileName();
void SetDownloadFileName(const std::string &path);

std::unique_ptr<IAVByteSource> OpenDownloadSource(const TByteSourceOpen &open);

} // namespace avplayer
