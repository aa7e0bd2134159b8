// The bitmap capture inputs "bmpcap" and "bmpcap2".
#include "player/extras/BitmapCap.h"

#include "player/extras/ExtrasCommon.h"
#include "player/extras/RawVideoInput.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace avplayer {

// The constructor puts the record in the live set, so from this moment its ObjectNumber resolves
// in a "bmpcap2" open.
BitmapData::BitmapData()
{
    TLiveObjects<BitmapData>::Add(this);
}

// After destruction the number no longer resolves: an open with it fails with "no bitmap capture
// record has the number".
BitmapData::~BitmapData()
{
    TLiveObjects<BitmapData>::Remove(this);
}

namespace {

// The live object of class T that the movie name numbers, or a clear error.
template <class T>
T *Resolve(const std::string &movie, const char *format, const char *what)
{
    // Anything but plain decimal digits that fit 64 bits fails here, e.g. "-5" or " 12"; a
    // well-formed number then resolves only if an object of class T with it is still registered.
    const auto number = ParseObjectNumber(movie);
    if (!number)
        throw std::runtime_error(std::string(format) + ": the movie name \"" + movie +
                                 "\" is not the number of a " + what);
    T *object = TLiveObjects<T>::Find(*number);
    if (!object)
        throw std::runtime_error(std::string(format) + ": no " + what + " has the number " + movie);
    return object;
}

void CheckBitmapSize(const TBitmap &bmp, const char *format)
{
    // The message quotes both dimensions, so a 0 x 480 bitmap and a 640 x 0 one can be told apart.
    if (bmp.IsEmpty())
        throw std::runtime_error(std::string(format) + ": the bitmap is empty (" +
                                 std::to_string(bmp.Width()) + " x " +
                                 std::to_string(bmp.Height()) + ")");
}

// "bmpcap": a copy of the bitmap, under BitmapCapLock, at every frame.
class TBmpCapInput : public TRawVideoInput {
protected:
    void ReadHeader(const std::string &movie, int &width, int &height, const char *&rate) override
    {
        // Resolved before the lock is taken; the size is then read under BitmapCapLock, the same
        // lock every frame copy holds.
        FBitmap = Resolve<TBitmap>(movie, "bmpcap", "bitmap");
        std::lock_guard lock(BitmapCapLock);
        CheckBitmapSize(*FBitmap, "bmpcap");
        width = FBitmap->Width();
        height = FBitmap->Height();
        rate = "ntsc";
    }

    int ReadPicture(uint8_t *data, AVFormatContext *) override
    {
        std::lock_guard lock(BitmapCapLock);
        // The copy uses the size fixed at open (FWidth, FHeight), not the bitmap's size at this
        // moment.
        CopyBitmapToBuffer(data, FBitmap, FWidth, FHeight);
        return 0;
    }

private:
    TBitmap *FBitmap = nullptr;
};

// "bmpcap2": the bitmap the application's callback hands over, asked every 20 ms until it has
// one or the player wants the read to end.
class TBmpCap2Input : public TRawVideoInput {
protected:
    void ReadHeader(const std::string &movie, int &width, int &height, const char *&rate) override
    {
        BitmapData *record = Resolve<BitmapData>(movie, "bmpcap2", "bitmap capture record");
        if (!record->bmp)
            throw std::runtime_error("bmpcap2: the record " + movie + " has no bitmap");
        if (!record->callback)
            throw std::runtime_error("bmpcap2: the record " + movie + " has no callback");
        // Only the bitmap's size is used at open; each frame's bitmap comes from the callback.
        CheckBitmapSize(*record->bmp, "bmpcap2");
        FCallback = record->callback;
        width = record->bmp->Width();
        height = record->bmp->Height();
        // The same byte count TRawVideoInput computes for one RGBA picture, e.g. 640 x 480 gives
        // 1228800 bytes.
        record->imageSize = width * height * 4;
        rate = "ntsc";
    }

    int ReadPicture(uint8_t *data, AVFormatContext *ic) override
    {
        TBitmap *input = nullptr;
        bool handled = false;
        for (;;) {
            // input and handled persist across the loop's calls, so the callback sees what it set
            // the time before.
            FCallback(input, handled);
            if (handled)
                break;
            // The sleep comes before the interrupt check, so a stop request is noticed within
            // about 20 ms of the last empty answer.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (Interrupted(ic))
                return AVERROR_EXIT;
        }
        CopyBitmapToBuffer(data, input, FWidth, FHeight);
        return 0;
    }

private:
    TBitmapCallback FCallback;
};

} // namespace

void RegisterBitmapCapture()
{
    RegisterInputFactory("bmpcap", [] { return std::make_unique<TBmpCapInput>(); });
    RegisterInputFactory("bmpcap2", [] { return std::make_unique<TBmpCap2Input>(); });
}

} // namespace avplayer
