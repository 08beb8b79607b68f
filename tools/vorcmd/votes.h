// Votes as votequorum counts them, for the view that weighs them and the
// status that shows them.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

// A quorum device as votequorum sees it from this node.
struct DeviceInfo {
    std::string name;
    uint32_t votes = 0;
    bool alive = false;   // its daemon here polls votequorum
    bool voting = false;  // and casts its vote for this partition
    bool operator==(const DeviceInfo &) const = default;
};

// This partition's votes and the cluster's.
struct VotesInfo {
    uint32_t votes = 0;     // of this partition
    uint32_t expected = 0;  // the cluster's expected votes
    uint32_t quorum = 0;    // the votes a partition needs; 0: not told
    std::optional<DeviceInfo> device;  // none configured, or not registered
    bool quorate = false;   // votequorum's own word
    bool operator==(const VotesInfo &) const = default;
};
