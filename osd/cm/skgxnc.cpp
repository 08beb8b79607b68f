// The host's node-monitor entry points.

#include "osd/cm/cmdll.h"
