// The player's side of the log routing, and the description of an open input: stream
// properties, metadata lines and the rotation of a video stream.
#include "player/AVLog.h"
#include "player/AVPlayer.h"

#include <chrono>
#include <cmath>

namespace avplayer {

namespace {
// The least time between two deliveries of the same error line.
constexpr std::chrono::seconds kRepeatGap{1};

// Appends one "key=value" line per entry, in dictionary order.
void AppendDictionary(QStringList &lines, const AVDictionary *dict)
{
    if (!dict)
        return;
    const AVDictionaryEntry *e = nullptr;
    while ((e = AV.av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)))
        lines.append(QString::fromUtf8(e->key) + QLatin1Char('=') + QString::fromUtf8(e->value));
}
} // namespace

void TAVPlayer::Log(int level, const std::string &text)
{
    const QString message = QString::fromLocal8Bit(text.data(), qsizetype(text.size()));
    if (level <= AV_LOG_ERROR) {
        std::lock_guard guard(FInfoLock);
        // A copy of its own: text shared with a thread's local string would be freed by
        // whichever thread lets go last, outside the lock.
        FLastErrorMessage = QString(message.constData(), message.size());
        ++FErrorLineCount;
        // An input that fails at every read repeats its error line many times a second: the
        // same line goes out at most once a second.
        const auto now = std::chrono::steady_clock::now();
        if (FErrorLineTimes.size() > 32)
            std::erase_if(FErrorLineTimes, [&](const auto &e) { return now - e.second >= kRepeatGap; });
        const auto [it, fresh] = FErrorLineTimes.try_emplace(text, now);
        if (!fresh) {
            if (now - it->second < kRepeatGap)
                return;
            it->second = now;
        }
    }
    if (OnLog)
        OnLog(this, level, message);
}

int TAVPlayer::ErrorLineCount() const
{
    return FErrorLineCount;
}

int TAVPlayer::GetLogLevel()
{
    return LogLevelToAVLog(FLogLevel);
}

TAVStreamProperties::TAVStreamProperties(AVStream *AStream) : FStream(AStream)
{
    // The stream's codec parameters stand in for its codec context, which FFmpeg no longer has.
    const AVCodec *decoder = AV.avcodec_find_decoder(AStream->codecpar->codec_id);
    if (!decoder)
        return;
    FCodecName = QString::fromUtf8(decoder->name);
    AppendDictionary(FMetas, AStream->metadata);
}

TAVStreamProperties::~TAVStreamProperties() = default;

double NormalizeRotation(double theta)
{
    // A degenerate matrix gives NaN, and NaN (or an infinity) has no whole-turn count.
    if (!std::isfinite(theta))
        return 0.0;
    // Into [-0.9, 359.1): a hair below a whole turn counts as no turn.
    const int turns = int(std::floor(theta / 360.0 + 0.9 / 360.0));
    return theta - 360.0 * turns;
}

double get_rotation(AVStream *st)
{
    const uint8_t *matrix = AV.av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    double theta = 0.0;
    if (matrix) // the matrix gives the angle counter-clockwise
        theta = -AV.av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix));
    return NormalizeRotation(theta);
}

void TAVPlayer::AddMetadata(AVDictionary *dict)
{
    if (!dict)
        return;
    QStringList lines;
    AppendDictionary(lines, dict);
    std::lock_guard guard(FInfoLock);
    FMetadatas.append(lines);
}

void TAVPlayer::ReadMetadata()
{
    QStringList lines;
    if (FIc)
        AppendDictionary(lines, FIc->metadata);
    for (AVStream *st : {FVideoStream.load(), FAudioStream.load(), FSubtitleStream.load()})
        if (st)
            AppendDictionary(lines, st->metadata);
    std::lock_guard guard(FInfoLock);
    FMetadatas = lines;
}

} // namespace avplayer
