#pragma once
// Our control-mode tmux client: a child process of ours that speaks tmux's
// client protocol itself, in place of `tmux -C attach-session ...`.
//
// Why not tmux's own client: tmux 3.3's server marks a client as a control
// client as soon as it reads the client's flags, but sets up its control
// state only once the client has finished introducing itself, which takes
// the server several reads (each passed descriptor ends one). Any notice
// tmux sends its control clients in between (a session made, renamed or
// closed anywhere, a client gone) is written to that missing state and the
// server crashes. tmux's client sends its flags first; this one sends them
// last, in the same read as the end of its introduction, so the server
// never holds a control client of ours that is not set up.
//
// The child behaves as tmux's client does after the introduction: it sends
// the command, answers the server's exit (or detach) and exits with the
// status tmux gives; its end of input ends it as it ends tmux's. The
// descriptors handed to it are its 0 and 1: the server reads commands from
// the first and writes the control protocol to the second, as for `tmux -C`.
//
// Threads: any (the child only makes system calls). Failures: start() throws
// std::system_error when it cannot fork; a child that cannot reach the
// server or is refused exits with 1, and says why on its output as tmux's
// own client would (`%exit protocol version mismatch (client 8, server 9)`).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"

namespace quorvel::core::control_client {

// The server's socket for a tmux command prefix (tmux [-L name | -S path]):
// where tmux puts it (TMUX_TMPDIR, $TMUX, the default) when a socket is
// there, else asked of tmux itself. Never starts a server. nullopt: none
// found, and no server answered within timeout_s.
std::optional<std::string> socket_path(const std::vector<std::string>& prefix, double timeout_s);

// How a message's header tells its length and that it carries a descriptor:
// as tmux up to 3.5a reads it (16 bits of length, then a flag), or as 3.8
// does (32 bits, the top one marking a descriptor). A start tries the first,
// then the second when the server drops the client unheard.
enum class Framing : std::uint8_t { classic, marked };

// Why a client of ours must not be used with the tmux of this command prefix
// (tmux [-L name | -S path]): its `tmux -V` is not a release whose protocol
// and client flags ours was checked against (3.3a to 3.8); nullopt when it
// may. Asked once per executable.
std::optional<std::string> not_checked(const std::vector<std::string>& prefix);
// Whether `tmux -V`'s answer names a release from 3.3a to 3.8 (pure).
bool checked_version(std::string_view version);

// The introduction, cut where the child writes it: the terminal's part, the
// input descriptor's message, the output descriptor's, then the rest, and the
// flags with the end of the introduction and the command come last, alone.
// Exposed for tests.
struct Introduction {
  std::vector<std::string> parts;
  std::size_t pid_offset = 0;  // in parts[3]: where the child writes its pid
  Framing framing = Framing::classic;
};
Introduction introduction(const std::vector<std::string>& command, bool utf8, Framing framing);

// Starts a client that runs `command` (e.g. {"attach-session", "-f",
// "no-output", "-t", "%3"}) on the server at `socket`, with `in` and `out` as
// its 0 and 1. `pause_s` waits between the parts of the introduction (for
// tests: it widens what a server could see between them).
base::Child start(const std::string& socket, const std::vector<std::string>& command, int in, int out,
                  double pause_s = 0);

// What the child does with what the server tells it (pure: no allocation,
// safe in the child). A message is a 16-byte header, then its data.
struct Message {
  std::uint32_t type = 0;
  std::uint32_t peer = 0;  // the sender's protocol version
  std::string_view data;  // within the buffer read from
};
enum class Read : std::uint8_t { more, message, bad, oversize };
// The message at the front of buf (`used`: its bytes): more while it is not
// all there, bad when its length is shorter than a header, oversize when it
// is longer than tmux ever sends.
Read read_message(std::string_view buf, Message& m, std::size_t& used);
struct Reaction {
  enum class Do : std::uint8_t { nothing, answer, exit } what = Do::nothing;
  std::uint32_t answer_type = 0;
  std::int32_t answer[2] = {0, 0};
  std::size_t answer_size = 0;  // bytes of `answer` sent
  int status = 0;               // the exit status so far
  std::string_view said;        // exit: the server's message, within the data
  bool refused = false;         // exit: the server speaks another protocol
};
Reaction react(const Message& m, int status);

}  // namespace quorvel::core::control_client
