// One transfer run from the command line (get, seed): the network options they share, the
// start through the torrent starter, named peers, the status line loop, SIGINT/SIGTERM and
// the stop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/starter.h"

struct Base;
struct BitBase;
struct Manager;
struct ManagerMember;

struct NetworkOptions {
    std::vector<std::string> peers;   // HOST:PORT, dialled whatever the address
    bool allowLocal = false;
    int port = STARTER_DEFAULT_PORT;
    bool quiet = false;
};

// Help lines of the options above (and --max-peers).
extern const char kNetworkOptionsHelp[];

// args[*i] as one of the shared options (its value taken too: *i moves past it): 1 when it was
// one, 0 when it is not, -1 when its value is bad (one line printed, naming `command`).
int Session_ParseOption(const char* command, const std::vector<std::string>& args, size_t* i, NetworkOptions* network,
                        StarterOptions* start);
// 1 when the arguments ask for help (-h, --help).
bool Session_WantsHelp(const std::vector<std::string>& args);
// 1 when the path names an existing folder.
bool Session_IsFolder(const std::string& path);
// Digits only, within [low, high].
bool Session_Number(const std::string& text, int low, int high, int* value);
std::string Session_Rate(double bytesPerSecond);
// Receive and send rates for a status line, from the byte totals of the peers and web seeds
// between two lines (so the first line after a fast start is not 0).
struct RateMeter {
    int64_t received = 0;
    int64_t sent = 0;
    double time = 0;
    void Measure(Base* base, double* down, double* up);
};
// Bytes received from peers and from web seeds.
void Session_Received(Base* base, int64_t* peers, int64_t* web);
std::string Session_TimeLeft(int64_t left, double rate);

class Session {
  public:
    explicit Session(const char* command) : command_(command) {}
    ~Session() { Stop(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Resolves the named peers, starts the transfer (a progress line while existing files are
    // checked) and adds the peers. false with the exit code for the command (a line printed).
    bool Start(const StarterOptions& start, const NetworkOptions& network, int* code);
    // Runs the engine until `done()` or SIGINT/SIGTERM, printing `line()` now and then (in
    // place on a terminal) unless quiet. false when a signal ended it.
    bool Run(const std::function<bool()>& done, const std::function<std::string()>& line);
    // Names the peers blocked for corrupt data, stops the transfer (files flushed) and the
    // engine. Idempotent.
    void Stop();

    Base* base() const { return base_; }
    Manager* manager() const { return manager_; }
    bool terminal() const { return terminal_; }

  private:
    const char* command_;
    bool quiet_ = false;
    bool terminal_ = false;
    bool running_ = false;   // the engine thread was started
    Manager* manager_ = nullptr;
    ManagerMember* member_ = nullptr;
    Base* base_ = nullptr;
};
