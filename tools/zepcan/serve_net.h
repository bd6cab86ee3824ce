// The sockets of zepcan serve: the one place that speaks to the operating
// system's network calls (a port to another system changes only this file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zepcan/serve_access.h"

using NetHandle = int;
constexpr NetHandle kNoHandle = -1;

// A listening TCP socket, non-blocking; false with err set.
bool NetListen(const ListenAddress &where, NetHandle &out, std::string &err);
// The port a listening socket is bound to (the one chosen for port 0).
uint16_t NetLocalPort(NetHandle listener);
// The next waiting connection (non-blocking, TCP_NODELAY), or kNoHandle.
NetHandle NetAccept(NetHandle listener, NetAddress &peer, uint16_t &peerPort);
// Bytes read (> 0), 0 at the end of the stream, -1 when nothing waits, -2 on an error.
long NetRead(NetHandle h, char *buf, size_t size);
// Bytes written (>= 0; 0 when the socket takes none now), -2 on an error.
long NetWrite(NetHandle h, const char *buf, size_t size);
void NetClose(NetHandle h);

// One handle to wait on and what for.
struct NetWait {
    NetHandle handle;
    bool read;
    bool write;
    bool readable = false;  // results (also set at a hang-up or error)
    bool writable = false;
};
// Waits up to timeoutMs (-1: no limit) for one of them; false when interrupted.
bool NetPoll(std::vector<NetWait> &waits, int timeoutMs);

// Wakes a NetPoll from another thread.
class NetWaker {
public:
    NetWaker();
    ~NetWaker();
    NetWaker(const NetWaker &) = delete;
    NetWaker &operator=(const NetWaker &) = delete;
    bool Ok() const { return fds_[0] >= 0; }
    NetHandle Handle() const { return fds_[0]; }
    void Wake();
    void Drain();

private:
    int fds_[2] = {-1, -1};
};

// UDP broadcasts of the discovery beacon.
class NetBeacon {
public:
    ~NetBeacon();
    bool Open(uint16_t port, std::string &err);
    void Send(const std::string &text);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// This machine's name, for the beacon.
std::string NetHostName();
