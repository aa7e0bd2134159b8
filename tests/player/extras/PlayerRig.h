#pragma once
// A player with one view for the extras' playback tests: counts the end reports, and opens
// blocking, giving back the error text of a failed open.
#include "player/AVPlayer.h"
#include "player/AVView.h"

#include "../PlaybackSupport.h"

#include <memory>
#include <string>

struct PlayerRig {
    PlayerRig()
    {
        player = std::make_unique<avplayer::TAVPlayer>();
        view = std::make_unique<avplayer::TAVView>();
        view->SetPlayer(player.get());
        player->SetOptions({"threads=1"});
        player->OnPlaybackFinished = [this](QObject *) { ++finished; };
    }
    ~PlayerRig()
    {
        player->CloseMovie();
        view.reset();
        player.reset();
    }
    PlayerRig(const PlayerRig &) = delete;
    PlayerRig &operator=(const PlayerRig &) = delete;

    // "" when the open succeeded (the player then plays), else its error text.
    std::string Open(const std::string &url)
    {
        try {
            player->OpenMovie(QString::fromStdString(url), false, true);
            player->Play();
        } catch (const std::exception &e) {
            return e.what();
        }
        return {};
    }
    bool WaitForEnd(int ms) { return playback::WaitUntil([&] { return finished > 0; }, ms); }
    // The frame number of the picture the view shows (-1 for none).
    int Shown() const { return playback::FrameNumber(view->Bitmap()); }

    std::unique_ptr<avplayer::TAVPlayer> player;
    std::unique_ptr<avplayer::TAVView> view;
    int finished = 0;
};
