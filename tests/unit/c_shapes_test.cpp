// The C interface's shapes against a scripted server: every growable struct
// refuses a size it does not know before any traffic and leaves the
// caller's memory alone; the struct of an older (smaller) header still
// works, its missing fields taken as their defaults and results written
// only up to its size; a zeroed struct with its size set means the
// defaults; record arrays come at the caller's record size. And the one
// time-out rule, call by call: the two constants, 0, a small value against
// a silent peer, and a negative value that means nothing.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "ddms/ddms.hpp"
#include "scripted_server.h"
#include "sync_script.h"

namespace {

using ddms_test::le32;
using ddms_test::lengthPrefixed;
using ddms_test::Script;
using ddms_test::ScriptedServer;
using namespace std::chrono_literals;

#define END_OF(T, f) (offsetof(T, f) + sizeof(static_cast<T*>(nullptr)->f))

const char* const kSerial = "S1";

std::string packet(int id, const std::string& data) {
  std::string p(1, static_cast<char>(id));
  for (int i = 0; i < 4; ++i) p += static_cast<char>((data.size() >> (8 * i)) & 0xff);
  return p + data;
}
std::string exitPacket(int code) { return packet(3, std::string(1, static_cast<char>(code))); }
const std::string kCloseStdin = packet(4, "");
std::string request(const char* id, const std::string& path) {
  return id + le32(static_cast<uint32_t>(path.size())) + path;
}

Script host(const std::string& text) { return Script().expect(lengthPrefixed(text)); }
// The transport switch and the service request, accepted.
Script opened(const std::string& service) {
  return Script()
      .expect(lengthPrefixed(std::string("host:transport:") + kSerial))
      .reply("OKAY")
      .expect(lengthPrefixed(service))
      .reply("OKAY");
}

ddms_device serialS1() {
  ddms_device d = DDMS_DEVICE_INIT;
  d.kind = DDMS_DEVICE_SERIAL;
  d.serial = kSerial;
  return d;
}

// A caller's struct claiming `size`, in a buffer with room past sizeof(T)
// and every byte after the size field set to a mark, so that what the
// library wrote, or read, is visible.
template <class T>
struct Raw {
  alignas(T) unsigned char bytes[sizeof(T) + 16];
  explicit Raw(size_t size) {
    std::memset(bytes, 0x5A, sizeof bytes);
    const uint32_t s = static_cast<uint32_t>(size);
    std::memcpy(bytes, &s, sizeof s);
  }
  T* get() { return reinterpret_cast<T*>(bytes); }
  // True when every byte from `at` on still holds the mark.
  bool untouchedFrom(size_t at) const {
    for (size_t i = at; i < sizeof bytes; ++i)
      if (bytes[i] != 0x5A) return false;
    return true;
  }
};

// The sizes no release has had: none, less than the size field, inside the
// last field (or the tail padding), a newer header's.
template <class T>
std::vector<size_t> unknownSizes() {
  return {0, 3, sizeof(T) - 2, sizeof(T) + 8};
}

class CShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ddms_client_new("127.0.0.1", server.port(), &client), DDMS_OK);
    ASSERT_EQ(ddms_client_set_timeouts(client, 3000, 3000), DDMS_OK);
  }
  void TearDown() override {
    EXPECT_TRUE(server.waitDone());
    EXPECT_EQ(server.errors(), "");
    ddms_client_free(client);
  }
  // Reads the device's features into the client's cache, as a first call would.
  void features(const std::string& list) {
    server.add(host(std::string("host-serial:") + kSerial + ":features").reply("OKAY" + lengthPrefixed(list)));
    const ddms_device d = serialS1();
    char* text = nullptr;
    ASSERT_EQ(ddms_device_features(client, &d, 0, &text), DDMS_OK);
    ddms_free(text);
  }
  ScriptedServer server;
  ddms_client* client = nullptr;
};

