// Built by CTest only: a session-changing command is made from its verb, and
// a verb that changes nothing does not compile (the gate cannot be skipped by
// calling a read-only command a change, nor a change a read-only command:
// the plain runners refuse these verbs). QUORVEL_COMPILE_OK builds the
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
