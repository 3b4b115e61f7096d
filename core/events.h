// What the kernel tells the part of the program that shows its state (the tray): whether the
// compression service can be reached, that data is coming from it, and that the options changed
// and are to be saved and shown. The kernel knows nothing of who listens; app/ attaches the tray.
#pragma once

class ClientEvents {
 public:
  virtual ~ClientEvents() = default;
  // The watchdog reached the service (true), or is trying to (false).
  virtual void ServiceStateChanged(bool /*bOnLine*/) {}
  // A packet from the service is being received: called on request threads, so it never waits.
  virtual void ServiceActivity() {}
  // The settings server served a connection: the options are saved and shown again.
  virtual void OptionsChanged() {}
};