TEST_F(CShapes, UnknownSizesAreRefusedBeforeAnyTrafficAndTouchNothing) {
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
    // Makes the call with the struct (or record) size given; true when the
    // caller's memory was left alone.
    std::function<bool(size_t size, int32_t* code)> call;
  };
  const ddms_device any = DDMS_DEVICE_INIT;
  const Case cases[] = {
      {"ddms_device", unknownSizes<ddms_device>(),
       [&](size_t size, int32_t* code) {
         Raw<ddms_device> d(size);
         d.get()->kind = DDMS_DEVICE_ANY;
         char* text = nullptr;
         *code = ddms_device_state(client, d.get(), &text, nullptr);
         return text == nullptr;
       }},
      {"ddms_shell_options", unknownSizes<ddms_shell_options>(),
       [&](size_t size, int32_t* code) {
         Raw<ddms_shell_options> o(size);
         ddms_shell_result r = DDMS_SHELL_RESULT_INIT;
         *code = ddms_shell_run(client, &any, "true", o.get(), nullptr, 0, &r);
         return r.out == nullptr;
       }},
      {"ddms_shell_result", unknownSizes<ddms_shell_result>(),
       [&](size_t size, int32_t* code) {
         Raw<ddms_shell_result> r(size);
         *code = ddms_shell_run(client, &any, "true", nullptr, nullptr, 0, r.get());
         return r.untouchedFrom(4);
       }},
      {"ddms_logcat_options", unknownSizes<ddms_logcat_options>(),
       [&](size_t size, int32_t* code) {
         Raw<ddms_logcat_options> o(size);
         ddms_process* p = nullptr;
         *code = ddms_logcat_start(client, &any, o.get(), &p);
         return p == nullptr;
       }},
      {"ddms_image", unknownSizes<ddms_image>(),
       [&](size_t size, int32_t* code) {
         Raw<ddms_image> i(size);
         *code = ddms_framebuffer(client, &any, DDMS_TIMEOUT_DEFAULT, i.get());
         return i.untouchedFrom(4);
       }},
      {"ddms_install_options", unknownSizes<ddms_install_options>(),
       [&](size_t size, int32_t* code) {
         Raw<ddms_install_options> o(size);
         ddms_package_result r = DDMS_PACKAGE_RESULT_INIT;
         *code = ddms_package_install(client, &any, "x.apk", o.get(), &r);
         return r.output == nullptr;
       }},
      {"ddms_package_result", unknownSizes<ddms_package_result>(),
       [&](size_t size, int32_t* code) {
         Raw<ddms_package_result> r(size);
         *code = ddms_package_uninstall(client, &any, "com.x", 0, r.get());
         ddms_package_result_clear(r.get());  // ignores a size it does not know
         return r.untouchedFrom(4);
       }},
      {"ddms_device_info records", unknownSizes<ddms_device_info>(),
       [&](size_t size, int32_t* code) {
         ddms_device_info* list = reinterpret_cast<ddms_device_info*>(1);
         size_t n = 7;
         *code = ddms_device_list(client, size, &list, &n);
         return list == reinterpret_cast<ddms_device_info*>(1) && n == 7;
       }},
      {"ddms_forward_info records", unknownSizes<ddms_forward_info>(),
       [&](size_t size, int32_t* code) {
         ddms_forward_info* list = nullptr;
         size_t n = 7;
         *code = ddms_forward_list(client, size, &list, &n);
         const int32_t second = ddms_reverse_list(client, &any, size, &list, &n);
         return second == *code && list == nullptr && n == 7;
       }},
      {"ddms_package_info records", unknownSizes<ddms_package_info>(),
       [&](size_t size, int32_t* code) {
         ddms_package_info* list = nullptr;
         size_t n = 7;
         *code = ddms_package_list(client, &any, 0, nullptr, size, &list, &n);
         return list == nullptr && n == 7;
       }},
  };
  for (const Case& c : cases)
    for (size_t size : c.sizes) {
      int32_t code = DDMS_OK;
      EXPECT_TRUE(c.call(size, &code)) << c.what << " size " << size;
      EXPECT_EQ(code, DDMS_E_INVALID_ARG) << c.what << " size " << size;
      EXPECT_NE(std::string(ddms_client_errmsg(client)).find("unknown size"), std::string::npos) << ddms_client_errmsg(client);
    }
  EXPECT_EQ(server.connections(), 0);
}

