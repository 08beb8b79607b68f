// Starts the library against the test daemon in a private run directory and
// shows what each side saw: the job the demo will do with the real daemon.

#include <stdio.h>

#include "tests/support/testenv.h"

int main()
{
    vt::RunDir dir;
    CMRunDirectory = dir.path().c_str();
    vt::DaemonConfig config;
    config.nodeInfo = {1, 3, 64, 31, "smoke-cluster"};
    vt::TestDaemon daemon(dir.path(), config);
    printf("test daemon listening in %s\n", dir.path().c_str());

    int started = InitCMLibrary();
    printf("InitCMLibrary() = %d\n", started);
    for (const vt::Received &r : daemon.Requests())
        printf("daemon received a request of type %u, %zu bytes\n", r.header().type,
               r.bytes.size());
    printf("cluster \"%s\", this node %u of at most %u, up to %u members, names up to %u characters\n",
           reinterpret_cast<char *>(CMDllInfo.clusterName), CMDllInfo.myNodeNum,
           CMDllInfo.maxNodes, CMDllInfo.maxMembers, CMDllInfo.maxNodeName);
    CMRunDirectory = nullptr;
    return started == 1 ? 0 : 1;
}
