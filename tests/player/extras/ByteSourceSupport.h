#pragma once
// Helpers of the byte-source tests: files, the AES fixture command, and a scripted inner source
// that delivers its bytes in uneven pieces, may ask to be called again, and may fail at an offset.
#include "player/AVInput.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

namespace bytesources {

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string WriteFile(const std::string &name, const std::string &bytes)
{
    const std::string path = testenv::makeDir("files") + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return path;
}

inline std::string RandomBytes(size_t n, unsigned seed = 7)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(gen() & 0xFF);
    return s;
}

inline bool Run(std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The test key; any 16 bytes do.
inline const std::string kKey = "orvalen-test-key";

// Encrypts plainPath with the fixture command; the encrypted file's path.
inline std::string Encrypt(const std::string &plainPath, const std::string &key = kKey)
{
    const std::string out = plainPath + ".aes";
    EXPECT_TRUE(Run({ORVALEN_AESCRYPT, "--key", key, "--in", plainPath, "--out", out}))
        << "aescrypt failed for " << plainPath;
    return out;
}

// What a scripted source does.
struct Script {
    std::string bytes;
    std::vector<int> pieces{1, 700, 3000, 13, 4096}; // read sizes, in turn
    int againEvery = 3;      // every n-th read first answers AVERROR(EAGAIN); 0: never
    long errorAt = -1;       // reads reaching this offset fail with AVERROR(EIO); -1: never
};

class TScriptedSource : public avplayer::IAVByteSource {
public:
    explicit TScriptedSource(Script s) : S(std::move(s)) {}
    int Read(uint8_t *buf, int size) override
    {
        ++FCalls;
        if (S.againEvery > 0 && FCalls % S.againEvery == 0)
            return AVERROR(EAGAIN);
        if (S.errorAt >= 0 && FPos >= S.errorAt)
            return AVERROR(EIO);
        long n = std::min<long>(size, S.pieces[FPiece++ % S.pieces.size()]);
        n = std::min<long>(n, long(S.bytes.size()) - FPos);
        if (S.errorAt >= 0)
            n = std::min<long>(n, S.errorAt - FPos);
        if (n <= 0)
            return AVERROR_EOF;
        std::memcpy(buf, S.bytes.data() + FPos, size_t(n));
        FPos += n;
        return int(n);
    }
    int64_t Seek(int64_t offset, int whence) override
    {
        switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return int64_t(S.bytes.size());
        case SEEK_SET:
            break;
        case SEEK_CUR:
            offset += FPos;
            break;
        case SEEK_END:
            offset += int64_t(S.bytes.size());
            break;
        default:
            return AVERROR(EINVAL);
        }
        if (offset < 0 || offset > int64_t(S.bytes.size()))
            return AVERROR(EINVAL);
        FPos = long(offset);
        return offset;
    }
    bool Seekable() const override { return true; }

private:
    Script S;
    long FPos = 0;
    size_t FPiece = 0;
    int FCalls = 0;
};

// "scripted:<name>" URLs, served from the scripts set here.
inline std::map<std::string, Script> &Scripts()
{
    static std::map<std::string, Script> scripts;
    return scripts;
}

inline void RegisterScripted()
{
    avplayer::RegisterByteSourceOpener("scripted:", [](const avplayer::TByteSourceOpen &open) {
        const auto it = Scripts().find(open.url.substr(9));
        if (it == Scripts().end())
            throw std::runtime_error("no script " + open.url);
        return std::make_unique<TScriptedSource>(it->second);
    });
}

// Reads a source to its end in pieces of size; the bytes. *sizes gets each read's result.
inline std::string ReadAll(avplayer::IAVByteSource &source, int size, std::vector<int> *sizes = nullptr,
                           int *last = nullptr)
{
    std::string out;
    std::vector<uint8_t> buf(size_t(size) + 0);
    for (int i = 0; i < 100000; ++i) {
        const int n = source.Read(buf.data(), size);
        if (sizes)
            sizes->push_back(n);
        if (n <= 0) {
            if (last)
                *last = n;
            break;
        }
        out.append(reinterpret_cast<const char *>(buf.data()), size_t(n));
    }
    return out;
}

} // namespace bytesources