// The same on a sync session and a tracker: the session's script ends with
// its QUIT and the tracker's with its close, so any request sent is an error.
// (The server serves one connection at a time: the session goes first.)
TEST_F(CShapes, UnknownSizesOnASessionAndATrackerSendNothing) {
  features("");
  server.add(ddms_test::onSync(kSerial).expect(request("QUIT", "")).close());
  server.add(host("host:track-devices-l").reply("OKAY").holdOpen(5000));
  const ddms_device d = serialS1();
  ddms_sync* sync = nullptr;
  ASSERT_EQ(ddms_sync_new(client, &d, &sync), DDMS_OK);
  const char* one[] = {"/nowhere"};
  for (size_t size : unknownSizes<ddms_file_stat>()) {
    Raw<ddms_file_stat> st(size);
    EXPECT_EQ(ddms_sync_stat(sync, "/x", 1, st.get()), DDMS_E_INVALID_ARG) << size;
    EXPECT_TRUE(st.untouchedFrom(4)) << size;
    EXPECT_EQ(ddms_sync_errcode(sync), DDMS_E_INVALID_ARG);
  }
  for (size_t size : unknownSizes<ddms_dir_entry>()) {
    ddms_dir_entry* list = nullptr;
    size_t n = 7;
    EXPECT_EQ(ddms_sync_list(sync, "/x", size, &list, &n), DDMS_E_INVALID_ARG) << size;
    EXPECT_TRUE(list == nullptr && n == 7);
  }
  for (size_t size : unknownSizes<ddms_transfer_options>()) {
    Raw<ddms_transfer_options> o(size);
    EXPECT_EQ(ddms_sync_push_memory(sync, "a", 1, "/x", o.get()), DDMS_E_INVALID_ARG) << size;
  }
  // The report's own size and each of its record sizes.
  for (int which = 0; which < 3; ++which)
    for (size_t size : unknownSizes<ddms_transfer_report>()) {
      ddms_transfer_report r = DDMS_TRANSFER_REPORT_INIT;
      (which == 0 ? r.size : which == 1 ? r.file_record_size : r.source_record_size) = static_cast<uint32_t>(size);
      EXPECT_EQ(ddms_sync_push(sync, one, 1, "/x", nullptr, &r), DDMS_E_INVALID_ARG) << which << " " << size;
      EXPECT_EQ(r.files, nullptr);
    }
  ddms_sync_free(sync);
  ddms_tracker* tracker = nullptr;
  ASSERT_EQ(ddms_tracker_new(client, 0, &tracker), DDMS_OK);
  for (size_t size : unknownSizes<ddms_device_event>()) {
    Raw<ddms_device_event> e(size);
    EXPECT_EQ(ddms_tracker_next(tracker, 0, e.get()), DDMS_E_INVALID_ARG) << size;
    EXPECT_TRUE(e.untouchedFrom(4)) << size;
    EXPECT_EQ(ddms_tracker_errcode(tracker), DDMS_E_INVALID_ARG);
  }
  ddms_tracker_free(tracker);
}

