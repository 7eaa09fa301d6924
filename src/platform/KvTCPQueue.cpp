// The kernel's own struct tcp_info, which knows the acknowledged and the unsent bytes; the C
// library's copy of it stops before them, so this unit takes the kernel's header and nothing of
// the C library's TCP header beside it.
#include "KvTCPQueue.h"

#include <linux/sockios.h>
#include <linux/tcp.h>

#include <algorithm>
#include <cstddef>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

bool KvReadTCPQueue(int fd, uint64_t sent, TKvTCPQueue& queue)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes) {
        queue.acknowledged = std::min<uint64_t>(info.tcpi_bytes_acked, sent);
        queue.unsent = info.tcpi_notsent_bytes;
        queue.segment = int(info.tcpi_snd_mss);
        return true;
    }
    // An older system: what is queued (unsent and unacknowledged together) at least.
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0)
        return false;
    queue.acknowledged = sent - std::min<uint64_t>(sent, uint64_t(queued));
    queue.unsent = -1;
    queue.segment = 0;
    return true;
}
