// The local backend: this daemon alone holds the state, so an operation is
// applied as it is submitted, and every configured node is up and votes.
#include <memory>

#include "tools/vorcmd/cluster.h"
#include "tools/vorcmd/refusals.h"

namespace {

class LocalBackend final : public Backend {
public:
    explicit LocalBackend(Cluster &cluster) : cluster_(cluster) {}

    const char *Name() const override { return "local"; }
    bool OneNode() const override { return true; }

    bool Submit(const Operation &op) override
    {
        Deliver(cluster_, op);
        // What a node that is not up sends applies nothing: its request must
        // not wait for an outcome that never comes.
        if (op.request != 0 && cluster_.waiting.count(op.request) != 0)
            RefuseWaiting(cluster_, op.request, kStatusResource, "this node is not in the cluster");
        return true;
    }

    int Fd() const override { return -1; }
    bool Dispatch() override { return true; }
    bool Ready() const override { return true; }
    bool Active() const override { return true; }
    // No other node takes this one's numbers over: nothing to fence.
    FeedRule MayFeed(bool, bool) override { return {true, ""}; }

    BackendStatus Status() const override
    {
        BackendStatus s;
        s.votes.votes = s.votes.expected = static_cast<uint32_t>(cluster_.config.nodeNames.size());
        s.votes.quorum = s.votes.expected / 2 + 1;
        s.votes.quorate = true;
        return s;
    }

private:
    Cluster &cluster_;
};

}  // namespace

void StartLocal(Cluster &cluster)
{
    cluster.backend = std::make_unique<LocalBackend>(cluster);
    for (uint32_t i = 0; i < cluster.config.nodeNames.size(); i++)
        cluster.state.up.insert(i);
}