// An older header's struct ends before the fields added since. The fields
// past its size are set here to what would change the request if they were
// read; the bytes show that they were not.
TEST_F(CShapes, AnOlderSmallerInputIsReadOnlyUpToItsSize) {
  features("shell_v2,cmd");
  // The selection: a serial one without its transport id.
  Raw<ddms_device> d(END_OF(ddms_device, serial));
  d.get()->kind = DDMS_DEVICE_SERIAL;
  d.get()->serial = kSerial;
  server.add(host(std::string("host-serial:") + kSerial + ":get-state").reply("OKAY" + lengthPrefixed("device")));
  char* text = nullptr;
  ASSERT_EQ(ddms_device_state(client, d.get(), &text, nullptr), DDMS_OK) << ddms_client_errmsg(client);
  ddms_free(text);
  // A transport-id selection whose id lies past the size has none (0): refused.
  d.get()->kind = DDMS_DEVICE_TRANSPORT_ID;
  EXPECT_EQ(ddms_device_state(client, d.get(), &text, nullptr), DDMS_E_INVALID_ARG);

  // Shell options without the output limit and time-outs: all output kept.
  Raw<ddms_shell_options> so(END_OF(ddms_shell_options, term));
  so.get()->mode = DDMS_SHELL_AUTO;
  so.get()->pty = 0;
  so.get()->term = nullptr;
  so.get()->output_limit = 2;
  server.add(opened("shell,v2,raw:echo hello").expect(kCloseStdin).reply(packet(1, "hello") + exitPacket(0)));
  const ddms_device s1 = serialS1();
  ddms_shell_result r = DDMS_SHELL_RESULT_INIT;
  ASSERT_EQ(ddms_shell_run(client, &s1, "echo hello", so.get(), nullptr, 0, &r), DDMS_OK) << ddms_client_errmsg(client);
  EXPECT_STREQ(r.out, "hello");
  EXPECT_EQ(r.cut, 0);
  ddms_shell_result_clear(&r);

  // Logcat options without the further arguments.
  Raw<ddms_logcat_options> lo(END_OF(ddms_logcat_options, filter_count));
  std::memset(lo.get(), 0, END_OF(ddms_logcat_options, filter_count));
  lo.get()->size = END_OF(ddms_logcat_options, filter_count);
  lo.get()->dump = 1;
  const char* args[] = {"--never-sent"};
  lo.get()->args = args;
  lo.get()->arg_count = 1;
  server.add(opened("shell,v2,raw:exec logcat -d").reply(exitPacket(0)));
  ddms_process* p = nullptr;
  ASSERT_EQ(ddms_logcat_start(client, &s1, lo.get(), &p), DDMS_OK) << ddms_client_errmsg(client);
  int32_t exit = -1;
  EXPECT_EQ(ddms_process_wait(p, 3000, &exit), DDMS_OK);
  ddms_process_free(p);

  // Install options without the extra words.
  const auto apk = std::filesystem::temp_directory_path() / ("ddms-shapes-" + std::to_string(::getpid()) + ".apk");
  std::ofstream(apk, std::ios::binary) << "APK";
  Raw<ddms_install_options> io(END_OF(ddms_install_options, user));
  std::memset(io.get(), 0, END_OF(ddms_install_options, user));
  io.get()->size = END_OF(ddms_install_options, user);
  io.get()->flags = DDMS_INSTALL_REPLACE;
  io.get()->user = "10";
  const char* extra[] = {"--abi", "never-sent"};
  io.get()->extra = extra;
  io.get()->extra_count = 2;
  server.add(opened("exec:cmd package install -S 3 -r --user 10 -").expect("APK").reply("Success\n").close());
  ddms_package_result pr = DDMS_PACKAGE_RESULT_INIT;
  ASSERT_EQ(ddms_package_install(client, &s1, apk.string().c_str(), io.get(), &pr), DDMS_OK) << ddms_client_errmsg(client);
  EXPECT_EQ(pr.success, 1);
  ddms_package_result_clear(&pr);
  std::filesystem::remove(apk);
}

