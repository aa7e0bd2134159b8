// aescrypt: writes a file in the AES-128 media format that the player's decrypting streams read
// (src/player/extras/AESKey.h): every whole 16-byte block encrypted on its own with the prepared
// key, a final part shorter than 16 bytes copied as it is.
//
//   aescrypt --key KEY16BYTES --in plain.mp4 --out encrypted.mp4
//
// Exit code 0 on success; errors go to stderr with exit code 1. A test tool: it links libavutil
// directly, and the player itself never encrypts.
extern "C" {
#include <libavutil/aes.h>
#include <libavutil/mem.h>
}

#include "player/extras/AESKey.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string &message)
{
    std::cerr << "aescrypt: " << message << "\n";
    std::exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    std::string key, in, out;
    bool haveKey = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            fail(a + " needs a value");
        const std::string v = argv[++i];
        if (a == "--key") {
            key = v;
            haveKey = true;
        } else if (a == "--in") {
            in = v;
        } else if (a == "--out") {
            out = v;
        } else {
            fail("unknown option " + a);
        }
    }
    if (!haveKey || in.empty() || out.empty())
        fail("usage: aescrypt --key KEY16BYTES --in FILE --out FILE");
    std::array<uint8_t, 16> prepared{};
    try {
        prepared = avplayer::PrepareAESKey(key);
    } catch (const std::exception &e) {
        fail(e.what());
    }
    std::ifstream src(in, std::ios::binary);
    if (!src)
        fail("cannot read " + in);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(src)), {});
    AVAES *aes = av_aes_alloc();
    if (!aes || av_aes_init(aes, prepared.data(), 128, 0) < 0)
        fail("cannot set up AES");
    const size_t blocks = data.size() / avplayer::AESBlockSize;
    for (size_t b = 0; b < blocks; ++b) {
        uint8_t *p = data.data() + b * avplayer::AESBlockSize;
        av_aes_crypt(aes, p, p, 1, nullptr, 0);
    }
    av_free(aes);
    std::ofstream dst(out, std::ios::binary | std::ios::trunc);
    dst.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    dst.close();
    if (!dst)
        fail("cannot write " + out);
    return 0;
}
