// Ctrl-C (and SIGTERM; Ctrl-C and Ctrl-Break on Windows) in a command that
// has something to undo: a transfer's partial file, a device file a push
// began, a stream the device should end. The first signal only asks the
// command to stop, through the library's cancel; the command cleans up and
// then leaves as the signal would have killed it (finish()), so a shell or
// a script sees "killed by SIGINT" (status 130). A second signal ends the
// tool at once.
#pragma once

namespace cli {

class Interrupt {
 public:
  // Catches the signals until destruction. `cancel(user)`, if given, is
  // called once, at the first signal, from another thread (the library's
  // _cancel calls are safe there). A signal the tool inherited as ignored
  // (a background job) stays ignored. One at a time.
  explicit Interrupt(void (*cancel)(void*) = nullptr, void* user = nullptr);
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // A signal came: for progress callbacks, which return !interrupted().
  bool interrupted() const;

  // status when no signal came while an Interrupt was last alive; else the
  // signal is raised again with its default action, which ends the
  // process. Called after the Interrupt is gone and its cleanup done.
  static int finish(int status);
};

}  // namespace cli
