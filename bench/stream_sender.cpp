// The sender of bench/stream_bench.py: streams one prepared block over a session socket that the
// Python host has already authenticated and started, so that the sender is never what limits a run.
//
// Run: orvane_bench_sender FD MESSAGE_FILE COUNT END_FILE
// MESSAGE_FILE holds one data message (header and block), END_FILE the end-of-stream header. The
// caller has read the stream's first trigger (it may sit in the caller's receive buffer); before each
// later message and before the end the sender waits for the 16-byte trigger, as every host does.
// Prints "sent N" on success.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace
{
std::vector<uint8_t> ReadFile(const char* pszPath)
{
    std::ifstream File(pszPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
}

bool RecvAll(int iSocket, uint8_t* p, size_t sizeBytes)
{
    while (sizeBytes > 0)
    {
        const ssize_t n = recv(iSocket, p, sizeBytes, MSG_WAITALL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        sizeBytes -= static_cast<size_t>(n);
    }
    return true;
}

bool SendAll(int iSocket, const uint8_t* p, size_t sizeBytes)
{
    while (sizeBytes > 0)
    {
        const ssize_t n = send(iSocket, p, sizeBytes, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        sizeBytes -= static_cast<size_t>(n);
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        std::fprintf(stderr, "usage: %s FD MESSAGE_FILE COUNT END_FILE\n", argv[0]);
        return 2;
    }
    const int iSocket = std::atoi(argv[1]);
    const std::vector<uint8_t> vecMessage = ReadFile(argv[2]);
    const long lCount = std::atol(argv[3]);
    const std::vector<uint8_t> vecEnd = ReadFile(argv[4]);
    if (vecMessage.empty() || vecEnd.empty() || lCount < 0)
    {
        std::fprintf(stderr, "%s: empty message or end file, or a negative count\n", argv[0]);
        return 2;
    }
    uint8_t aTrigger[16];
    for (long i = 0; i < lCount; i++)
        if ((i > 0 && !RecvAll(iSocket, aTrigger, sizeof(aTrigger))) ||
            !SendAll(iSocket, vecMessage.data(), vecMessage.size()))
        {
            std::fprintf(stderr, "%s: the stream ended after %ld blocks\n", argv[0], i);
            return 1;
        }
    if ((lCount > 0 && !RecvAll(iSocket, aTrigger, sizeof(aTrigger))) ||
        !SendAll(iSocket, vecEnd.data(), vecEnd.size()))
        return 1;
    std::printf("sent %ld\n", lCount);
    return 0;
}
