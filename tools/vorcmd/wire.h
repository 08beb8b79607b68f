// The operations between the daemons of a cluster, as bytes: one record
// (declared once, in wire.cpp) and the group name and data after it.
#pragma once

#include <stddef.h>

#include "tools/vorcmd/state.h"

Bytes EncodeOperation(const Operation &op);

// A peer's message, checked whole before anything of it is believed: its
// version, every size, every range and its kind (nodes come and go by the
// engine's word alone, never by a message). False with *why set.
bool DecodeOperation(const void *msg, size_t size, Operation *op, const char **why);
