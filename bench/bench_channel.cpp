// The request channel against a raw socket round trip of the same bytes, both
// served by one minimal reply server on a thread: what the library adds to an
// exchange (the lock, the request header, the reply match) and nothing else.

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "osd/cm/cmdll.h"

namespace {

constexpr USHORT kEcho = 42;  // a request the server answers with a bare header

// The reply server of the whole process: answers each request with type + 100
// and the ids echoed, with the size a reply of that type has. It serves
// every connection in turn for as long as the process runs.
struct ReplyServer {
    ReplyServer()
    {
        char templ[] = "/tmp/vorcm-bench-XXXXXX";
        dir = mkdtemp(templ);
        path = dir + "/" CM_SOCKET_NAME;
        CMRunDirectory = dir.c_str();
        listen = OpenListenPort(path.data());
        std::thread([this] { Serve(); }).detach();
        InitCMLibrary();
    }
    void Serve()
    {
        std::vector<unsigned char> buf(65536);
        for (;;) {
            COMMPORT cp = ConnectCommPort(listen);
            for (;;) {
                ssize_t n = recv(cp->connSocket, buf.data(), CMMSG_HEADER_SIZE, MSG_WAITALL);
                if (n != CMMSG_HEADER_SIZE)
                    break;
                auto *h = reinterpret_cast<CMMSG *>(buf.data());
                size_t rest = h->size - CMMSG_HEADER_SIZE;
                if (recv(cp->connSocket, buf.data() + CMMSG_HEADER_SIZE, rest, MSG_WAITALL) !=
                    static_cast<ssize_t>(rest))
                    break;
                int size = h->type == CMMSGTYPE_IDINFO      ? CMMSG_IDINFO_REPLY_SIZE
                           : h->type == CMMSGTYPE_NODEINFO  ? CMMSG_NODEINFO_REPLY_SIZE
                           : h->type == CMMSGTYPE_NODENAMES ? CMMSG_NODENAMES_REPLY_SIZE
                                                            : CMMSG_MIN_LENGTH;
                std::memset(buf.data() + CMMSG_HEADER_SIZE, 0, size - CMMSG_HEADER_SIZE);
                if (h->type == CMMSGTYPE_IDINFO)
                    reinterpret_cast<CMIDINFO *>(h->data)->majorVersion = CM_PROTOCOL_MAJOR;
                if (h->type == CMMSGTYPE_NODEINFO)
                    *reinterpret_cast<NODEINFO *>(h->data) = NODEINFO{0, 4, 64, 31, "bench"};
                h->type = static_cast<USHORT>(h->type + CMMSGTYPE_REPLYBASE);
                h->size = static_cast<USHORT>(size);
                if (send(cp->connSocket, buf.data(), size, MSG_NOSIGNAL) != size)
                    break;
            }
            CloseCommPort(cp);
        }
    }
    std::string dir, path;
    LISTENPORT listen;
};

ReplyServer &Server()
{
    static ReplyServer server;
    return server;
}

int ReplySize(USHORT type) { return type == kEcho ? CMMSG_MIN_LENGTH : CMMSG_NODENAMES_REPLY_SIZE; }

// The raw round trip: one write of the request, reads until the whole reply.
void RawRoundTrip(benchmark::State &state, USHORT type)
{
    COMMPORT cp = OpenCommPort(Server().path.data());
    alignas(CMMSG) unsigned char req[CMMSG_MIN_LENGTH] = {}, resp[CMMSG_NODENAMES_REPLY_SIZE];
    auto *h = reinterpret_cast<CMMSG *>(req);
    h->type = type;
    h->size = CMMSG_MIN_LENGTH;
    const int replySize = ReplySize(type);
    for (auto _ : state) {
        h->seqNo++;
        if (write(cp->connSocket, req, sizeof req) != sizeof req)
            state.SkipWithError("write");
        for (int got = 0; got < replySize;) {
            ssize_t n = read(cp->connSocket, resp + got, sizeof resp - got);
            if (n <= 0) {
                state.SkipWithError("read");
                break;
            }
            got += static_cast<int>(n);
        }
    }
    CloseCommPort(cp);
}

// The same bytes through the library's channel, on a context's connection.
void ChannelRoundTrip(benchmark::State &state, USHORT type)
{
    Server();
    IMPLCONTEXT ctx{};
    VORERR err;
    CMInitContext(&err, &ctx, nullptr, nullptr, nullptr, 0);
    for (auto _ : state) {
        CmMessage<CMMSG_MIN_LENGTH> req;
        LPCMMSG h = req.msg();
        h->type = type;
        h->size = CMMSG_MIN_LENGTH;
        h->seqNo = CmNextSeqNo(&CMDllInfo);
        h->procId = static_cast<ULONG>(ctx.procId);
        h->threadId = CmWireThreadId(ctx.threadId);
        CmMessage<CMMSG_NODENAMES_REPLY_SIZE> resp;
        CmInitReply(resp.msg(), static_cast<USHORT>(ReplySize(type)));
        if (CMRPC(&CMDllInfo, req.msg(), resp.msg()) != 0)
            state.SkipWithError("CMRPC");
    }
    CMDeleteContext(&err, &ctx, nullptr, 0);
}

// A whole node-name query, as a host makes it.
void NodeName(benchmark::State &state)
{
    Server();
    IMPLCONTEXT ctx{};
    VORERR err;
    CMInitContext(&err, &ctx, nullptr, nullptr, nullptr, 0);
    UCHAR name[32];
    ULONG size;
    for (auto _ : state)
        if (CMGetNodeName(&err, &ctx, 1, name, sizeof name, &size, nullptr, 0) != 1)
            state.SkipWithError("CMGetNodeName");
    CMDeleteContext(&err, &ctx, nullptr, 0);
}

}  // namespace

BENCHMARK_CAPTURE(RawRoundTrip, header_only, kEcho);
BENCHMARK_CAPTURE(ChannelRoundTrip, header_only, kEcho);
BENCHMARK_CAPTURE(RawRoundTrip, node_names, CMMSGTYPE_NODENAMES);
BENCHMARK_CAPTURE(ChannelRoundTrip, node_names, CMMSGTYPE_NODENAMES);
BENCHMARK(NodeName);

BENCHMARK_MAIN();
