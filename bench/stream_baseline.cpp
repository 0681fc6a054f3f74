// The baseline of bench/stream_bench.py: a process that only receives an output stream over TCP. It
// speaks just enough of the stream exchange for a host to send it the same bytes it sends the daemon
// (a 16-byte trigger before each 32-byte header, then the data block) and does nothing with them.
//
// Run: orvane_bench_baseline PORT MODE [BYTES_PER_SECOND QUEUE_BYTES]
// (MODE: pcm, or dsd/dop for byte-counted blocks). It accepts one connection on 127.0.0.1:PORT,
// prints "ready" once listening and ends with the stream (a data block of size 0) or the connection.
//
// With a rate it is paced as the daemon is: the received bytes go into a virtual queue of
// QUEUE_BYTES that a device drains at BYTES_PER_SECOND (wall time) once the queue is first full, and
// the trigger for the next block goes out only when that block would fit. A receive that arrives in
// bursts costs far less than a paced one, so an unpaced baseline flatters nobody but itself. At the
// end it waits for the queue to drain, as the daemon plays its queue out, and counts the times the
// virtual device ran dry.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <time.h>
#include <vector>

namespace
{
bool RecvAll(int iSocket, void* pBuffer, size_t sizeBytes)
{
    auto* p = static_cast<uint8_t*>(pBuffer);
    while (sizeBytes > 0)
    {
        const ssize_t n = recv(iSocket, p, sizeBytes, MSG_WAITALL);
        if (n <= 0)
            return false;
        p += n;
        sizeBytes -= static_cast<size_t>(n);
    }
    return true;
}

double Now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void SleepUntil(double dWhen)
{
    timespec t{};
    t.tv_sec = static_cast<time_t>(dWhen);
    t.tv_nsec = static_cast<long>((dWhen - static_cast<double>(t.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR)
    {
    }
}

// The queue the daemon would hold, drained by a device clock; no queue when the rate is 0.
class clPacedQueue
{
public:
    clPacedQueue(double dBytesPerSecond, double dCapacity) : dRate(dBytesPerSecond), dCap(dCapacity) {}

    // Waits until a block of this size fits, as a blocking push does.
    void WaitForRoom(double dBlock)
    {
        if (dRate <= 0.0)
            return;
        Drain();
        if (!bRunning && dFill + dBlock > dCap)
            Begin();
        if (bRunning && dFill + dBlock > dCap)
        {
            SleepUntil(Now() + (dFill + dBlock - dCap) / dRate);
            Drain();
        }
    }
    void Add(double dBlock) { dFill += dBlock; }
    // Plays what is left, as the device plays the queue out after the stream.
    void PlayOut()
    {
        if (dRate <= 0.0)
            return;
        Drain();
        if (!bRunning)
            Begin();
        SleepUntil(Now() + dFill / dRate);
        dFill = 0.0;
    }
    unsigned uUnderruns = 0;

private:
    void Begin()
    {
        bRunning = true;
        dLast = Now();
    }
    void Drain()
    {
        if (!bRunning)
            return;
        const double dNow = Now();
        dFill -= (dNow - dLast) * dRate;
        dLast = dNow;
        if (dFill < 0.0)
        {
            uUnderruns++;
            dFill = 0.0;
        }
    }
    const double dRate, dCap;
    double dFill = 0.0, dLast = 0.0;
    bool bRunning = false;
};

uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 5)
    {
        std::fprintf(stderr, "usage: %s PORT pcm|dsd|dop [BYTES_PER_SECOND QUEUE_BYTES]\n", argv[0]);
        return 2;
    }
    const int iPort = std::atoi(argv[1]);
    const bool bPCM = std::strcmp(argv[2], "pcm") == 0;
    clPacedQueue Queue(argc == 5 ? std::atof(argv[3]) : 0.0, argc == 5 ? std::atof(argv[4]) : 0.0);

    const int iListen = socket(AF_INET, SOCK_STREAM, 0);
    const int iOn = 1;
    setsockopt(iListen, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_port = htons(static_cast<uint16_t>(iPort));
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(iListen, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)) != 0 || listen(iListen, 1) != 0)
    {
        std::perror("bind/listen");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const int iSocket = accept(iListen, nullptr, nullptr);
    if (iSocket < 0)
    {
        std::perror("accept");
        return 1;
    }
    setsockopt(iSocket, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn));

    std::vector<uint8_t> Block;
    uint64_t uBytes = 0;
    const uint8_t aTrigger[16] = {};
    for (;;)
    {
        if (send(iSocket, aTrigger, sizeof(aTrigger), 0) != static_cast<ssize_t>(sizeof(aTrigger)))
            break;
        uint8_t aHeader[32];
        if (!RecvAll(iSocket, aHeader, sizeof(aHeader)))
            break;
        if ((Le32(aHeader) & 1) == 0)
            continue;
        const size_t sizeData = static_cast<size_t>(Le32(aHeader + 4)) * (bPCM ? 4 : 1);
        if (sizeData == 0)
            break;
        if (Block.size() != sizeData)
            Block.resize(sizeData);
        if (!RecvAll(iSocket, Block.data(), sizeData))
            break;
        uBytes += sizeData;
        Queue.WaitForRoom(static_cast<double>(sizeData));
        Queue.Add(static_cast<double>(sizeData));
    }
    Queue.PlayOut();
    // The process's own CPU time (every thread) at the end of the stream, in nanoseconds: the same
    // count as /proc/PID/task/*/schedstat, and readable after the process is gone.
    timespec Cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &Cpu);
    std::printf("received %llu\nunderruns %u\ncpu_ns %lld\n", static_cast<unsigned long long>(uBytes),
                Queue.uUnderruns, static_cast<long long>(Cpu.tv_sec) * 1000000000LL + Cpu.tv_nsec);
    close(iSocket);
    close(iListen);
    return 0;
}
