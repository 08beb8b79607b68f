// The daemons' key, and the seal every message of theirs carries on the wire
// (WireSeal): an HMAC-SHA256 with the key over the message, bound to the
// sender's corosync address and numbered against replays. A message whose
// seal fails is nothing: not decoded, not counted, not a daemon's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/vorcmd/wire.h"

// A key file holds at least this many bytes, and no more than the second.
constexpr size_t kMinPeerKey = 32;
constexpr size_t kMaxPeerKey = 4096;

// The key as its file holds it: any bytes. False with *why when the file is
// missing, no regular file, of another owner than this process's user, open
// to its group or others, or of a size out of bounds.
bool ReadPeerKey(const std::string &path, Bytes *key, std::string *why);

enum class SealVerdict : uint8_t {
    kOk,
    kShort,     // no room for a message and its seal, or sizes that disagree
    kForged,    // the MAC does not match: another key, or changed on the way
    kOtherSender,  // sealed by another process or node than the one that sent it
    kReplayed,  // its number is not above the last one taken from that sender
};
const char *SealText(SealVerdict v);

class Sealer {
public:
    // PID: this process as the receivers see it. FIRSTSEQ: above every
    // number an earlier process of this node sealed with (FirstSealSeq).
    Sealer(Bytes key, uint32_t pid, uint64_t firstSeq);

    // Appends the seal to a message Encode made.
    void Seal(Bytes *message);
    // A message as delivered from process PID of node NODE: on kOk its
    // message is the first *messageSize bytes, and its number is taken.
    SealVerdict Check(uint32_t node, uint32_t pid, const uint8_t *data, size_t size, size_t *messageSize);

private:
    Bytes key_;
    uint32_t pid_;
    uint64_t seq_;
    // The last number taken from each sender (node, pid).
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> last_;
};

// The first number of a daemon that starts now: the wall clock in
// nanoseconds, so that a daemon that starts again (with the same pid or
// not) seals above all its predecessors did, one message a nanosecond at most.
uint64_t FirstSealSeq();
