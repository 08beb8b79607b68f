// Cluster-manager client interface: the CM* operations.

#include "osd/cm/cmdll.h"