// The same for the transfer options: a progress callback past the size is
// never called; a zeroed struct with its size set is the defaults but for
// the mode asked; the progress it reports is the library's whole struct.
TEST_F(CShapes, TransferOptionsOfAnOlderSizeAndZeroed) {
  features("");
  server.add(ddms_test::onSync(kSerial)
                 .expect(request("SEND", "/a,33188") + "DATA" + le32(1) + "x" + "DONE")
                 .expectBytes(4)
                 .reply("OKAY" + le32(0))
                 .expect(request("SEND", "/b,33152") + "DATA" + le32(1) + "y" + "DONE")
                 .expectBytes(4)
                 .reply("OKAY" + le32(0))
                 .expect(request("QUIT", ""))
                 .close());
  const ddms_device d = serialS1();
  ddms_sync* sync = nullptr;
  ASSERT_EQ(ddms_sync_new(client, &d, &sync), DDMS_OK);
  int calls = 0;
  Raw<ddms_transfer_options> older(END_OF(ddms_transfer_options, sync_only));
  std::memset(older.get(), 0, END_OF(ddms_transfer_options, sync_only));
  older.get()->size = END_OF(ddms_transfer_options, sync_only);
  older.get()->progress = [](void* user, const ddms_transfer_progress*) {
    ++*static_cast<int*>(user);
    return 0;
  };
  older.get()->progress_user = &calls;
  EXPECT_EQ(ddms_sync_push_memory(sync, "x", 1, "/a", older.get()), DDMS_OK) << ddms_sync_errmsg(sync);
  EXPECT_EQ(calls, 0);
  ddms_transfer_options zeroed = DDMS_TRANSFER_OPTIONS_INIT;
  zeroed.mode = 0600;
  uint32_t progressSize = 0;
  zeroed.progress = [](void* user, const ddms_transfer_progress* p) {
    *static_cast<uint32_t*>(user) = p->size;
    return 0;
  };
  zeroed.progress_user = &progressSize;
  EXPECT_EQ(ddms_sync_push_memory(sync, "y", 1, "/b", &zeroed), DDMS_OK) << ddms_sync_errmsg(sync);
  EXPECT_EQ(progressSize, sizeof(ddms_transfer_progress));
  ddms_sync_free(sync);
}

// A zeroed struct with its size set means what a null pointer means, byte
// for byte on the wire.
TEST_F(CShapes, AZeroedStructWithItsSizeIsTheDefaults) {
  features("shell_v2,cmd");
  const ddms_device zeroedDevice = DDMS_DEVICE_INIT;  // the only device
  server.add(host("host:get-state").reply("OKAY" + lengthPrefixed("device")));
  char* text = nullptr;
  ASSERT_EQ(ddms_device_state(client, &zeroedDevice, &text, nullptr), DDMS_OK) << ddms_client_errmsg(client);
  ddms_free(text);

  const ddms_device s1 = serialS1();
  const ddms_shell_options so = DDMS_SHELL_OPTIONS_INIT;
  for (const ddms_shell_options* o : {&so, static_cast<const ddms_shell_options*>(nullptr)}) {
    server.add(opened("shell,v2,raw:id").expect(kCloseStdin).reply(packet(1, "uid=0") + exitPacket(0)));
    ddms_shell_result r = DDMS_SHELL_RESULT_INIT;
    ASSERT_EQ(ddms_shell_run(client, &s1, "id", o, nullptr, 0, &r), DDMS_OK) << ddms_client_errmsg(client);
    EXPECT_EQ(r.protocol, DDMS_PROTOCOL_V2);
    ddms_shell_result_clear(&r);
    EXPECT_EQ(r.size, sizeof r) << "clearing keeps the size";
  }
  const ddms_logcat_options lo = DDMS_LOGCAT_OPTIONS_INIT;
  for (const ddms_logcat_options* o : {&lo, static_cast<const ddms_logcat_options*>(nullptr)}) {
    server.add(opened("shell,v2,raw:exec logcat").reply(exitPacket(0)));
    ddms_process* p = nullptr;
    ASSERT_EQ(ddms_logcat_start(client, &s1, o, &p), DDMS_OK) << ddms_client_errmsg(client);
    int32_t exit = -1;
    EXPECT_EQ(ddms_process_wait(p, 3000, &exit), DDMS_OK);
    ddms_process_free(p);
  }
  const auto apk = std::filesystem::temp_directory_path() / ("ddms-shapes0-" + std::to_string(::getpid()) + ".apk");
  std::ofstream(apk, std::ios::binary) << "APK";
  const ddms_install_options io = DDMS_INSTALL_OPTIONS_INIT;
  for (const ddms_install_options* o : {&io, static_cast<const ddms_install_options*>(nullptr)}) {
    server.add(opened("exec:cmd package install -S 3 -").expect("APK").reply("Success\n").close());
    ddms_package_result pr = DDMS_PACKAGE_RESULT_INIT;
    ASSERT_EQ(ddms_package_install(client, &s1, apk.string().c_str(), o, &pr), DDMS_OK) << ddms_client_errmsg(client);
    ddms_package_result_clear(&pr);
  }
  std::filesystem::remove(apk);
}

