// The torrent starter: turns a metafile location and the session's options into a transfer in
// the Manager, ready to run: options applied to the peer set and address list, the metafile
// loaded (a file, or fetched over HTTP), a second transfer of the same torrent refused, the
// save location settled and the files there checked, so that only what is missing is fetched.
// The skinned application and `torva get` start transfers through it; the window only adds
// its questions (this starter asks none: the save folder is given).
//
// Threads: the caller's (the session's start thread); the Manager's engine thread may already
// run other transfers.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/core.h"

struct Base;
struct Content;
struct Manager;
struct ManagerMember;

// Last error of the starter.
enum : int {
    STARTER_ERROR_NONE = 0,
    STARTER_ERROR_LOAD = 1001,       // the metafile could not be loaded
    STARTER_ERROR_DUPLICATE = 1002,  // another transfer has the same info hash
    STARTER_ERROR_LOCATION = 1003,   // the save location cannot be used
    STARTER_ERROR_RULES = 1004,      // the traffic shape rules cannot be read
};

inline constexpr int STARTER_DEFAULT_PORT = 6881;
inline constexpr int STARTER_DEFAULT_MAX_PEERS = 50;

struct StarterOptions {
    std::string metafile;       // a path or an http(s) URL
    std::string saveFolder;     // the single file or the top folder goes in here
    int order = 2;              // piece order mode (Scarcity)
    int maxPeers = STARTER_DEFAULT_MAX_PEERS;
    bool noPeer = false;
    bool noReliable = false;
    bool reliableStagger = false;   // two members per reliable source, overlapping their requests
    bool appendTopLevelDirectory = true;
    bool peerLog = false;       // one log file per connection (see BitPeer's peer log)
    // Traffic shaping: throttles in bytes per second (0: none) for what we send and what we
    // fetch, shared by the peers and the web seeds; or rules from a file in the settings.xml
    // form (its "Application.TrafficShape" section), which take the place of the throttles.
    int64_t upThrottle = 0;
    int64_t downThrottle = 0;
    std::string rulesFile;
};

// Progress of the check of existing files: pieces checked of total.
typedef void (*StarterProgress)(void* user, int checked, int total);

// 1 with the new transfer's member (holding the caller's reference); 0 with the last error and
// one line for the user in `error`.
int Starter_StartTorrent(Manager* manager, const StarterOptions& options, StarterProgress progress, void* user,
                         ManagerMember** member, std::string* error) noexcept;
int Starter_GetLastError() noexcept;
// Shapes the transfer's traffic as the options say (nothing when they set no throttle and no
// rules). Rules: the section configures the transfer's own shaper; the object of its
// "Objects" whose "MetaFile" is the metafile's file name binds the classes, and without one
// the peers take the class "Peer" and the web seeds "ReliableSource". 0 with a line for the
// user when the rules file cannot be read.
int Starter_ConfigureShaping(Base* base, const StarterOptions& options, std::string* error) noexcept;
// Stops the transfer and removes it from the Manager (its files are flushed and closed);
// *member becomes null.
void Starter_StopTransfer(Manager* manager, ManagerMember** member) noexcept;

// One blocking GET of a metafile (one attempt, a 60 s deadline); its bytes go to the content.
// false with the reason.
bool Starter_FetchMetafile(Content* content, const std::string& url, std::string* reason) noexcept;
// Loads the metafile from a path or URL; false with the reason.
bool Starter_LoadMetafile(Content* content, const std::string& location, std::string* reason) noexcept;
bool Starter_IsUrl(const std::string& location) noexcept;
