// status: the daemon's own view, by a request only vorcmd answers, over the
// clients' socket through the library's portability layer.
#pragma once

#include "tools/vorcmctl/cli.h"
#include "tools/vorcmctl/session.h"

int Status(Session &s, const Args &a);