// Results of an older size: written up to it, the caller's bytes after it
// left alone.
TEST_F(CShapes, AnOlderSmallerResultIsWrittenOnlyUpToItsSize) {
  features("shell_v2,stat_v2");
  const ddms_device s1 = serialS1();
  server.add(opened("shell,v2,raw:echo").expect(kCloseStdin).reply(packet(1, "o") + packet(2, "e") + exitPacket(3)));
  Raw<ddms_shell_result> r(END_OF(ddms_shell_result, err_length));
  ASSERT_EQ(ddms_shell_run(client, &s1, "echo", nullptr, nullptr, 0, r.get()), DDMS_OK) << ddms_client_errmsg(client);
  EXPECT_EQ(r.get()->exit_code, 3);
  EXPECT_STREQ(r.get()->out, "o");
  EXPECT_STREQ(r.get()->err, "e");
  EXPECT_TRUE(r.untouchedFrom(END_OF(ddms_shell_result, err_length)));
  ddms_shell_result_clear(r.get());
  EXPECT_EQ(r.get()->out, nullptr);
  EXPECT_TRUE(r.untouchedFrom(END_OF(ddms_shell_result, err_length)));

  // A v1-era stat: mode, size and time only.
  const std::string sta2 = "STA2" + le32(0) + std::string(16, '\0') + le32(0100640) + std::string(12, '\0') +
                           std::string("\x05\0\0\0\0\0\0\0", 8) + std::string(24, '\0');
  server.add(ddms_test::onSync(kSerial)
                 .expect(request("STA2", "/f"))
                 .reply(sta2)
                 .expect(request("QUIT", ""))
                 .close());
  server.add(host("host:track-devices-l").reply("OKAY" + lengthPrefixed("S1\tdevice\n")).holdOpen(5000));
  ddms_sync* sync = nullptr;
  ASSERT_EQ(ddms_sync_new(client, &s1, &sync), DDMS_OK);
  Raw<ddms_file_stat> st(END_OF(ddms_file_stat, mtime));
  ASSERT_EQ(ddms_sync_stat(sync, "/f", 1, st.get()), DDMS_OK) << ddms_sync_errmsg(sync);
  EXPECT_EQ(st.get()->mode, 0100640u);
  EXPECT_EQ(st.get()->file_size, 5u);
  EXPECT_EQ(st.get()->size, END_OF(ddms_file_stat, mtime));
  EXPECT_TRUE(st.untouchedFrom(END_OF(ddms_file_stat, mtime)));
  ddms_sync_free(sync);

  // An event without old_state and initial; the record it points to is the
  // library's whole one.
  ddms_tracker* tracker = nullptr;
  ASSERT_EQ(ddms_tracker_new(client, 0, &tracker), DDMS_OK);
  Raw<ddms_device_event> e(END_OF(ddms_device_event, device));
  ASSERT_EQ(ddms_tracker_next(tracker, 3000, e.get()), DDMS_OK) << ddms_tracker_errmsg(tracker);
  EXPECT_EQ(e.get()->kind, DDMS_EVENT_ADDED);
  EXPECT_STREQ(e.get()->device->serial, "S1");
  EXPECT_EQ(e.get()->device->size, sizeof(ddms_device_info));
  EXPECT_TRUE(e.untouchedFrom(END_OF(ddms_device_event, device)));
  ddms_tracker_free(tracker);
}

