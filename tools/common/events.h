// The names of the group events, one table for the tool's output, the
// daemon's history and the tests' traces.
#pragma once

#include <stdint.h>

#include "osd/inc/vorccm.h"

struct GroupEventNames {
    uint32_t event;
    const char *name;  // what people and scripts read
    const char *tag;   // the short form of traces and test tables
};

inline constexpr GroupEventNames kGroupEvents[] = {
    {CMGROUPEVENT_RECONFIG, "reconfiguration", "RECONFIG"},
    {CMGROUPEVENT_SUSPEND, "suspend", "SUSPEND"},
    {CMGROUPEVENT_RESUME, "resume", "RESUME"},
    {CMGROUPEVENT_ABORT, "abort", "ABORT"},
};

// The event's name; nullptr for a value that is no group event.
constexpr const char *GroupEventName(uint32_t event)
{
    for (const GroupEventNames &e : kGroupEvents)
        if (e.event == event)
            return e.name;
    return nullptr;
}

// The event's tag; "?" for a value that is no group event.
constexpr const char *GroupEventTag(uint32_t event)
{
    for (const GroupEventNames &e : kGroupEvents)
        if (e.event == event)
            return e.tag;
    return "?";
}
