// A daemon of another message version, as the daemons see one: joins their
// process group and multicasts a message header of that version at its own
// entry and at every entry after it, as a daemon sends its state at each.
// It never reads what it hears. Prints one line once it is in the group and
// one per message sent; leaves the group at SIGINT or SIGTERM.
//
//   version_peer -g GROUP -n NODE [-v VERSION]
//
// NODE is the node number the header names (the sender's, as a daemon
// writes it); VERSION defaults to the one after the daemons' own.
#include <corosync/cpg.h>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/vorcmd/wire.h"

namespace {

cpg_handle_t cpg = 0;
uint32_t my_nodeid = 0;
uint32_t my_pid = 0;
WireHeader header{};

[[noreturn]] void fail(const char *what, cs_error_t err) {
  std::fprintf(stderr, "version_peer: %s: corosync error %d\n", what, int(err));
  std::exit(1);
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: version_peer -g GROUP -n NODE [-v VERSION]\n");
  std::exit(2);
}

unsigned long number(const char *s, unsigned long max) {
  char *end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(s, &end, 10);
  if (errno || end == s || *end || v > max) usage();
  return v;
}

void send_header() {
  iovec iov{&header, sizeof header};
  cs_error_t err;
  while ((err = cpg_mcast_joined(cpg, CPG_TYPE_AGREED, &iov, 1)) == CS_ERR_TRY_AGAIN) usleep(2'000);
  if (err != CS_OK) fail("cpg_mcast_joined", err);
  std::printf("sent version=%u\n", unsigned{header.version});
}

void on_deliver(cpg_handle_t, const cpg_name *, uint32_t, uint32_t, void *, size_t) {}

void on_confchg(cpg_handle_t, const cpg_name *, const cpg_address *, size_t, const cpg_address *, size_t,
                const cpg_address *joined, size_t n_joined) {
  for (size_t i = 0; i < n_joined; ++i) {
    if (joined[i].nodeid == my_nodeid && joined[i].pid == my_pid)
      std::printf("joined nodeid=%u pid=%u version=%u\n", my_nodeid, my_pid, unsigned{header.version});
  }
  if (n_joined > 0) send_header();
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string group;
  bool have_node = false;
  header.magic = kWireMagic;
  header.version = uint16_t(kWireVersion + 1);
  header.kind = uint8_t(MsgKind::kSync);
  header.size = sizeof header;
  for (int c; (c = getopt(argc, argv, "g:n:v:")) != -1;) {
    switch (c) {
    case 'g': group = optarg; break;
    case 'n': header.node = uint32_t(number(optarg, UINT32_MAX)); have_node = true; break;
    case 'v': header.version = uint16_t(number(optarg, UINT16_MAX)); break;
    default: usage();
    }
  }
  if (optind != argc || group.empty() || group.size() >= CPG_MAX_NAME_LENGTH || !have_node) usage();

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
  if (sfd < 0) { std::perror("version_peer: signalfd"); return 1; }

  cpg_callbacks_t callbacks{};
  callbacks.cpg_deliver_fn = on_deliver;
  callbacks.cpg_confchg_fn = on_confchg;
  cs_error_t err = cpg_initialize(&cpg, &callbacks);
  if (err != CS_OK) fail("cpg_initialize", err);
  unsigned int nodeid = 0;
  if ((err = cpg_local_get(cpg, &nodeid)) != CS_OK) fail("cpg_local_get", err);
  my_nodeid = nodeid;
  my_pid = uint32_t(getpid());
  cpg_name name{};
  name.length = uint32_t(group.size());
  std::memcpy(name.value, group.data(), group.size());
  while ((err = cpg_join(cpg, &name)) == CS_ERR_TRY_AGAIN) usleep(10'000);
  if (err != CS_OK) fail("cpg_join", err);
  int cpg_fd = -1;
  if ((err = cpg_fd_get(cpg, &cpg_fd)) != CS_OK) fail("cpg_fd_get", err);

  for (;;) {
    pollfd fds[2] = {{cpg_fd, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) { std::perror("version_peer: poll"); return 1; }
    if (fds[1].revents) break;
    if (fds[0].revents && (err = cpg_dispatch(cpg, CS_DISPATCH_ALL)) != CS_OK && err != CS_ERR_TRY_AGAIN)
      fail("cpg_dispatch", err);
  }
  cpg_leave(cpg, &name);
  cpg_finalize(cpg);
  return 0;
}