// Records laid out at an older, smaller record size: the caller steps by
// its own sizeof, each record's size says it, the fields it holds are right.
TEST_F(CShapes, RecordArraysComeAtTheCallersRecordSize) {
  server.add(host("host:devices-l").reply("OKAY" + lengthPrefixed("A device model:m1 transport_id:1\n"
                                                                  "B offline transport_id:2\n")));
  const size_t deviceStride = END_OF(ddms_device_info, device);
  ddms_device_info* devices = nullptr;
  size_t n = 0;
  ASSERT_EQ(ddms_device_list(client, deviceStride, &devices, &n), DDMS_OK) << ddms_client_errmsg(client);
  ASSERT_EQ(n, 2u);
  auto deviceAt = [&](size_t i) {
    return reinterpret_cast<const ddms_device_info*>(reinterpret_cast<const char*>(devices) + i * deviceStride);
  };
  EXPECT_STREQ(deviceAt(0)->model, "m1");
  EXPECT_STREQ(deviceAt(1)->serial, "B");
  EXPECT_EQ(deviceAt(1)->state_code, DDMS_STATE_OFFLINE);
  EXPECT_EQ(deviceAt(1)->size, deviceStride);
  ddms_free(devices);

  server.add(host("host:list-forward").reply("OKAY" + lengthPrefixed("A tcp:1 tcp:2\nB tcp:3 tcp:4\n")));
  const size_t forwardStride = END_OF(ddms_forward_info, local);
  ddms_forward_info* forwards = nullptr;
  ASSERT_EQ(ddms_forward_list(client, forwardStride, &forwards, &n), DDMS_OK) << ddms_client_errmsg(client);
  ASSERT_EQ(n, 2u);
  const auto* second = reinterpret_cast<const ddms_forward_info*>(reinterpret_cast<const char*>(forwards) + forwardStride);
  EXPECT_STREQ(second->serial, "B");
  EXPECT_STREQ(second->local, "tcp:3");
  ddms_free(forwards);

  features("cmd,ls_v2");
  const ddms_device s1 = serialS1();
  server.add(opened("exec:cmd package list packages -f").reply("package:/a.apk=com.a\npackage:/b.apk=com.b\n").close());
  const size_t packageStride = END_OF(ddms_package_info, path);
  ddms_package_info* packages = nullptr;
  ASSERT_EQ(ddms_package_list(client, &s1, DDMS_PACKAGE_LIST_PATHS, nullptr, packageStride, &packages, &n), DDMS_OK)
      << ddms_client_errmsg(client);
  ASSERT_EQ(n, 2u);
  const auto* pkg = reinterpret_cast<const ddms_package_info*>(reinterpret_cast<const char*>(packages) + packageStride);
  EXPECT_STREQ(pkg->name, "com.b");
  EXPECT_STREQ(pkg->path, "/b.apk");
  ddms_free(packages);

  // Folder entries point to their stats, so the stat can grow on its own.
  auto dent2 = [](uint32_t mode, const std::string& name) {
    return "DNT2" + le32(0) + std::string(16, '\0') + le32(mode) + std::string(44, '\0') +
           le32(static_cast<uint32_t>(name.size())) + name;
  };
  const std::string listing = dent2(0100644, "f") + dent2(040755, "sub") + "DONE" + std::string(68, '\0') + le32(0);
  server.add(ddms_test::onSync(kSerial)
                 .expect(request("LIS2", "/d"))
                 .reply(listing)
                 .expect(request("LIS2", "/d"))
                 .reply(listing)
                 .expect(request("QUIT", ""))
                 .close());
  ddms_sync* sync = nullptr;
  ASSERT_EQ(ddms_sync_new(client, &s1, &sync), DDMS_OK);
  const size_t entryStride = sizeof(ddms_dir_entry);
  ddms_dir_entry* entries = nullptr;
  ASSERT_EQ(ddms_sync_list(sync, "/d", entryStride, &entries, &n), DDMS_OK) << ddms_sync_errmsg(sync);
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(entries[1].name, "sub");
  EXPECT_EQ(entries[1].stat->mode, 040755u);
  EXPECT_EQ(entries[1].stat->size, sizeof(ddms_file_stat));
  ddms_free(entries);
  // A header whose entries held the name only.
  const size_t nameOnly = END_OF(ddms_dir_entry, name);
  ASSERT_EQ(ddms_sync_list(sync, "/d", nameOnly, &entries, &n), DDMS_OK) << ddms_sync_errmsg(sync);
  ASSERT_EQ(n, 2u);
  const auto* sub = reinterpret_cast<const ddms_dir_entry*>(reinterpret_cast<const char*>(entries) + nameOnly);
  EXPECT_STREQ(sub->name, "sub");
  EXPECT_EQ(sub->size, nameOnly);
  ddms_free(entries);
  ddms_sync_free(sync);
}

