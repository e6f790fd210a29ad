#include "api/host/tracker.h"

#include "api/conn/deadline.h"
#include "api/conn/protocol.h"
#include "platform/platform.h"

namespace ddms {
namespace api {

namespace {
// Between reconnect attempts while no server answers.
constexpr int kRetryMs = 250;
// Sleeps are cut in slices so that a cancel is seen soon.
constexpr int kSliceMs = 50;
}  // namespace

Tracker::Tracker(const Client& client, bool reconnect) : reconnect_(reconnect) {
  client_.endpoint = client.endpoint;
  client_.connectTimeoutMs = client.connectTimeoutMs;
  client_.replyTimeoutMs = client.replyTimeoutMs;
}

Status Tracker::open(int connectLimitMs) {
  Client c;
  c.endpoint = client_.endpoint;
  c.replyTimeoutMs = client_.replyTimeoutMs;
  c.connectTimeoutMs = connectLimitMs < 0 || connectLimitMs > client_.connectTimeoutMs ? client_.connectTimeoutMs
                                                                                         : connectLimitMs;
  Conn conn;
  Status st = c.hostService("host:track-devices-l", &conn);
  if (!st.ok()) return st;
  std::lock_guard<std::mutex> lock(connMu_);
  if (cancelled_.load()) return Status::fail(DDMS_E_CANCELLED, "cancelled");
  conn_ = std::move(conn);
  buf_.clear();
  firstList_ = true;
  return st;
}

Status Tracker::start() { return open(-1); }

void Tracker::cancel() {
  cancelled_.store(true);
  std::lock_guard<std::mutex> lock(connMu_);
  conn_.cancel();
}

Status Tracker::lose(const Status& why) {
  {
    std::lock_guard<std::mutex> lock(connMu_);
    conn_.close();
  }
  if (reconnect_) return Status::success();
  ended_ = true;
  lost_ = why;
  return why;
}

Status Tracker::drainLists() {
  for (;;) {
    if (buf_.size() < 4) return Status::success();
    size_t n = 0;
    if (!parseHex4(buf_.data(), &n)) {
      ended_ = true;
      lost_ = Status::fail(DDMS_E_PROTOCOL, "bad list length from the server's device tracking");
      return lost_;
    }
    if (buf_.size() < 4 + n) return Status::success();
    std::vector<DeviceRecord> now = parseDeviceList(std::string_view(buf_).substr(4, n));
    buf_.erase(0, 4 + n);
    for (DeviceChange& c : diffDeviceLists(last_, now)) {
      TrackerEvent e;
      e.kind = static_cast<TrackerEvent::Kind>(c.kind);
      e.record = std::move(c.record);
      e.oldState = std::move(c.oldState);
      e.initial = firstList_;
      queue_.push_back(std::move(e));
    }
    firstList_ = false;
    last_ = std::move(now);
  }
}

Status Tracker::next(int timeoutMs, TrackerEvent* out) {
  Deadline deadline(timeoutMs);
  for (;;) {
    if (cancelled_.load()) return Status::fail(DDMS_E_CANCELLED, "cancelled");
    if (!queue_.empty()) {
      *out = std::move(queue_.front());
      queue_.pop_front();
      return Status::success();
    }
    if (ended_) return lost_;
    if (!conn_.valid()) {
      // Reconnecting: one attempt now, then every kRetryMs within the wait.
      Status st = open(deadline.cappedMs(client_.connectTimeoutMs));
      if (st.ok()) {
        TrackerEvent e;
        e.kind = TrackerEvent::Reconnected;
        queue_.push_back(std::move(e));
        continue;
      }
      if (st.code == DDMS_E_CANCELLED) return st;
      for (int slept = 0; slept < kRetryMs && !deadline.expired() && !cancelled_.load(); slept += kSliceMs)
        platform::sleepMs(deadline.cappedMs(kSliceMs));
      if (deadline.expired()) return Status::fail(DDMS_E_TIMEOUT, "no change (the ADB server is not answering)");
      continue;
    }
    char piece[4096];
    size_t got = 0;
    Status st = conn_.readSome(piece, sizeof piece, deadline.remainingMs(), &got);
    if (st.code == DDMS_E_TIMEOUT || st.code == DDMS_E_CANCELLED) {
      if (st.code == DDMS_E_TIMEOUT) st.message = "no change";
      return st;
    }
    if (!st.ok() || got == 0) {
      Status why = st.ok() ? Status::fail(DDMS_E_CONNECTION_LOST, "the ADB server ended the device tracking")
                           : st.context("device tracking");
      st = lose(why);
      if (!st.ok()) return st;
      continue;
    }
    buf_.append(piece, got);
    st = drainLists();
    if (!st.ok()) return st;
  }
}

}  // namespace api
}  // namespace ddms
