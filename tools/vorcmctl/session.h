// The tool as a host of the library: its error record and trace slot, and a
// session of one started library and one context. Beyond the node-monitor
// entry points this file alone reads the library's exported internals: the
// start-up's cache (the cluster's name, which no entry point reports) and a
// context's group handles (to release what a failed deletion kept, and a
// membership the cluster aborted, which no exit may name again).
#pragma once

#include <list>
#include <string>
#include <vector>

#include "rdbms/src/hdir/skgxn.h"

// The library links every group handle into its context and walks them when
// the context is deleted, also those whose exit or join failed: the handles'
// memory lives here, beside the context's, and goes after its deletion. A
// deletion that fails (the daemon is gone) keeps the context and the
// memberships it could not end, pipes and buffers included, for a retry the
// tool will not make: it releases them itself before it ends.
struct Session {
    slos ose{};
    std::vector<unsigned char> ctxMemory;
    std::list<std::vector<unsigned char>> handles;
    skgcb callbacks{};
    bool open = false;

    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session();

    skgxncx *ctx() { return reinterpret_cast<skgxncx *>(ctxMemory.data()); }

    // False with ose filled when the library cannot start or the context
    // cannot be made.
    bool Open();
    // Memory for a group handle of the given type, kept until the context is gone.
    template <typename Handle>
    Handle *NewHandle(skgxntp type)
    {
        size_t size = skgxnqtsz(&ose, type, nullptr, 0);
        return reinterpret_cast<Handle *>(handles.emplace_back(size, 0).data());
    }
    std::string NodeName(ub4 node);
    // Releases a membership the daemon has ended itself (ABORT): its pipe and
    // buffers go, and the context's deletion sends no exit for it.
    void Forget(skgxnghdl *handle);
    // The cluster's name as the library's start-up read it.
    std::string ClusterName() const;
};

inline text *Text(const char *s) { return reinterpret_cast<text *>(const_cast<char *>(s)); }
