/*
 * The host side's C entry points used from a program compiled as C (C99),
 * as a foreign compiler or an FFI uses the library: only ddms_c.h, plain C
 * types, every allocation handed back with ddms_free(). Runs under
 * with_adb.sh (one device) natively, and under Wine against ddms.dll.
 * Exit status 0 when every check holds; each failed check prints a line.
 */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ddms/ddms_c.h"

static int failures = 0;

#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond);            \
      ++failures;                                                       \
    }                                                                   \
  } while (0)

/* The first serial of the harness's comma-separated list. */
static void first_serial(char* out, size_t capacity) {
  const char* list = getenv("DDMS_SERIALS");
  size_t n = 0;
  out[0] = '\0';
  if (!list) return;
  while (list[n] && list[n] != ',' && n + 1 < capacity) {
    out[n] = list[n];
    ++n;
  }
  out[n] = '\0';
}

static int has_forward(const ddms_forward_info* list, size_t count, const char* local) {
  size_t i;
  for (i = 0; i < count; ++i)
    if (strcmp(list[i].local, local) == 0) return 1;
  return 0;
}

int main(void) {
  const char* port_text = getenv("DDMS_ADB_PORT");
  char serial[256];
  char local[32];
  ddms_client* client = NULL;
  ddms_device dev = DDMS_DEVICE_INIT;
  ddms_device missing = DDMS_DEVICE_INIT;
  ddms_device_info* devices = NULL;
  ddms_forward_info* forwards = NULL;
  ddms_tracker* tracker = NULL;
  ddms_device_event event = DDMS_DEVICE_EVENT_INIT;
  size_t count = 0;
  int32_t version = 0, port = 0, code = 0;
  char* text = NULL;

  if (!port_text) {
    printf("skipped: run under tests/support/with_adb.sh\n");
    return 0;
  }
  first_serial(serial, sizeof serial);
  CHECK(ddms_client_new("127.0.0.1", atoi(port_text), &client) == DDMS_OK);
  if (!client) return 1;
  dev.kind = DDMS_DEVICE_SERIAL;
  dev.serial = serial;

  CHECK(ddms_server_version(client, &version) == DDMS_OK && version == 41);

  CHECK(ddms_device_list(client, sizeof *devices, &devices, &count) == DDMS_OK);
  CHECK(count == 1 && devices != NULL);
  if (count == 1 && devices) {
    CHECK(strcmp(devices[0].serial, serial) == 0);
    CHECK(devices[0].state_code == DDMS_STATE_DEVICE && strcmp(devices[0].state, "device") == 0);
    CHECK(strcmp(devices[0].model, "ddms") == 0 && devices[0].transport_id > 0);
  }
  ddms_free(devices);

  /* A caller built with an older header knows a smaller record: the records
   * come at its stride, each record's size says so. A size that no header
   * had is refused and the outputs stay as they were. */
  {
    const size_t older = offsetof(ddms_device_info, device) + sizeof(const char*);
    char* bytes = NULL;
    ddms_device_info* first;
    devices = NULL;
    CHECK(ddms_device_list(client, older, &devices, &count) == DDMS_OK && count == 1);
    if (devices && count == 1) {
      bytes = (char*)devices;
      first = (ddms_device_info*)bytes;
      CHECK(first->size == older && strcmp(first->serial, serial) == 0 && strcmp(first->model, "ddms") == 0);
    }
    ddms_free(devices);
    devices = NULL;
    count = 5;
    CHECK(ddms_device_list(client, sizeof(ddms_device_info) + 8, &devices, &count) == DDMS_E_INVALID_ARG);
    CHECK(devices == NULL && count == 5);
    CHECK(strstr(ddms_client_errmsg(client), "unknown size") != NULL);
    missing.size = 0; /* a selection that was never initialised */
    CHECK(ddms_device_state(client, &missing, &text, NULL) == DDMS_E_INVALID_ARG && text == NULL);
    missing.size = (uint32_t)sizeof missing;
  }

  CHECK(ddms_device_state(client, &dev, &text, &code) == DDMS_OK && code == DDMS_STATE_DEVICE);
  CHECK(text && strcmp(text, "device") == 0);
  ddms_free(text);
  text = NULL;
  /* Null for "the only device". */
  CHECK(ddms_device_serialno(client, NULL, &text) == DDMS_OK && text && strcmp(text, serial) == 0);
  ddms_free(text);
  text = NULL;

  missing.kind = DDMS_DEVICE_SERIAL;
  missing.serial = "no.such.device";
  CHECK(ddms_device_state(client, &missing, &text, NULL) == DDMS_E_DEVICE_NOT_FOUND && text == NULL);
  CHECK(strstr(ddms_client_errmsg(client), "not found") != NULL);
  CHECK(ddms_client_errcode(client) == DDMS_E_DEVICE_NOT_FOUND);

  CHECK(ddms_forward_add(client, &dev, "tcp:0", "tcp:7100", 0, &port) == DDMS_OK && port > 0);
  snprintf(local, sizeof local, "tcp:%d", (int)port);
  CHECK(ddms_forward_list(client, sizeof *forwards, &forwards, &count) == DDMS_OK &&
        has_forward(forwards, count, local));
  ddms_free(forwards);
  CHECK(ddms_forward_remove(client, &dev, NULL) == DDMS_E_INVALID_ARG);
  CHECK(ddms_forward_remove_all(client) == DDMS_OK);
  forwards = NULL;
  CHECK(ddms_forward_list(client, sizeof *forwards, &forwards, &count) == DDMS_OK && count == 0);
  ddms_free(forwards);

  CHECK(ddms_reverse_add(client, &dev, "tcp:0", "tcp:7100", 0, &port) == DDMS_OK && port > 0);
  snprintf(local, sizeof local, "tcp:%d", (int)port);
  forwards = NULL;
  CHECK(ddms_reverse_list(client, &dev, sizeof *forwards, &forwards, &count) == DDMS_OK && count == 1 &&
        has_forward(forwards, count, local));
  ddms_free(forwards);
  CHECK(ddms_reverse_remove(client, &dev, local) == DDMS_OK);
  CHECK(ddms_reverse_remove(client, &dev, local) == DDMS_E_REFUSED);

  CHECK(ddms_device_connect(client, "127.0.0.1:1", &text, NULL) == DDMS_E_REFUSED && text == NULL);
  CHECK(strstr(ddms_client_errmsg(client), "failed to connect") != NULL);

  CHECK(ddms_tracker_new(client, 0, &tracker) == DDMS_OK);
  if (tracker) {
    CHECK(ddms_tracker_socket(tracker) >= 0);
    CHECK(ddms_tracker_next(tracker, 10000, &event) == DDMS_OK);
    CHECK(event.kind == DDMS_EVENT_ADDED && event.initial == 1 && strcmp(event.device->serial, serial) == 0);
    CHECK(event.device->size >= sizeof(ddms_device_info));
    CHECK(ddms_tracker_next(tracker, 0, &event) == DDMS_E_TIMEOUT);
    CHECK(ddms_tracker_errcode(tracker) == DDMS_E_TIMEOUT);
    ddms_tracker_cancel(tracker);
    CHECK(ddms_tracker_next(tracker, DDMS_TIMEOUT_FOREVER, &event) == DDMS_E_CANCELLED);
    ddms_tracker_free(tracker);
  }

  CHECK(ddms_device_wait(client, &dev, DDMS_TRANSPORT_ANY, DDMS_WAIT_DEVICE, 10000) == DDMS_OK);
  CHECK(ddms_device_wait(client, &dev, DDMS_TRANSPORT_ANY, DDMS_WAIT_DEVICE, -5) == DDMS_E_INVALID_ARG);
  CHECK(ddms_device_wait(client, &dev, 7, DDMS_WAIT_DEVICE, 10) == DDMS_E_INVALID_ARG);
  CHECK(ddms_device_list(NULL, sizeof *devices, &devices, &count) == DDMS_E_INVALID_ARG);
  CHECK(strlen(ddms_error_text(DDMS_E_REFUSED)) > 0);

  ddms_client_free(client);
  printf("%s: %d failed\n", failures ? "FAILED" : "passed", failures);
  return failures ? 1 : 0;
}
