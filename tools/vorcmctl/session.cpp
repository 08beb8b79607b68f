/*
 * Opens and closes the library context the commands work in, and supplies the hooks the library
 * reports through. Open must succeed before the context is used; the destructor then ends it, and
 * cleans up the group handles itself if the deletion fails.
 */
#include "tools/vorcmctl/session.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "osd/cm/cmdll.h"
#include "tools/vorcmctl/output.h"

namespace {

extern "C" __attribute__((format(printf, 2, 3))) size_t Trace(skgcbctx *, const char *format, ...)
{
    if (!g.verbose)
        return 0;
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    return 0;
}

}  // namespace

// The record is cleared first, so operation and location must not point into it. Main compares
// depinfo_slos with SKGXN_ENOTSTARTED to choose the unreachable report.
extern "C" void slosFillErr(slos *err, sword category, sword errnum, const char *operation,
                            const char *location)
{
    memset(err, 0, sizeof *err);
    err->category_slos = category;
    err->depinfo_slos = errnum;
    snprintf(err->opname_slos, sizeof err->opname_slos, "%s", operation);
    snprintf(err->location_slos, sizeof err->location_slos, "%s", location);
    if (errnum == SKGXN_ENOTSTARTED)
        snprintf(err->otherinfo_slos, sizeof err->otherinfo_slos,
                 "the cluster manager cannot be reached");
}

Session::~Session()
{
    if (!open)
        return;
    slos e{};
    if (skgxncdel(&e, ctx(), nullptr, 0) == 1)
        return;
    // JoinCleanup leaves the list links usable, so the walk can go on from the same node.
    if (LPIMPLCONTEXT left = CheckCtxIsValid(ctx())) {
        for (LPLISTNODE n = left->grpHdlList.next; n != &left->grpHdlList; n = n->next)
            JoinCleanup(CONTAINING_RECORD(n, IMPLGRPHANDLE, listNode));
    }
}

bool Session::Open()
{
    // The library states the context's size, and ctxMemory must not be resized once skgxncin has
    // been given its address.
    size_t size = skgxnqtsz(&ose, skgxntpCTX, nullptr, 0);
    if (size == 0)
        return false;
    ctxMemory.assign(size, 0);
    callbacks.trace_skgcb = Trace;
    open = skgxncin(&ose, ctx(), &callbacks, nullptr, nullptr, 0) == 1;
    return open;
}

std::string Session::NodeName(ub4 node)
{
    sword maxName = skgxnqat(&ose, ctx(), skgxnatrMNL, nullptr, 0);
    // A negative answer counts as length 0, and one byte is added for the terminator.
    std::vector<text> buf(static_cast<size_t>(maxName < 0 ? 0 : maxName) + 1);
    size_t length = 0;
    if (skgxnqname(&ose, ctx(), node, buf.data(), buf.size(), &length, nullptr, 0) != 1)
        return "";
    const char *name = reinterpret_cast<char *>(buf.data());
    return std::string(name, strnlen(name, buf.size()));
}

void Session::Forget(skgxnghdl *handle)
{
    auto *h = reinterpret_cast<LPIMPLGRPHANDLE>(handle);
    JoinCleanup(h);
    // A handle that is in no list, with a null link or one to itself, is not unlinked. Unlinking
    // must come before the memset, which wipes the links.
    LPLISTNODE node = &h->listNode;
    if (node->next != nullptr && node->next != node)
        RemoveEntryList(node);
    memset(h, 0, sizeof *h);
}

std::string Session::ClusterName() const
{
    return reinterpret_cast<const char *>(CMDllInfo.clusterName);
}
