// The daemon's answers to vorcmctl status and vorcmctl events (their fields
// in vorcmctl(1)), written as they go: a reply over many groups is made a
// part at a time while its reader takes it, so that neither its text nor a
// tree of it is ever held whole.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "tools/vorcmd/cluster.h"

// A reply of one or more parts, each a framed message; every part but the
// last has the status kAdminMore.
class AdminReply {
public:
    virtual ~AdminReply() = default;
    // The next part; false when the last one has been given.
    bool Next(const Cluster &cluster, Bytes *part);

protected:
    explicit AdminReply(const RequestHeader &request) : request_(request) {}
    // Appends about `budget` bytes or more of the text to *out; false once
    // the text is complete.
    virtual bool Write(const Cluster &cluster, std::string *out, size_t budget) = 0;

private:
    RequestHeader request_;
    std::string pending_;  // written, not framed yet
    bool written_ = false;
    bool done_ = false;
};

std::unique_ptr<AdminReply> NewStatusReply(const RequestHeader &request, bool groups);
// The events of the last sinceSeconds seconds; 0: all that are kept.
std::unique_ptr<AdminReply> NewEventsReply(const RequestHeader &request, uint32_t sinceSeconds);

// The status as one text, for the tests and the fuzzers.
std::string StatusText(const Cluster &cluster, bool groups);
