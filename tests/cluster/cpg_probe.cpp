// What one node of the test cluster sees: joins a CPG group and prints, one
// line each, stamped with CLOCK_MONOTONIC seconds (one clock for every node
// of the machine, so lines of different nodes compare), the node list from
// cmap, ring and group configuration changes, deliveries and quorum state.
// With -c it multicasts agreed-order messages one at a time and prints the
// round trip back to itself. With -p it multicasts one every PERIOD ms, as
// many in flight as it takes, and prints each send (how long the call took),
// each of its own deliveries (how long after its send) and each spell of
// CS_ERR_TRY_AGAIN; with -v a thread of its own times votequorum_getinfo
// every PERIOD ms on a connection of its own, so that a call that blocks holds
// up nothing else. Ring ids are printed as corosync's tools print them, node
// id and hexadecimal sequence.
//
//   cpg_probe [-g GROUP] [-c COUNT | -p PERIOD] [-s SIZE] [-w MEMBERS] [-v PERIOD] [-q] [-t SECS]
//   cpg_probe -T       prints the clock (and CLOCK_REALTIME) and exits
#include <corosync/cmap.h>
#include <corosync/cpg.h>
#include <corosync/votequorum.h>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/clock.h"

namespace {

std::string seconds(uint64_t ns) {
  char s[32];
  std::snprintf(s, sizeof s, "%" PRIu64 ".%06" PRIu64, ns / 1'000'000'000u, ns / 1000 % 1'000'000);
  return s;
}

// Every output line starts with the time, so that lines sort and compare.
// One write a line: the getinfo thread prints too.
__attribute__((format(printf, 1, 2))) void out(const char *fmt, ...) {
  std::string line = seconds(uint64_t(MonotonicNs())) + ' ';
  char rest[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(rest, sizeof rest, fmt, args);
  va_end(args);
  line += rest;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// Ends the process at once with status 1, without leaving the group first; usage errors end with 2
// instead.
[[noreturn]] void fail(const char *what, cs_error_t err) {
  std::fprintf(stderr, "cpg_probe: %s: corosync error %d\n", what, int(err));
  std::exit(1);
}

// The head of every message; the rest up to the size asked for is padding.
struct Message {
  uint64_t seq;
  // Read only by the process that sent it, so the difference in on_deliver is taken on a single
  // clock.
  uint64_t sent_ns;
};
// The struct is copied to and from the wire as raw bytes, so it must have no padding. Its size is
// also the smallest value main accepts for -s.
static_assert(sizeof(Message) == 16);

struct Options {
  std::string group = "vorcm-probe";
  unsigned count = 0;      // messages to send; 0: only listen
  unsigned period_ms = 0;  // a message every period_ms; 0: none
  unsigned getinfo_ms = 0; // votequorum_getinfo every getinfo_ms; 0: none
  size_t size = 24;
  unsigned wait_members = 1;  // group size to wait for before sending
  bool quiet = false;      // no line per delivery
  int seconds = -1;        // run time; -1: until a signal (or the last round trip)
};

struct Probe {
  Options opt;
  cpg_handle_t cpg = 0;
  votequorum_handle_t vq = 0;
  uint32_t my_nodeid = 0;
  uint32_t my_pid = 0;
  size_t members = 0;
  votequorum_ring_id_t ring{};
  std::vector<char> buf;
  uint64_t next_seq = 0;
  bool in_flight = false;
  std::vector<uint64_t> rtt_ns;
  bool done = false;
  uint64_t next_beat_ns = 0;     // when the next periodic message is due
  uint64_t try_again_since = 0;  // the first CS_ERR_TRY_AGAIN of a spell; 0: none
  unsigned try_again_tries = 0;
};

Probe probe;

const char *reason_name(uint32_t r) {
  switch (r) {
  case CPG_REASON_JOIN: return "join";
  case CPG_REASON_LEAVE: return "leave";
  case CPG_REASON_NODEDOWN: return "nodedown";
  case CPG_REASON_NODEUP: return "nodeup";
  case CPG_REASON_PROCDOWN: return "procdown";
  default: return "undefined";
  }
}

// Gives for example "1:4001:join,2:4002:join", or without reasons "1:4001,2:4002". An empty list
// becomes "-" so that the field is never blank.
std::string addresses(const cpg_address *a, size_t n, bool with_reason) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += std::to_string(a[i].nodeid) + ':' + std::to_string(a[i].pid);
    if (with_reason) s += std::string(":") + reason_name(a[i].reason);
  }
  return s.empty() ? "-" : s;
}

// Nearest-rank percentile of a copy, so the caller's samples keep their order. Ten samples with p
// 0.5 give index int(0.5 * 9 + 0.5) = 5, and p 0.99 gives int(8.91 + 0.5) = 9. The list must not
// be empty, as size() - 1 would wrap; on_deliver calls this just after adding a sample.
uint64_t percentile(std::vector<uint64_t> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void send_next() {
  if (probe.in_flight || probe.next_seq >= probe.opt.count || probe.members < probe.opt.wait_members)
    return;
  Message m{probe.next_seq, uint64_t(MonotonicNs())};
  std::memcpy(probe.buf.data(), &m, sizeof m);
  iovec iov{probe.buf.data(), probe.buf.size()};
  cs_error_t err = cpg_mcast_joined(probe.cpg, CPG_TYPE_AGREED, &iov, 1);
  if (err == CS_ERR_TRY_AGAIN) return;  // flow control: the next dispatch retries
  if (err != CS_OK) fail("cpg_mcast_joined", err);
  probe.in_flight = true;
}

// Periodic mode: the message that is due, if any; a CS_ERR_TRY_AGAIN keeps it
// due, and the spell is printed when a send goes through.
void beat() {
  uint64_t now = uint64_t(MonotonicNs());
  if (probe.opt.period_ms == 0 || now < probe.next_beat_ns || probe.members < probe.opt.wait_members) return;
  Message m{probe.next_seq, now};
  std::memcpy(probe.buf.data(), &m, sizeof m);
  iovec iov{probe.buf.data(), probe.buf.size()};
  cs_error_t err = cpg_mcast_joined(probe.cpg, CPG_TYPE_AGREED, &iov, 1);
  uint64_t back = uint64_t(MonotonicNs());
  if (err == CS_ERR_TRY_AGAIN) {
    if (probe.try_again_since == 0) probe.try_again_since = now;
    ++probe.try_again_tries;
    return;
  }
  if (err != CS_OK) fail("cpg_mcast_joined", err);
  if (probe.try_again_since != 0) {
    out("tryagain since=%s for_us=%.1f tries=%u", seconds(probe.try_again_since).c_str(),
        double(now - probe.try_again_since) / 1e3, probe.try_again_tries);
    probe.try_again_since = 0;
    probe.try_again_tries = 0;
  }
  out("send seq=%" PRIu64 " at=%s call_us=%.1f", m.seq, seconds(now).c_str(), double(back - now) / 1e3);
  ++probe.next_seq;
  probe.next_beat_ns += uint64_t(probe.opt.period_ms) * 1'000'000u;
  if (probe.next_beat_ns < back) probe.next_beat_ns = back;  // no burst to catch up after a pause
}

// How long poll may wait: until the next message is due (a spell of
// CS_ERR_TRY_AGAIN retries every millisecond).
int beat_wait_ms(int wait_ms) {
  if (probe.opt.period_ms == 0 || probe.members < probe.opt.wait_members) return wait_ms;
  if (probe.try_again_since != 0) return 1;
  uint64_t now = uint64_t(MonotonicNs());
  if (probe.next_beat_ns <= now) return 0;
  return int(std::min<uint64_t>((probe.next_beat_ns - now) / 1'000'000 + 1, uint64_t(wait_ms)));
}

void on_deliver(cpg_handle_t, const cpg_name *, uint32_t nodeid, uint32_t pid, void *msg, size_t len) {
  Message m{};
  if (len >= sizeof m) std::memcpy(&m, msg, sizeof m);
  if (probe.opt.period_ms != 0) {
    if (nodeid == probe.my_nodeid && pid == probe.my_pid)
      out("own seq=%" PRIu64 " sent=%s delay_us=%.1f", m.seq, seconds(m.sent_ns).c_str(),
          double(uint64_t(MonotonicNs()) - m.sent_ns) / 1e3);
    else if (!probe.opt.quiet)
      out("deliver from=%u:%u size=%zu seq=%" PRIu64, nodeid, pid, len, m.seq);
    return;
  }
  bool mine = nodeid == probe.my_nodeid && pid == probe.my_pid && probe.in_flight && m.seq == probe.next_seq;
  if (mine) {
    uint64_t rtt = uint64_t(MonotonicNs()) - m.sent_ns;
    probe.rtt_ns.push_back(rtt);
    probe.in_flight = false;
    ++probe.next_seq;
    if (!probe.opt.quiet)
      out("deliver from=%u:%u size=%zu seq=%" PRIu64 " rtt_us=%.1f", nodeid, pid, len, m.seq, double(rtt) / 1e3);
    if (probe.next_seq == probe.opt.count) {
      out("rtt size=%zu count=%zu median_us=%.1f p99_us=%.1f max_us=%.1f", len, probe.rtt_ns.size(),
          double(percentile(probe.rtt_ns, 0.5)) / 1e3, double(percentile(probe.rtt_ns, 0.99)) / 1e3,
          double(percentile(probe.rtt_ns, 1.0)) / 1e3);
      if (probe.opt.seconds < 0) probe.done = true;
    }
  } else if (!probe.opt.quiet) {
    out("deliver from=%u:%u size=%zu seq=%" PRIu64, nodeid, pid, len, m.seq);
  }
  send_next();
}

void on_confchg(cpg_handle_t, const cpg_name *, const cpg_address *members, size_t n_members,
                const cpg_address *left, size_t n_left, const cpg_address *joined, size_t n_joined) {
  // Must be stored before send_next below, which compares it with wait_members.
  probe.members = n_members;
  out("confchg count=%zu members=%s joined=%s left=%s", n_members, addresses(members, n_members, false).c_str(),
      addresses(joined, n_joined, true).c_str(), addresses(left, n_left, true).c_str());
  send_next();
}

// Reports the nodes of the totem ring, whereas on_confchg reports the processes in the group.
void on_totem(cpg_handle_t, cpg_ring_id ring, uint32_t n, const uint32_t *nodes) {
  std::string s;
  for (uint32_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(nodes[i]);
  out("ring id=%u.%" PRIx64 " count=%u members=%s", ring.nodeid, ring.seq, n, s.c_str());
}

void on_vq_nodelist(votequorum_handle_t, uint64_t, votequorum_ring_id_t ring, uint32_t n, uint32_t nodes[]) {
  probe.ring = ring;
  std::string s;
  for (uint32_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(nodes[i]);
  out("nodelist ring=%u.%" PRIx64 " count=%u members=%s", ring.nodeid, ring.seq, n, s.c_str());
}

void on_quorum(votequorum_handle_t h, uint64_t, uint32_t quorate, uint32_t, votequorum_node_t[]) {
  // The notification brings only the quorate flag and node list, so the vote counts are fetched
  // separately.
  votequorum_info info{};
  cs_error_t err = votequorum_getinfo(h, 0, &info);  // 0: this node
  if (err != CS_OK) fail("votequorum_getinfo", err);
  out("quorum quorate=%u votes=%u expected=%u quorum=%u ring=%u.%" PRIx64, quorate, info.total_votes,
      info.node_expected_votes, info.quorum, probe.ring.nodeid, probe.ring.seq);
}

// votequorum_getinfo every period on a connection of its own, each call
// timed; an error is printed and the connection made again, as a daemon would.
void getinfo_loop(unsigned period_ms, const std::atomic<bool> &stop) {
  votequorum_handle_t h = 0;
  while (!stop) {
    uint64_t t0 = uint64_t(MonotonicNs());
    cs_error_t err = h ? CS_OK : votequorum_initialize(&h, nullptr);
    votequorum_info info{};
    if (err == CS_OK) err = votequorum_getinfo(h, 0, &info);
    uint64_t t1 = uint64_t(MonotonicNs());
    if (err == CS_OK)
      out("getinfo at=%s us=%.1f quorate=%u votes=%u quorum=%u", seconds(t0).c_str(), double(t1 - t0) / 1e3,
          (info.flags & VOTEQUORUM_INFO_QUORATE) ? 1u : 0u, info.total_votes, info.quorum);
    else {
      out("getinfo at=%s us=%.1f error=%d", seconds(t0).c_str(), double(t1 - t0) / 1e3, int(err));
      if (h) votequorum_finalize(h);
      h = 0;
    }
    usleep(period_ms * 1000);
  }
  if (h) votequorum_finalize(h);
}

// The configured nodes, nodelist.node.0 up to the first that is missing.
void print_nodelist() {
  cmap_handle_t cmap = 0;
  cs_error_t err = cmap_initialize(&cmap);
  if (err != CS_OK) fail("cmap_initialize", err);
  for (unsigned i = 0;; ++i) {
    std::string key = "nodelist.node." + std::to_string(i) + ".";
    uint32_t nodeid = 0;
    char *name = nullptr;
    if (cmap_get_uint32(cmap, (key + "nodeid").c_str(), &nodeid) != CS_OK) break;
    // The name is optional, unlike nodeid, whose absence ends the list. On success the string
    // belongs to the caller, hence the free below, which accepts null.
    if (cmap_get_string(cmap, (key + "name").c_str(), &name) != CS_OK) name = nullptr;
    out("node index=%u nodeid=%u name=%s", i, nodeid, name ? name : "-");
    std::free(name);
  }
  cmap_finalize(cmap);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: cpg_probe [-g GROUP] [-c COUNT | -p PERIOD] [-s SIZE] [-w MEMBERS] [-v PERIOD] [-q] [-t SECS]\n"
               "       cpg_probe -T\n");
  std::exit(2);
}

// Accepts a whole decimal number up to and including max; an empty string, "12x" or an
// out-of-range value ends in usage. The limits main passes keep its narrowing casts lossless.
unsigned long number(const char *s, unsigned long max) {
  char *end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(s, &end, 10);
  if (errno || end == s || *end || v > max) usage();
  return v;
}

// A failed dispatch means corosync went away: nothing more to see.
void check_dispatch(cs_error_t err, const char *what) {
  if (err != CS_OK && err != CS_ERR_TRY_AGAIN) fail(what, err);
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Options &opt = probe.opt;
  for (int c; (c = getopt(argc, argv, "g:c:p:s:w:v:qt:T")) != -1;) {
    switch (c) {
    case 'g': opt.group = optarg; break;
    case 'c': opt.count = unsigned(number(optarg, 10'000'000)); break;
    case 'p': opt.period_ms = unsigned(number(optarg, 60'000)); break;
    case 'v': opt.getinfo_ms = unsigned(number(optarg, 60'000)); break;
    case 's': opt.size = number(optarg, 1 << 20); break;
    case 'w': opt.wait_members = unsigned(number(optarg, CPG_MEMBERS_MAX)); break;
    case 'q': opt.quiet = true; break;
    case 't': opt.seconds = int(number(optarg, 86400)); break;
    case 'T': {
      timespec real{};
      clock_gettime(CLOCK_REALTIME, &real);
      out("now real=%s", seconds(uint64_t(real.tv_sec) * 1'000'000'000u + uint64_t(real.tv_nsec)).c_str());
      return 0;
    }
    default: usage();
    }
  }
  if (optind != argc || opt.group.empty() || opt.group.size() > CPG_MAX_NAME_LENGTH ||
      opt.size < sizeof(Message) || (opt.count && opt.period_ms))
    usage();
  probe.buf.assign(opt.size, 'x');

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
  if (sfd < 0) { std::perror("cpg_probe: signalfd"); return 1; }

  print_nodelist();

  votequorum_callbacks_t vq_cb{};
  vq_cb.votequorum_quorum_notify_fn = on_quorum;
  vq_cb.votequorum_nodelist_notify_fn = on_vq_nodelist;
  cs_error_t err = votequorum_initialize(&probe.vq, &vq_cb);
  if (err != CS_OK) fail("votequorum_initialize", err);
  err = votequorum_trackstart(probe.vq, 0, CS_TRACK_CURRENT | CS_TRACK_CHANGES);
  if (err != CS_OK) fail("votequorum_trackstart", err);

  cpg_model_v1_data_t model{};
  model.model = CPG_MODEL_V1;
  model.cpg_deliver_fn = on_deliver;
  model.cpg_confchg_fn = on_confchg;
  model.cpg_totem_confchg_fn = on_totem;
  model.flags = CPG_MODEL_V1_DELIVER_INITIAL_TOTEM_CONF;
  err = cpg_model_initialize(&probe.cpg, CPG_MODEL_V1, reinterpret_cast<cpg_model_data_t *>(&model), nullptr);
  if (err != CS_OK) fail("cpg_model_initialize", err);
  unsigned int nodeid = 0;
  if ((err = cpg_local_get(probe.cpg, &nodeid)) != CS_OK) fail("cpg_local_get", err);
  probe.my_nodeid = nodeid;
  probe.my_pid = uint32_t(getpid());
  out("local nodeid=%u pid=%u group=%s", probe.my_nodeid, probe.my_pid, opt.group.c_str());

  cpg_name name{};
  name.length = uint32_t(opt.group.size());
  std::memcpy(name.value, opt.group.data(), opt.group.size());
  while ((err = cpg_join(probe.cpg, &name)) == CS_ERR_TRY_AGAIN) usleep(10'000);
  if (err != CS_OK) fail("cpg_join", err);

  int cpg_fd = -1, vq_fd = -1;
  if ((err = cpg_fd_get(probe.cpg, &cpg_fd)) != CS_OK) fail("cpg_fd_get", err);
  if ((err = votequorum_fd_get(probe.vq, &vq_fd)) != CS_OK) fail("votequorum_fd_get", err);

  std::atomic<bool> stop{false};
  std::thread getinfo;
  if (opt.getinfo_ms) getinfo = std::thread(getinfo_loop, opt.getinfo_ms, std::cref(stop));
  probe.next_beat_ns = uint64_t(MonotonicNs());

  const uint64_t end = opt.seconds < 0 ? UINT64_MAX : uint64_t(MonotonicNs()) + uint64_t(opt.seconds) * 1'000'000'000u;
  while (!probe.done) {
    uint64_t now = uint64_t(MonotonicNs());
    if (now >= end) break;
    int wait_ms = end == UINT64_MAX ? 100 : int(std::min<uint64_t>((end - now) / 1'000'000 + 1, 100));
    wait_ms = beat_wait_ms(wait_ms);
    pollfd fds[3] = {{cpg_fd, POLLIN, 0}, {vq_fd, POLLIN, 0}, {sfd, POLLIN, 0}};
    int n = poll(fds, 3, wait_ms);
    if (n < 0 && errno != EINTR) { std::perror("cpg_probe: poll"); return 1; }
    if (fds[2].revents) break;
    if (fds[0].revents) check_dispatch(cpg_dispatch(probe.cpg, CS_DISPATCH_ALL), "cpg_dispatch");
    if (fds[1].revents) check_dispatch(votequorum_dispatch(probe.vq, CS_DISPATCH_ALL), "votequorum_dispatch");
    send_next();  // after flow control held a message back
    beat();
  }
  stop = true;
  if (getinfo.joinable()) getinfo.join();
  cpg_leave(probe.cpg, &name);
  cpg_finalize(probe.cpg);
  votequorum_finalize(probe.vq);
  out("exit");
  return 0;
}