// A transfer report of an older size, with older record sizes for both arrays.
TEST_F(CShapes, ATransferReportTakesItsRecordSizesFromTheCaller) {
  const auto local = std::filesystem::temp_directory_path() / ("ddms-shapes-r" + std::to_string(::getpid()));
  std::ofstream(local, std::ios::binary) << "x";
  features("");
  server.add(ddms_test::onSync(kSerial)
                 .expect(request("STAT", "/t"))
                 .reply("STAT" + le32(040755) + le32(0) + le32(1))
                 .expectBytes(request("SEND", "/t/" + local.filename().string() + ",33188").size())
                 .expect("DATA" + le32(1) + "x" + "DONE")
                 .expectBytes(4)
                 .reply("OKAY" + le32(0))
                 .expect(request("QUIT", ""))
                 .close());
  const ddms_device s1 = serialS1();
  ddms_sync* sync = nullptr;
  ASSERT_EQ(ddms_sync_new(client, &s1, &sync), DDMS_OK);
  ddms_transfer_report report = DDMS_TRANSFER_REPORT_INIT;
  Raw<ddms_transfer_report> r(END_OF(ddms_transfer_report, source_count));
  std::memcpy(r.get(), &report, END_OF(ddms_transfer_report, source_count));
  r.get()->size = END_OF(ddms_transfer_report, source_count);
  r.get()->file_record_size = END_OF(ddms_file_result, remote);
  r.get()->source_record_size = END_OF(ddms_source_summary, path);
  const std::string path = local.string();
  const char* locals[] = {path.c_str()};
  ASSERT_EQ(ddms_sync_push(sync, locals, 1, "/t", nullptr, r.get()), DDMS_OK) << ddms_sync_errmsg(sync);
  ASSERT_EQ(r.get()->file_count, 1u);
  EXPECT_EQ(r.get()->files[0].size, END_OF(ddms_file_result, remote));
  EXPECT_STREQ(r.get()->files[0].remote, ("/t/" + local.filename().string()).c_str());
  ASSERT_EQ(r.get()->source_count, 1u);
  EXPECT_STREQ(r.get()->sources[0].path, path.c_str());
  EXPECT_TRUE(r.untouchedFrom(END_OF(ddms_transfer_report, source_count)));
  ddms_transfer_report_clear(r.get());
  EXPECT_EQ(r.get()->files, nullptr);
  EXPECT_EQ(r.get()->file_record_size, END_OF(ddms_file_result, remote)) << "clearing keeps the record sizes";
  ddms_sync_free(sync);
  std::filesystem::remove(local);
}

}  // namespace
