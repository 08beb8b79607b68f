// The commands that work through the node-monitor entry points, as a
// database server does.
#pragma once

#include "tools/vorcmctl/cli.h"
#include "tools/vorcmctl/session.h"

int Info(Session &s, const Args &a);
int Nodes(Session &s, const Args &a);
int NodeNumber(Session &s, const Args &a);
int Group(Session &s, const Args &a);
int Join(Session &s, const Args &a);
int Register(Session &s, const Args &a);
int PublicData(Session &s, const Args &a);
