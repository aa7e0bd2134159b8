#pragma once
// The list of known sign words.
//
// At creation a background task refreshes the local copy of the server's word list with a
// conditional GET and then extracts the words with their ids. A new body replaces the local
// copy only when at least one word can be extracted from it; the copy is replaced atomically
// and its modification time is set to the server's Last-Modified (UTC, at most the present
// time), which goes back as If-Modified-Since next time. Destroying the manager cancels the task (its
// transfer aborts) without waiting; the task holds shared owners of all it touches, and a
// cancelled task stores nothing.
//
// When a task ends without a list (no local copy, and the server could not give one), the list
// is missing: RefreshIfMissing runs the same task again, so a server that comes up later is
// still used in this run.
//
// The word trie of a list is built once, by the task, right after it has loaded the list and
// before it stores both together: every text window shares it read-only, so a press never builds
// a trie, and waiting for the task (as a press does) also waits for the trie.
#include "kernel/FileManager.h"
#include "kernel/RequestsToServer.h"
#include "platform/Task.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>

namespace parts {
class TTrie;
}

namespace mv {

class TSignWordsManager
{
public:
    struct TWordInfo
    {
        std::int32_t WordId = 0; // 0 when the id text is not an integer
        QString WordText;

        // Split at the first ":" (id, word); without a colon the text is id and word at once.
        static TWordInfo Create(const QString &keyValue);
        static TWordInfo Create(const QString &key, const QString &value);
    };
    using TWords = QList<TWordInfo>;
    // A built trie that nobody changes any more; safe to read from any one thread at a time.
    using TSharedTrie = std::shared_ptr<const parts::TTrie>;

    static constexpr std::int64_t TaskWaitMs = 300000;
    static constexpr const char *IncorrectFormatMessage =
        "Incorrect format of zor_video.js file. Cannot extract sign words";
    static constexpr const char *IncorrectJsonMessage =
        "Incorrect JSON format of list of sign words in zor_video.js file. Cannot extract sign words";

    // Starts the refresh task at once. `serverUrl` has no trailing "/".
    TSignWordsManager(const QString &serverUrl, std::shared_ptr<TFileManager> fm);
    TSignWordsManager(const TSignWordsManager &) = delete;
    TSignWordsManager &operator=(const TSignWordsManager &) = delete;
    ~TSignWordsManager();

    // Refreshes the local copy; logs its failures and raises none. Returns the failure's text,
    // empty when the copy is current. A downloaded body from which no word can be extracted is
    // a failure and leaves the copy and its time as they were.
    static QString RefreshLocalZorVideoFile(const QString &serverUrl, const QString &localPathZorVideoJs,
                                         TFileManager &fm, const parts::TCancelCheck &cancelled = {});
    // The words of the local copy; empty when it is missing or malformed (the two format
    // failures are logged). A copy that exists but cannot be read raises.
    static TWords LoadSignWords(const QString &localPathZorVideoJs);
    // The words of a word-list text (pattern, then JSON).
    static TWords ExtractSignWords(const QString &text);

    // The current words (empty until the task has stored them). The list is never changed in
    // place, so the caller may keep it.
    TWords GetSignWords() const;
    // The trie of the current words (keys lowered, case-insensitive search; words with the id 0
    // left out). Until the task has stored its list: a trie without words.
    TSharedTrie GetSignWordsTrie() const;

    // Builds the trie of a list as the text window needs it.
    static TSharedTrie BuildTrie(const TWords &words);
    // How many tries BuildTrie has built in this process.
    static std::uint64_t TrieBuildCount();

    // Waits up to TaskWaitMs for the task; rethrows the task's error. The outcome (ended or
    // timed out) is not reported.
    void WaitForTaskCompleted();
    // The same with a limit of one's own; true when the task has ended.
    bool WaitForTaskCompleted(std::int64_t ms);

    platform::TaskStatus TaskStatus() const;

    // True when the last task has ended without raising and found no local copy to read: the
    // program has no word list.
    bool WordListMissing() const;
    // Why the last task found no word list on the server (the failure's text; empty when the
    // refresh did not fail or no task has ended yet).
    QString LastRefreshError() const;
    // When the word list is missing, starts the task again (refresh, load, store) and returns
    // true; the caller waits for it like for the first. Otherwise does nothing.
    bool RefreshIfMissing();

private:
    struct TShared
    {
        mutable std::mutex Lock;
        TWords Words;
        TSharedTrie Trie;     // the trie of Words, replaced together with it
        bool Stored = false;  // a task has stored its result
        bool HaveCopy = false; // ... and it was read from a local copy
        QString RefreshError; // the last task's refresh failure
    };

    void StartTask();

    QString FServerUrl;
    std::shared_ptr<TShared> FWords;
    std::shared_ptr<TFileManager> FFileManager;
    std::shared_ptr<platform::Task> FTask;
};

} // namespace mv
