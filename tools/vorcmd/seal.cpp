/*
 * Loads the key the daemons share, then uses it to append a seal to outgoing messages and to
 * verify the seal on delivered ones. A Sealer numbers what it sends from its starting value upward
 * and remembers the highest number accepted from each sender. Check trusts no field until the MAC
 * matches, then compares size, sender and number in that order.
 */
#include "tools/vorcmd/seal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <utility>

namespace {

// Senders remembered; beyond, the one of the lowest number (the earliest
// started) is forgotten. Only sealed messages make entries: only the
// holders of the key fill it, one entry a daemon's process.
constexpr size_t kMaxSenders = 4096;

// The part of the seal before its MAC, number and pid included, is authenticated along with the
// message.
constexpr size_t kMacOffset = offsetof(WireSeal, mac);

bool Mac(const Bytes &key, const uint8_t *data, size_t size, uint8_t out[32])
{
    unsigned int length = 0;
    return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, size, out, &length) != nullptr &&
           length == 32;
}

}  // namespace

bool ReadPeerKey(const std::string &path, Bytes *key, std::string *why)
{
    // Not blocking: a FIFO at the path must not stop the start.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = false;
    // The checks look at the open descriptor, not the path, so the file examined is the file read
    // even if the path is replaced meanwhile. Mode 0600 passes; 0640 fails, since 0640 & 077 is
    // 040.
    if (fstat(fd, &st) != 0)
        *why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *why = "not a regular file";
    else if (st.st_uid != geteuid())
        *why = "owned by another user than the daemon's";
    else if ((st.st_mode & 077) != 0)
        *why = "open to other users than its owner (chmod 0400)";
    else if (st.st_size < static_cast<off_t>(kMinPeerKey) || st.st_size > static_cast<off_t>(kMaxPeerKey))
        *why = "not of " + std::to_string(kMinPeerKey) + " to " + std::to_string(kMaxPeerKey) + " bytes";
    else {
        key->resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        // A read may return less than asked, so it repeats until the size from fstat is reached; a
        // file that shrank meanwhile ends the loop early and is refused.
        while (got < key->size()) {
            const ssize_t n = read(fd, key->data() + got, key->size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        ok = got == key->size();
        if (!ok)
            *why = "shorter than it said";
    }
    close(fd);
    if (!ok) {
        // A partly read key is wiped before its memory is released.
        OPENSSL_cleanse(key->data(), key->size());
        key->clear();
    }
    return ok;
}

const char *SealText(SealVerdict v)
{
    switch (v) {
    case SealVerdict::kOk: return "sealed";
    case SealVerdict::kShort: return "too short for its seal";
    case SealVerdict::kForged: return "not sealed with this cluster's key";
    case SealVerdict::kOtherSender: return "sealed by another process";
    case SealVerdict::kReplayed: return "a replay";
    }
    return "?";
}

Sealer::Sealer(Bytes key, uint32_t pid, uint64_t firstSeq) : key_(std::move(key)), pid_(pid), seq_(firstSeq) {}

void Sealer::Seal(Bytes *message)
{
    WireSeal seal{};
    seal.seq = seq_++;
    seal.pid = pid_;
    const size_t at = message->size();
    message->resize(at + sizeof seal);
    // The seal goes in up to its MAC first, because the MAC is computed over those bytes in place.
    memcpy(message->data() + at, &seal, kMacOffset);
    uint8_t mac[32];
    Mac(key_, message->data(), at + kMacOffset, mac);
    memcpy(message->data() + at + kMacOffset, mac, sizeof mac);
}

SealVerdict Sealer::Check(uint32_t node, uint32_t pid, const uint8_t *data, size_t size, size_t *messageSize)
{
    WireHeader h;
    if (size < sizeof h + sizeof(WireSeal))
        return SealVerdict::kShort;
    const size_t at = size - sizeof(WireSeal);
    uint8_t mac[32];
    // The comparison takes the same time wherever the bytes differ, so timing tells nothing of the
    // right MAC.
    if (!Mac(key_, data, at + kMacOffset, mac) || CRYPTO_memcmp(mac, data + at + kMacOffset, sizeof mac) != 0)
        return SealVerdict::kForged;
    // Authentic from here: the key's holders seal only what they send.
    memcpy(&h, data, sizeof h);
    WireSeal seal;
    memcpy(&seal, data + at, sizeof seal);
    // The header's size leaves out the seal: a 100-byte message must declare 100, not 100 plus the
    // seal.
    if (h.size != at)
        return SealVerdict::kShort;
    if (seal.pid != pid || h.node != node)
        return SealVerdict::kOtherSender;
    const std::pair<uint32_t, uint32_t> sender{node, pid};
    auto it = last_.find(sender);
    // Gaps are fine, going back is not: after 7, a 9 is accepted, then 8 and 9 are replays.
    if (it != last_.end() && seal.seq <= it->second)
        return SealVerdict::kReplayed;
    if (it == last_.end()) {
        if (last_.size() >= kMaxSenders)
            last_.erase(std::min_element(last_.begin(), last_.end(),
                                         [](const auto &a, const auto &b) { return a.second < b.second; }));
        it = last_.emplace(sender, 0).first;
    }
    // Reached only when every check has passed, so a refused message never advances the number.
    it->second = seal.seq;
    *messageSize = at;
    return SealVerdict::kOk;
}

uint64_t FirstSealSeq()
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    // For example, 5 s and 20 ns give 5000000020.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
