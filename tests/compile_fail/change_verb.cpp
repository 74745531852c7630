// Built by CTest only: a session-changing command is made from its verb, and
// a verb that changes nothing does not compile (a change cannot slip onto a
// control connection by being called a read-only command, nor a read-only
// command be called a change: the plain runners refuse these verbs). QUORVEL_COMPILE_OK builds the
// accepted form, so the refused one fails for this reason only.
#include "quorvel/core/tmux_client.hpp"

namespace tc = quorvel::core::tmux_client;

int main() {
#ifdef QUORVEL_COMPILE_OK
  const tc::ChangeCommand change("kill-session", {"-t", "$1"});
#else
  const tc::ChangeCommand change("list-panes", {"-a"});
#endif
  return change.verb().empty() ? 1 : 0;
}
