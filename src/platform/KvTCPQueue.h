// What the system knows of a connected TCP socket's outgoing queue: how much of what was handed
// to it the peer has acknowledged, how much it has not sent yet, and its segment size. One ask of
// the system for all three.
#pragma once

#include <cstdint>

struct TKvTCPQueue {
    // Bytes the peer has acknowledged since the connect.
    uint64_t acknowledged = 0;
    // Bytes handed to the socket that it has not sent yet; -1 when the system does not tell.
    int64_t unsent = -1;
    // The largest segment the socket sends; 0 when the system does not tell.
    int segment = 0;
};

// Reads the queue of the socket 'fd' to which 'sent' bytes were handed since its connect; false
// when the system tells nothing (then the caller counts what was sent as acknowledged).
bool KvReadTCPQueue(int fd, uint64_t sent, TKvTCPQueue& queue);
