// Device list tracking ("host:track-devices-l") as changes the caller pulls
// with a bounded wait. The server sends the whole list after every change;
// the tracker keeps the last one and queues the differences.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "api/conn/client.h"
#include "api/conn/conn.h"
#include "api/host/host.h"
#include "wire/status.h"

namespace ddms {
namespace api {

struct TrackerEvent {
  enum Kind { Added = 1, Removed = 2, Changed = 3, Reconnected = 4 };
  Kind kind = Added;
  DeviceRecord record;
  std::string oldState;
  bool initial = false;  // from the first list after a (re)connect
};

class Tracker {
 public:
  // Takes the client's endpoint and time-outs.
  Tracker(const Client& client, bool reconnect);
  // Connects and sends the request; the first list follows.
  Status start();
  // The next change within timeoutMs (< 0: no limit). DDMS_E_TIMEOUT when
  // nothing changed.
  Status next(int timeoutMs, TrackerEvent* out);
  // The connection's socket, platform::kInvalidSocket while there is none.
  platform::Socket socket() const { return conn_.socket(); }
  // From any thread.
  void cancel();

 private:
  Status open(int connectLimitMs);
  // Takes complete lists out of buf_ and queues their changes.
  Status drainLists();
  Status lose(const Status& why);

  Client client_;
  bool reconnect_;
  Conn conn_;
  std::mutex connMu_;  // conn_ against cancel() while a reconnect swaps it
  std::atomic<bool> cancelled_{false};
  std::string buf_;
  std::vector<DeviceRecord> last_;
  bool firstList_ = true;
  std::deque<TrackerEvent> queue_;
  Status lost_;  // why the connection ended, when it is not reopened
  bool ended_ = false;
};

}  // namespace api
}  // namespace ddms
