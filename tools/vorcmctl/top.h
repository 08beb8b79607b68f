// top (status --live): one screen of the cluster as this node's daemon sees
// it, drawn again at every change until interrupted.
#pragma once

#include "tools/vorcmctl/cli.h"
#include "tools/vorcmctl/session.h"

int Top(Session &s, const Args &a);
